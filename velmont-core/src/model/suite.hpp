#pragma once
// Suites: named selections of capabilities with an optional agent block,
// the binding of a suite to a tool, and what applying a suite reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"
#include "model/plan.hpp"
#include "model/source_ref.hpp"

namespace velmont_core {

// Equal when the ids match and the sources are both unknown or both equal;
// merging the base suite's references relies on exactly this.
struct SuiteCapabilityRef {
    std::string cap;
    std::optional<SourceRef> source;
    bool operator==(const SuiteCapabilityRef&) const = default;
};

struct AgentSpec {
    std::optional<std::string> emoji;
    std::optional<std::string> instructions;
    std::vector<std::string> required_clis;
    bool operator==(const AgentSpec&) const = default;
};

struct SuiteDefinition {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::vector<SuiteCapabilityRef> capabilities;
    bool is_base = false;
    std::optional<AgentSpec> agent;
    std::string created_at;
    std::string updated_at;
    bool operator==(const SuiteDefinition&) const = default;
};

struct SuiteBinding {
    ToolId tool_id = ToolId::Codex;
    std::string suite_id;
    std::vector<std::string> manual_item_ids;
    bool operator==(const SuiteBinding&) const = default;
};

struct SuiteOwnership {
    ToolId tool = ToolId::Codex;
    std::string item_id;
    std::string suite_id;
    std::string suite_name;
    bool from_base = false;
    bool operator==(const SuiteOwnership&) const = default;
};

struct ApplySuiteResult {
    ApplyResult apply_result;
    SyncRulesResult rule_sync;
    SyncHooksResult hook_sync;
    uint32_t skipped_stale = 0;
    uint32_t skipped_absent_source = 0;
    SuiteDefinition suite;
    std::vector<std::string> manual_item_ids;
    bool operator==(const ApplySuiteResult&) const = default;
};

// The agent block as a generic JSON value, as the version fingerprint takes
// it in: null when the suite has none.
json::Value agent_value(const std::optional<AgentSpec>& agent);

}  // namespace velmont_core

namespace velmont_core::json {

// Read from a bare capability id or from {"cap", "source"}; anything else
// fails with one fixed text that does not say why the object form failed.
template <>
struct Codec<SuiteCapabilityRef> {
    static Status read(const Value& v, SuiteCapabilityRef& out, const Ctx& ctx);
    static Value write(const SuiteCapabilityRef& x);
};

template <>
struct Codec<AgentSpec> {
    static Status read(const Value& v, AgentSpec& out, const Ctx& ctx);
    static Value write(const AgentSpec& x);
};

// The agent key is left out when there is no agent block, while a missing
// description is written as null.
template <>
struct Codec<SuiteDefinition> {
    static Status read(const Value& v, SuiteDefinition& out, const Ctx& ctx);
    static Value write(const SuiteDefinition& x);
};

template <>
struct Codec<SuiteBinding> {
    static Status read(const Value& v, SuiteBinding& out, const Ctx& ctx);
    static Value write(const SuiteBinding& x);
};

template <>
struct Codec<SuiteOwnership> {
    static Value write(const SuiteOwnership& x);
};

template <>
struct Codec<ApplySuiteResult> {
    static Value write(const ApplySuiteResult& x);
};

}  // namespace velmont_core::json
