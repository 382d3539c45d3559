/*
 * Turns the remembered folders and the active folder's id into JSON objects and back, each reader
 * handing its fields to one RecordReader and returning what finish() reports.
 */
#include "model/workspace.hpp"

namespace velmont_core::json {

Status Codec<WorkspaceTarget>::read(const Value& v, WorkspaceTarget& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct WorkspaceTarget")
        .required("id", out.id)
        .required("label", out.label)
        .required("dir", out.dir)
        .required("lastUsedAt", out.last_used_at)
        .finish();
}

// The keys must stay the same as those in read(), or a written target could not be read back; they
// differ from the member names, as with "lastUsedAt" for last_used_at.
Value Codec<WorkspaceTarget>::write(const WorkspaceTarget& x) {
    Value o = Value::object();
    o.push("id", x.id);
    o.push("label", x.label);
    o.push("dir", x.dir);
    o.push("lastUsedAt", x.last_used_at);
    return o;
}

Status Codec<WorkspaceTargetsState>::read(const Value& v, WorkspaceTargetsState& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct WorkspaceTargetsState")
        .defaulted("workspaceTargets", out.workspace_targets)
        .optional("workspaceActiveId", out.workspace_active_id)
        .finish();
}

Value Codec<WorkspaceTargetsState>::write(const WorkspaceTargetsState& x) {
    Value o = Value::object();
    o.push("workspaceTargets", to_value(x.workspace_targets));
    o.push("workspaceActiveId", to_value(x.workspace_active_id));
    return o;
}

}  // namespace velmont_core::json
