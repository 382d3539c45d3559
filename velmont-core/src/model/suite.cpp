/*
 * Reads and writes suites, their capability references, agent blocks and bindings, and writes the
 * ownership and apply reports. A suite is read from the outside in: its record reader passes the
 * capability list and the agent block on to the codecs of those types. References are the one
 * lenient part, since they are accepted in two forms but written in one. The apply report nests
 * the results written in plan.cpp together with the suite itself.
 */
#include "model/suite.hpp"

namespace velmont_core {

json::Value agent_value(const std::optional<AgentSpec>& agent) {
    return json::to_value(agent);
}

}  // namespace velmont_core

namespace velmont_core::json {

Status Codec<SuiteCapabilityRef>::read(const Value& v, SuiteCapabilityRef& out, const Ctx& ctx) {
    // The short form: the string "a" becomes a reference with cap "a" and an unknown source. The
    // text is taken as it is, without a check of the id.
    if (v.is_string()) {
        out = SuiteCapabilityRef{v.as_string(), std::nullopt};
        return {};
    }
    if (v.is_object()) {
        // Filled aside and moved into out only on success, so a failed object leaves out as it
        // was.
        SuiteCapabilityRef full;
        auto st = RecordReader(v, ctx, "struct Full")
                      .required("cap", full.cap)
                      .optional("source", full.source)
                      .finish();
        // A failure falls through to the shared message below, and the reader's own error in st is
        // dropped.
        if (st) {
            out = std::move(full);
            return {};
        }
    }
    // The enclosing list places the message, as for any value read whole.
    return std::unexpected(Ctx::pending("data did not match any variant of untagged enum Raw"));
}

// The object form is written even for a reference that was read from a bare string, with source as
// null. Reading a suite and writing it again can therefore change its text but not its meaning.
Value Codec<SuiteCapabilityRef>::write(const SuiteCapabilityRef& x) {
    Value o = Value::object();
    o.push("cap", x.cap);
    o.push("source", to_value(x.source));
    return o;
}

// No key is required here, so an empty object is a valid agent block, which differs from having
// none.
Status Codec<AgentSpec>::read(const Value& v, AgentSpec& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct AgentSpec")
        .optional("emoji", out.emoji)
        .optional("instructions", out.instructions)
        .defaulted("requiredClis", out.required_clis)
        .finish();
}

Value Codec<AgentSpec>::write(const AgentSpec& x) {
    Value o = Value::object();
    o.push("emoji", to_value(x.emoji));
    o.push("instructions", to_value(x.instructions));
    o.push("requiredClis", to_value(x.required_clis));
    return o;
}

// Each entry of capabilities is read by the reference codec above, so one list may mix bare ids
// and objects.
Status Codec<SuiteDefinition>::read(const Value& v, SuiteDefinition& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SuiteDefinition")
        .required("id", out.id)
        .required("name", out.name)
        .optional("description", out.description)
        .required("capabilities", out.capabilities)
        .defaulted("isBase", out.is_base)
        .optional("agent", out.agent)
        .required("createdAt", out.created_at)
        .required("updatedAt", out.updated_at)
        .finish();
}

Value Codec<SuiteDefinition>::write(const SuiteDefinition& x) {
    Value o = Value::object();
    o.push("id", x.id);
    o.push("name", x.name);
    o.push("description", to_value(x.description));
    o.push("capabilities", to_value(x.capabilities));
    o.push("isBase", x.is_base);
    // Dereferenced to write the block itself. The key is optional on reading, so leaving it out
    // comes back as no agent, while agent_value gives null for the same case.
    if (x.agent) o.push("agent", to_value(*x.agent));
    o.push("createdAt", x.created_at);
    o.push("updatedAt", x.updated_at);
    return o;
}

// A binding without manualItemIds is accepted, but the tool and the suite must be named.
Status Codec<SuiteBinding>::read(const Value& v, SuiteBinding& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SuiteBinding")
        .required("toolId", out.tool_id)
        .required("suiteId", out.suite_id)
        .defaulted("manualItemIds", out.manual_item_ids)
        .finish();
}

Value Codec<SuiteBinding>::write(const SuiteBinding& x) {
    Value o = Value::object();
    o.push("toolId", to_value(x.tool_id));
    o.push("suiteId", x.suite_id);
    o.push("manualItemIds", to_value(x.manual_item_ids));
    return o;
}

Value Codec<SuiteOwnership>::write(const SuiteOwnership& x) {
    Value o = Value::object();
    o.push("tool", to_value(x.tool));
    o.push("itemId", x.item_id);
    o.push("suiteId", x.suite_id);
    o.push("suiteName", x.suite_name);
    o.push("fromBase", x.from_base);
    return o;
}

// The suite goes through its own codec, so here too the agent key is absent when there is no agent
// block.
Value Codec<ApplySuiteResult>::write(const ApplySuiteResult& x) {
    Value o = Value::object();
    o.push("applyResult", to_value(x.apply_result));
    o.push("ruleSync", to_value(x.rule_sync));
    o.push("hookSync", to_value(x.hook_sync));
    o.push("skippedStale", to_value(x.skipped_stale));
    o.push("skippedAbsentSource", to_value(x.skipped_absent_source));
    o.push("suite", to_value(x.suite));
    o.push("manualItemIds", to_value(x.manual_item_ids));
    return o;
}

}  // namespace velmont_core::json
