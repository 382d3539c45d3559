/*
 * Writes usage counters and the dashboard as JSON objects. The dashboard is built from the inside
 * out: its codec passes the overview, the bucket lists and the row lists to to_value, which uses
 * the codecs of their types. Counts are copied as they stand; nothing here sums them or compares
 * them with each other. Buckets that hold just a label and a count share one helper.
 */
#include "model/usage.hpp"

namespace velmont_core::json {

namespace {

// Builds the two-key object shared by the kind, source, day and workspace buckets. With the key
// "kind", the label "skill" and the count 3 it gives {"kind":"skill","executionCount":3}.
Value labelled_count(std::string_view label_key, const std::string& label, uint32_t count) {
    Value o = Value::object();
    o.push(label_key, label);
    o.push("executionCount", to_value(count));
    return o;
}

}  // namespace

Value Codec<UsageToolBucket>::write(const UsageToolBucket& x) {
    Value o = Value::object();
    o.push("sourceTool", x.source_tool);
    o.push("executionCount", to_value(x.execution_count));
    o.push("successCount", to_value(x.success_count));
    o.push("failureCount", to_value(x.failure_count));
    // An empty optional is written as null, so the key is there even when no time of use is known.
    o.push("lastUsedAt", to_value(x.last_used_at));
    return o;
}

// Has the counters of a tool bucket for a whole capability, with the split by tool nested under
// toolBuckets.
Value Codec<UsageStats>::write(const UsageStats& x) {
    Value o = Value::object();
    o.push("capabilityId", x.capability_id);
    o.push("executionCount", to_value(x.execution_count));
    o.push("successCount", to_value(x.success_count));
    o.push("failureCount", to_value(x.failure_count));
    o.push("lastUsedAt", to_value(x.last_used_at));
    o.push("toolBuckets", to_value(x.tool_buckets));
    return o;
}

// Writes seven separate counters. A total that does not match its parts would go out unchanged, so
// whoever fills the struct must keep them consistent.
Value Codec<UsageDashboardOverview>::write(const UsageDashboardOverview& x) {
    Value o = Value::object();
    o.push("totalEvents", to_value(x.total_events));
    o.push("terminalEvents", to_value(x.terminal_events));
    o.push("resolvedEvents", to_value(x.resolved_events));
    o.push("unresolvedEvents", to_value(x.unresolved_events));
    o.push("tracedCapabilities", to_value(x.traced_capabilities));
    o.push("installedCountable", to_value(x.installed_countable));
    o.push("unusedCountable", to_value(x.unused_countable));
    return o;
}

// The four short writers from here on differ only in the name of the label key, which tells the
// receiver what the count is grouped by.
Value Codec<UsageKindBucket>::write(const UsageKindBucket& x) {
    return labelled_count("kind", x.kind, x.execution_count);
}

Value Codec<UsageSourceBucket>::write(const UsageSourceBucket& x) {
    return labelled_count("sourceTool", x.source_tool, x.execution_count);
}

Value Codec<UsageDayBucket>::write(const UsageDayBucket& x) {
    return labelled_count("day", x.day, x.execution_count);
}

Value Codec<UsageWorkspaceBucket>::write(const UsageWorkspaceBucket& x) {
    return labelled_count("workspace", x.workspace, x.execution_count);
}

// Kind and scope are enumerations and go out as their wire strings, such as "skill" and "global".
// workspaceRoot and lastUsedAt become null when empty.
Value Codec<UsageTopRow>::write(const UsageTopRow& x) {
    Value o = Value::object();
    o.push("capabilityId", x.capability_id);
    o.push("name", x.name);
    o.push("kind", to_value(x.kind));
    o.push("sourceLabel", x.source_label);
    o.push("relativePath", x.relative_path);
    o.push("capabilityScope", to_value(x.capability_scope));
    o.push("workspaceRoot", to_value(x.workspace_root));
    o.push("executionCount", to_value(x.execution_count));
    o.push("lastUsedAt", to_value(x.last_used_at));
    o.push("toolBuckets", to_value(x.tool_buckets));
    return o;
}

// Carries no counter and no time of use, only what is needed to name the capability and say where
// it comes from.
Value Codec<UsageUnusedRow>::write(const UsageUnusedRow& x) {
    Value o = Value::object();
    o.push("capabilityId", x.capability_id);
    o.push("name", x.name);
    o.push("kind", to_value(x.kind));
    o.push("sourceLabel", x.source_label);
    o.push("relativePath", x.relative_path);
    return o;
}

// Both top lists hold the same row type and differ only in their key, so swapping the two fields
// would still compile.
Value Codec<UsageDashboard>::write(const UsageDashboard& x) {
    Value o = Value::object();
    o.push("overview", to_value(x.overview));
    o.push("byKind", to_value(x.by_kind));
    o.push("bySourceTool", to_value(x.by_source_tool));
    o.push("byDay", to_value(x.by_day));
    o.push("topCapabilities", to_value(x.top_capabilities));
    o.push("todayTopCapabilities", to_value(x.today_top_capabilities));
    o.push("unusedCapabilities", to_value(x.unused_capabilities));
    o.push("byWorkspace", to_value(x.by_workspace));
    return o;
}

}  // namespace velmont_core::json
