/*
 * Turns plans, apply results, drift states and sync results into JSON, and reads planned
 * operations back. Writing takes one of two ways: write builds a Value tree, with nested records
 * and enumerations going through to_value, while write_text, which operations and tool states also
 * have, appends the finished text to a string. Both ways use the same keys in the same order, so a
 * field added to one has to be added to the other.
 */
#include "model/plan.hpp"

namespace velmont_core::json {

// A missing sourcePath, contentTransform or force is accepted, while the other keys are required.
// The reader is given the fields of out directly, so use out only when the returned status is
// good.
Status Codec<PlannedOperation>::read(const Value& v, PlannedOperation& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct PlannedOperation")
        .required("tool", out.tool)
        .required("itemId", out.item_id)
        .required("targetRoot", out.target_root)
        .required("targetPath", out.target_path)
        .optional("sourcePath", out.source_path)
        .required("kind", out.kind)
        .required("reason", out.reason)
        .defaulted("force", out.force)
        .optional("contentTransform", out.content_transform)
        .finish();
}

Value Codec<PlannedOperation>::write(const PlannedOperation& x) {
    // Nine is the number of keys pushed below; keep the two in step.
    Value o = Value::object(9);
    o.push("tool", to_value(x.tool));
    o.push("itemId", x.item_id);
    o.push("targetRoot", x.target_root);
    o.push("targetPath", x.target_path);
    o.push("sourcePath", to_value(x.source_path));
    o.push("kind", to_value(x.kind));
    o.push("reason", x.reason);
    o.push("force", x.force);
    o.push("contentTransform", to_value(x.content_transform));
    return o;
}

// Stops with false at the first string that append_string refuses. By then out already holds the
// start of the object, so the caller must drop or cut back what was added.
bool Codec<PlannedOperation>::write_text(const PlannedOperation& x, std::string& out) {
    // native() refers to the path's stored string, so taking it makes no copy.
    auto path = [&out](const std::filesystem::path& p) { return append_string(out, p.native()); };
    out += "{\"tool\":";
    if (!append_string(out, wire_name(x.tool))) return false;
    out += ",\"itemId\":";
    if (!append_string(out, x.item_id)) return false;
    out += ",\"targetRoot\":";
    if (!path(x.target_root)) return false;
    out += ",\"targetPath\":";
    if (!path(x.target_path)) return false;
    out += ",\"sourcePath\":";
    if (x.source_path) {
        if (!path(*x.source_path)) return false;
    } else {
        // The key stays and its value is null, so an operation without a source still has all nine
        // keys.
        out += "null";
    }
    out += ",\"kind\":";
    if (!append_string(out, wire_name(x.kind))) return false;
    out += ",\"reason\":";
    if (!append_string(out, x.reason)) return false;
    out += x.force ? ",\"force\":true" : ",\"force\":false";
    out += ",\"contentTransform\":";
    if (x.content_transform) {
        if (!append_string(out, wire_name(*x.content_transform))) return false;
    } else {
        out += "null";
    }
    out.push_back('}');
    return true;
}

// Carries the whole operation that failed, so the receiver can tell which one it was without
// matching it against the plan.
Value Codec<ApplyError>::write(const ApplyError& x) {
    Value o = Value::object();
    o.push("operation", to_value(x.operation));
    o.push("message", x.message);
    o.push("code", x.code);
    return o;
}

Value Codec<ApplyResult>::write(const ApplyResult& x) {
    Value o = Value::object();
    o.push("created", to_value(x.created));
    o.push("removed", to_value(x.removed));
    o.push("replaced", to_value(x.replaced));
    o.push("refreshed", to_value(x.refreshed));
    o.push("skipped", to_value(x.skipped));
    o.push("errors", to_value(x.errors));
    o.push("notes", to_value(x.notes));
    return o;
}

Value Codec<ToolCapabilityState>::write(const ToolCapabilityState& x) {
    Value o = Value::object();
    o.push("tool", to_value(x.tool));
    o.push("itemId", x.item_id);
    o.push("targetPath", x.target_path);
    o.push("state", to_value(x.state));
    o.push("currentLinkTarget", to_value(x.current_link_target));
    // Of the meeting only its place is written. Without a meeting the object has five keys instead
    // of six.
    if (x.source_at_target) o.push("sourceLeadsTo", x.source_at_target->place);
    return o;
}

// As with operations, false leaves an unclosed object in out.
bool Codec<ToolCapabilityState>::write_text(const ToolCapabilityState& x, std::string& out) {
    out += "{\"tool\":";
    if (!append_string(out, wire_name(x.tool))) return false;
    out += ",\"itemId\":";
    if (!append_string(out, x.item_id)) return false;
    out += ",\"targetPath\":";
    if (!append_string(out, x.target_path.native())) return false;
    out += ",\"state\":";
    if (!append_string(out, wire_name(x.state))) return false;
    out += ",\"currentLinkTarget\":";
    if (x.current_link_target) {
        if (!append_string(out, x.current_link_target->native())) return false;
    } else {
        out += "null";
    }
    // Only where it is met: an inspection of thousands of states carries no
    // key for the rest.
    if (x.source_at_target) {
        out += ",\"sourceLeadsTo\":";
        if (!append_string(out, x.source_at_target->place.native())) return false;
    }
    out.push_back('}');
    return true;
}

Value Codec<SyncError>::write(const SyncError& x) {
    Value o = Value::object();
    o.push("path", x.path);
    o.push("code", x.code);
    o.push("message", x.message);
    return o;
}

Value Codec<SyncRulesResult>::write(const SyncRulesResult& x) {
    Value o = Value::object();
    o.push("outcome", to_value(x.outcome));
    o.push("errors", to_value(x.errors));
    return o;
}

// Has the shape of the rules result with notes added between outcome and errors.
Value Codec<SyncHooksResult>::write(const SyncHooksResult& x) {
    Value o = Value::object();
    o.push("outcome", to_value(x.outcome));
    o.push("notes", to_value(x.notes));
    o.push("errors", to_value(x.errors));
    return o;
}

}  // namespace velmont_core::json
