#pragma once
// Running totals of the usage rows, kept inside the database by triggers,
// which the statistics read instead of the rows themselves: a dashboard or a
// statistics request over a million events then reads a few thousand totals.
//
// Exactness: every total is keyed by everything its statements group or
// filter by, so summing totals gives what the grouped statements give over
// the rows. Date ranges compare the stored time stamp as text with
// datetime(...) ("YYYY-MM-DD HH:MM:SS"); the totals are keyed by the
// stamp's first 11 characters when its 11th is above a space (such a
// prefix compares with any datetime() text as the whole stamp does), and
// by the whole stamp otherwise. The triggers keep the totals right through
// every insert, update and delete, whoever makes it; the largest time stamp
// and names of a total are looked up again from the rows when the row that
// held them goes.

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/ids.hpp"
#include "usage/sqlite_db.hpp"

namespace velmont_core::usage_rollups {

// Per (scope, workspace root, capability, tool), over all time: terminal
// rows with a capability.
inline constexpr std::string_view totals = "usage_rollup_totals";
// Per stamp and (scope, workspace root, capability): terminal rows with a
// capability, with their largest time stamp, skill name and relative path.
inline constexpr std::string_view daily_capabilities = "usage_rollup_daily_capabilities";
// The same per tool.
inline constexpr std::string_view daily_tools = "usage_rollup_daily_tools";
// Per stamp, UTC day, event type, tool, resolved or not and kind: every row.
inline constexpr std::string_view daily_events = "usage_rollup_daily_events";
// Per stamp and workspace (root, else workspace): terminal rows.
inline constexpr std::string_view daily_workspaces = "usage_rollup_daily_workspaces";
// Terminal rows with a capability by time stamp, with every column today's
// top list reads.
inline constexpr std::string_view recent_uses_index = "idx_usage_events_recent_uses";

// Creates the totals, fills them from the rows already stored and adds the
// triggers, in one transaction, when the database lacks them; and the index
// of recent uses that today's top list reads.
CoreResult<void> ensure_rollups(sqlite_db::Connection& db);

// The tables, triggers and index this module keeps.
std::span<const std::string_view> object_names();

// The date range as a condition on the totals' "stamp" column, appended to
// a WHERE clause; nothing for all time.
std::string range_filter(UsageDateRange range);

}  // namespace velmont_core::usage_rollups
