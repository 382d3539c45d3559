#pragma once
// Cursor's sessions: the conversations ("composers") and their messages
// ("bubbles") that Cursor keeps as JSON values in the key-value table
// cursorDiskKV of its global state database. Four statements per listing,
// whatever the number of conversations: the per-conversation counts and
// first and last bubbles are grouped inside SQLite.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "model/ids.hpp"
#include "usage/cursor_db.hpp"
#include "usage/session_types.hpp"

namespace velmont_core::sessions {

// The sessions of the database at cursor_global_db_path().
CoreResult<std::vector<SessionSummary>> list_cursor_sessions(UsageDateRange range);

// The conversations of the database at `db_path` whose last activity lies
// within the range, in SQLite's order. Never fails: a missing or unreadable
// database lists nothing, a statement that fails only narrows the result.
CoreResult<std::vector<SessionSummary>> list_cursor_sessions_at(const std::filesystem::path& db_path,
                                                                UsageDateRange range);

// Composer id (the 36 characters after "bubbleId:") to its number of
// bubble rows, of every type.
std::unordered_map<std::string, uint32_t> cursor_bubble_counts(const CursorDb& db);

// Composer id to the JSON value of its bubble with the smallest rowid
// (`first`) or the largest.
std::unordered_map<std::string, json::Value> cursor_edge_bubbles(const CursorDb& db, bool first);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC of a count of milliseconds since the epoch,
// the second rounded down (-1 ms is 1969-12-31T23:59:59Z).
std::string epoch_millis_to_iso8601(int64_t millis);

}  // namespace velmont_core::sessions
