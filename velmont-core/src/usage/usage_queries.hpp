#pragma once
// The grouped statements of the usage dashboard, on a connection the
// caller opened. Those for a date range read the running totals
// (usage_rollups.hpp) and take the range as its condition on them; today's
// top list reads the rows of the current local day.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "model/usage.hpp"
#include "usage/sqlite_db.hpp"
#include "usage/usage_read.hpp"

namespace velmont_core::usage_store::queries {

// All rows, terminal rows, rows with and without a capability.
struct EventCounts {
    uint32_t total = 0;
    uint32_t terminal = 0;
    uint32_t resolved = 0;
    uint32_t unresolved = 0;
};
CoreResult<EventCounts> query_event_counts(sqlite_db::Connection& db, std::string_view range);

// Terminal rows attributed to a capability, labelled "skill", "command",
// "agent" or "other" by the id's prefix.
CoreResult<std::vector<UsageKindBucket>> query_kind_buckets(sqlite_db::Connection& db, std::string_view range);
CoreResult<std::vector<UsageSourceBucket>> query_source_buckets(sqlite_db::Connection& db, std::string_view range);
// By UTC date; rows whose time stamp SQLite cannot read as a date have no
// day and are left out.
CoreResult<std::vector<UsageDayBucket>> query_day_buckets(sqlite_db::Connection& db, std::string_view range);
// By workspace root, else workspace; rows without one (or a blank one) are
// left out.
CoreResult<std::vector<UsageWorkspaceBucket>> query_workspace_buckets(sqlite_db::Connection& db,
                                                                      std::string_view range);
// "skill", "command", "agent", then anything else; stable.
void sort_kind_buckets(std::vector<UsageKindBucket>& buckets);

// The capabilities used in the range: the identity keys of their terminal,
// attributed rows, and the 15 most used, most used first (then by scope,
// root with none first, and id), each with its per-tool buckets. A row is
// named after its installed item when `lookup` knows it, else after what
// its rows stored ("Local usage history"); rows of no skill, agent or
// command are dropped and not replaced.
struct CapabilityUsage {
    std::unordered_set<std::string> used;
    std::vector<UsageTopRow> top;
};
CoreResult<CapabilityUsage> query_capability_usage(sqlite_db::Connection& db, std::string_view range,
                                                   const ItemLookup& lookup);
// The top list over the current local calendar day, whatever the range.
CoreResult<std::vector<UsageTopRow>> query_today_top_capabilities(sqlite_db::Connection& db,
                                                                  const ItemLookup& lookup);

// Per (scope, workspace root, capability, tool) over all time, in that
// order (no root first).
struct CapabilityToolTotal {
    std::string capability_scope;
    std::optional<std::string> workspace_root;
    std::string capability_id;
    UsageToolBucket bucket;
};
CoreResult<std::vector<CapabilityToolTotal>> query_capability_tool_totals(sqlite_db::Connection& db);

// The display name of a capability that is no longer installed: the id's
// last ":" or "/" piece without its ".md" endings.
std::string fallback_name(std::string_view capability_id);

}  // namespace velmont_core::usage_store::queries
