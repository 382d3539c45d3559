/*
 * Holds plain records of usage numbers and declares how each is written as JSON. The dashboard is
 * the outermost record: it owns one overview, several lists of buckets that group executions by a
 * label, and lists of rows that describe single capabilities. Tool buckets are shared, as they
 * break down both the per-capability statistics and the top rows. The records own their strings
 * and lists and check nothing, so the code that fills them answers for their consistency.
 */
#pragma once
// Usage counters and the statistics dashboard as the UI receives them. They
// are only ever written; the date range the UI picks lives in ids.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core {

struct UsageToolBucket {
    // Text and not a ToolId, so a name outside that closed set can be held and is written as it
    // stands.
    std::string source_tool;
    // Counters in these records are unsigned 32-bit: they hold up to 4294967295, and adding one
    // more wraps to 0.
    uint32_t execution_count = 0;
    uint32_t success_count = 0;
    uint32_t failure_count = 0;
    // Empty when no time is known, which differs from an empty string: the first is written as
    // null, the second as "".
    std::optional<std::string> last_used_at;
    bool operator==(const UsageToolBucket&) const = default;
};

struct UsageStats {
    std::string capability_id;
    uint32_t execution_count = 0;
    uint32_t success_count = 0;
    uint32_t failure_count = 0;
    std::optional<std::string> last_used_at;
    // The split of the counters above by tool. Nothing in this type ties the sums of the buckets
    // to those counters.
    std::vector<UsageToolBucket> tool_buckets;
    bool operator==(const UsageStats&) const = default;
};

// Starts with every counter at zero, so an overview that nobody fills is still a complete answer.
struct UsageDashboardOverview {
    uint32_t total_events = 0;
    uint32_t terminal_events = 0;
    uint32_t resolved_events = 0;
    uint32_t unresolved_events = 0;
    uint32_t traced_capabilities = 0;
    uint32_t installed_countable = 0;
    uint32_t unused_countable = 0;
    bool operator==(const UsageDashboardOverview&) const = default;
};

// "skill", "command" or "agent" from the capability id's prefix; text, since
// the store derives it from stored ids rather than from a scanned kind.
struct UsageKindBucket {
    std::string kind;
    uint32_t execution_count = 0;
    bool operator==(const UsageKindBucket&) const = default;
};

// Groups executions by the same kind of text as source_tool in UsageToolBucket, but with the
// execution count alone.
struct UsageSourceBucket {
    std::string source_tool;
    uint32_t execution_count = 0;
    bool operator==(const UsageSourceBucket&) const = default;
};

// A UTC calendar date, "YYYY-MM-DD".
struct UsageDayBucket {
    std::string day;
    uint32_t execution_count = 0;
    bool operator==(const UsageDayBucket&) const = default;
};

struct UsageWorkspaceBucket {
    std::string workspace;
    uint32_t execution_count = 0;
    bool operator==(const UsageWorkspaceBucket&) const = default;
};

// Repeats the capability's name, kind and origin next to its numbers, so a row can be shown
// without a lookup by id.
struct UsageTopRow {
    std::string capability_id;
    std::string name;
    CapabilityKind kind = CapabilityKind::Skill;
    std::string source_label;
    std::string relative_path;
    // The default is Global, with workspace_root empty. The two fields are independent members, so
    // set them together.
    CapabilityScope capability_scope = CapabilityScope::Global;
    std::optional<std::string> workspace_root;
    uint32_t execution_count = 0;
    std::optional<std::string> last_used_at;
    std::vector<UsageToolBucket> tool_buckets;
    bool operator==(const UsageTopRow&) const = default;
};

// The descriptive fields of a top row without scope, counts or time.
struct UsageUnusedRow {
    std::string capability_id;
    std::string name;
    CapabilityKind kind = CapabilityKind::Skill;
    std::string source_label;
    std::string relative_path;
    bool operator==(const UsageUnusedRow&) const = default;
};

// Each list may be empty; a default dashboard has zero counters and no rows.
struct UsageDashboard {
    UsageDashboardOverview overview;
    std::vector<UsageKindBucket> by_kind;
    std::vector<UsageSourceBucket> by_source_tool;
    std::vector<UsageDayBucket> by_day;
    std::vector<UsageTopRow> top_capabilities;
    std::vector<UsageTopRow> today_top_capabilities;
    std::vector<UsageUnusedRow> unused_capabilities;
    std::vector<UsageWorkspaceBucket> by_workspace;
    bool operator==(const UsageDashboard&) const = default;
};

}  // namespace velmont_core

namespace velmont_core::json {

// This codec and those below declare write alone, so there is no read to call for these types.
// Their definitions are in usage.cpp.
template <>
struct Codec<UsageToolBucket> {
    static Value write(const UsageToolBucket& x);
};

template <>
struct Codec<UsageStats> {
    static Value write(const UsageStats& x);
};

template <>
struct Codec<UsageDashboardOverview> {
    static Value write(const UsageDashboardOverview& x);
};

template <>
struct Codec<UsageKindBucket> {
    static Value write(const UsageKindBucket& x);
};

template <>
struct Codec<UsageSourceBucket> {
    static Value write(const UsageSourceBucket& x);
};

template <>
struct Codec<UsageDayBucket> {
    static Value write(const UsageDayBucket& x);
};

template <>
struct Codec<UsageWorkspaceBucket> {
    static Value write(const UsageWorkspaceBucket& x);
};

template <>
struct Codec<UsageTopRow> {
    static Value write(const UsageTopRow& x);
};

template <>
struct Codec<UsageUnusedRow> {
    static Value write(const UsageUnusedRow& x);
};

// Needs the codecs of the overview, buckets and rows declared above, because writing a dashboard
// writes all of them.
template <>
struct Codec<UsageDashboard> {
    static Value write(const UsageDashboard& x);
};

}  // namespace velmont_core::json
