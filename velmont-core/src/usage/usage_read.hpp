#pragma once
// What ties stored usage rows to installed capabilities, and the fixed SQL
// pieces the statistics statements are completed with. Statistics
// statements take no outside text: the terminal filter and the range
// filters below are the program's own, and every outside value is bound.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/capability.hpp"
#include "model/ids.hpp"

namespace velmont_core::usage_store {

// How one installed item is looked up among the stored rows. The UI marks a
// project's items with "ws::" before their ids; the rows store the id
// without it and the project folder as workspace root.
struct UsageCapabilityQuery {
    // The id as received; it becomes the answer's capabilityId.
    std::string item_id;
    // The id as rows store it.
    std::string stored_id;
    // For a "ws::" item, the relHome of its source.
    std::optional<std::string> item_root;
    bool workspace_scope = false;

    static UsageCapabilityQuery from_item(const CapabilityItem& item);
};

// "workspace" or "global", NUL, the workspace root (or nothing), NUL, the
// stored capability id.
std::string item_usage_identity_key(const CapabilityItem& item);
// The same for a stored row: any scope other than exactly "workspace" is
// global, and a NULL root is the empty one.
std::string row_identity_key(std::string_view scope, const std::optional<std::string>& workspace_root,
                             std::string_view capability_id);

// Skills, agents and commands: the kinds whose uses are counted.
bool is_countable(const CapabilityItem& item);

// The event types that count as one use, as quoted SQL literals joined by
// commas, for "event_type IN (...)".
const std::string& terminal_sql_filter();

// Appended to a WHERE clause over the rows: " AND timestamp >= datetime(...)"
// for the ranges, nothing for all time. The stored "T" sorts after
// datetime()'s space, so a range takes whole UTC days: "today" is the
// current and the previous UTC day.
std::string_view range_sql_filter(UsageDateRange range);

// Identity key to countable item; of several items with one key the last
// one given is kept.
using ItemLookup = std::unordered_map<std::string, const CapabilityItem*>;

}  // namespace velmont_core::usage_store
