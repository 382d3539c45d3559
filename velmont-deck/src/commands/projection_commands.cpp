// The Manager's projection commands: plan, apply with progress events, the
// rules block and the inspection of every tool.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_projection.hpp"
#include "base/managed_copy.hpp"
#include "commands/commands.hpp"
#include "commands/plan_memo.hpp"
#include "ipc/shared_arg.hpp"
#include "projection/applier.hpp"
#include "settings/settings.hpp"
#include "watcher/projection_lock.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;

// One Apply sends the same items and switches with every tool's plan and
// rules call, so both are shared between calls while they stay the same.
struct PlanInput {
    core::ToolId tool_id = core::ToolId::Codex;
    Shared<std::vector<core::CapabilityItem>> items;
    Shared<std::map<std::string, bool>> desired_enabled_by_item_id;
    bool force = false;
};

struct SyncRulesInput {
    core::ToolId tool_id = core::ToolId::Codex;
    Shared<std::vector<core::CapabilityItem>> items;
    Shared<std::map<std::string, bool>> desired_enabled_by_item_id;
};

// A plan as answered: written once, and kept for the apply that hands it
// back.
struct PlanReply {
    std::shared_ptr<const plan_memo::Batch> batch;
};

// The operations of an apply: a plan handed back as it was answered, or
// read from the tree.
struct AppliedOperations {
    std::shared_ptr<const plan_memo::Batch> batch;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {

template <>
struct Codec<velmont_deck::commands::PlanInput> {
    static Status read(const Value& v, velmont_deck::commands::PlanInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct PlanInput")
            .required("toolId", out.tool_id)
            .required("items", out.items)
            .required("desiredEnabledByItemId", out.desired_enabled_by_item_id)
            .defaulted("force", out.force)
            .finish();
    }
};

template <>
struct Codec<velmont_deck::commands::SyncRulesInput> {
    static Status read(const Value& v, velmont_deck::commands::SyncRulesInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct SyncRulesInput")
            .required("toolId", out.tool_id)
            .required("items", out.items)
            .required("desiredEnabledByItemId", out.desired_enabled_by_item_id)
            .finish();
    }
};

template <>
struct Codec<velmont_deck::commands::PlanReply> {
    static bool write_text(const velmont_deck::commands::PlanReply& r, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < r.batch->texts.size(); ++i) {
            if (i) out.push_back(',');
            out += r.batch->texts[i];
        }
        out.push_back(']');
        return true;
    }
    static Value write(const velmont_deck::commands::PlanReply& r) { return to_value(r.batch->operations); }
};

template <>
struct Codec<velmont_deck::commands::AppliedOperations> {
    static Status read(const Value& v, velmont_deck::commands::AppliedOperations& out, const Ctx& ctx) {
        namespace commands = velmont_deck::commands;
        if (auto planned = commands::plan_memo::take(v)) {
            out.batch = std::move(planned);
            return {};
        }
        auto batch = std::make_shared<commands::plan_memo::Batch>();
        if (auto st = read_value(v, batch->operations, ctx); !st) return st;
        out.batch = std::move(batch);
        return {};
    }
};

}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// The payload of "apply-progress", sent after each operation of one apply,
// written straight from the operation (or the text it was planned with):
// one is sent for every operation. None when a text in it is not UTF-8, as
// when the tree fails to write.
std::optional<std::string> progress_payload(const std::string& apply_id, uint32_t index, uint32_t total,
                                            const core::PlannedOperation& op, const std::string* op_text,
                                            bool success, const core::ApplyError* error) {
    namespace json = core::json;
    std::string out;
    out.reserve(op_text ? 128 + op_text->size() : 512);
    out += "{\"applyId\":";
    if (!json::append_string(out, apply_id)) return std::nullopt;
    out += ",\"operationIndex\":";
    json::append_u64(out, index);
    out += ",\"totalOperations\":";
    json::append_u64(out, total);
    out += ",\"operation\":";
    if (op_text) out += *op_text;
    else if (!json::append_text(out, op)) return std::nullopt;
    out += success ? ",\"success\":true,\"error\":" : ",\"success\":false,\"error\":";
    if (error) {
        if (!json::append_text(out, *error)) return std::nullopt;
    } else {
        out += "null";
    }
    out.push_back('}');
    return out;
}

// Items from outside the library are not planned; each gets an entry that
// names its source instead. A plan begins the tool's round (the Manager's
// Apply, a palette toggle), whatever it holds for each folder: its records
// of copies are tended first, under the lock as a watcher round's are.
IpcResult<PlanReply> cmd_plan(const dispatch::Call&, PlanInput input) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    {
        auto projecting = watcher::projection_transaction_guard();
        core::api::tend_copy_records(core::adapter_registry::resolve(*settings, input.tool_id));
    }
    auto planned = core::api::plan_library_items(*input.items, *settings, input.tool_id,
                                                 *input.desired_enabled_by_item_id, input.force);
    if (!planned) return std::unexpected(IpcError::from(planned.error()));
    auto batch = plan_memo::written(std::move(*planned));
    // As any answer that cannot be written.
    if (!batch) return std::unexpected(IpcError("internal", core::json::invalid_utf8_error().message));
    auto kept = std::make_shared<const plan_memo::Batch>(std::move(*batch));
    plan_memo::keep(kept);
    return PlanReply{std::move(kept)};
}

// Operations come back from the UI, so each is checked against the current
// settings before it runs; a refusal is one more error in the result. The
// call itself never fails once its arguments were read.
IpcResult<core::ApplyResult> cmd_apply(const dispatch::Call& call, AppliedOperations applied) {
    const std::vector<core::PlannedOperation>& operations = applied.batch->operations;
    const std::vector<std::string>& texts = applied.batch->texts;
    const std::string apply_id = core::managed_copy::now_iso8601();
    const auto total = static_cast<uint32_t>(operations.size());
    // A watcher round writes the same managed-copy records.
    auto projecting = watcher::projection_transaction_guard();
    core::api::OperationGuard guard = core::api::OperationGuard::current();
    // The apply is a round of each tool it acts for: the copies the user
    // deleted there are forgotten before anything is judged.
    std::set<core::ToolId> tools;
    for (const core::PlannedOperation& op : operations) tools.insert(op.tool);
    for (core::ToolId tool : tools)
        for (const core::ResolvedAdapter& scope : guard.scopes(tool)) core::api::tend_copy_records(scope);
    auto progress = [&](std::size_t index, const core::PlannedOperation& op, bool success, const core::ApplyError* error) {
        const std::string* text = index < texts.size() ? &texts[index] : nullptr;
        if (auto payload = progress_payload(apply_id, static_cast<uint32_t>(index), total, op, text, success, error))
            (void)call.app().emit_text("apply-progress", std::move(*payload));
    };
    core::ApplyResult result =
        core::applier::apply(operations, progress, [&](const core::PlannedOperation& op) { return guard.check(op); });
    // Freed away from the answer: thousands of operations take a while.
    call.app().spawn([batch = std::move(applied.batch)]() mutable { batch.reset(); });
    return result;
}

IpcResult<core::SyncRulesResult> cmd_sync_rules(const dispatch::Call&, SyncRulesInput input) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    auto projecting = watcher::projection_transaction_guard();
    return core::api::sync_library_rules(*input.items, *settings, input.tool_id, *input.desired_enabled_by_item_id);
}

// The UI's unsaved per-tool switches and paths take the place of the saved
// ones; nothing is written.
IpcResult<core::api::InspectResult> cmd_inspect(const dispatch::Call&, std::vector<core::CapabilityItem> items,
                                                core::ToolsSettings tools) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    settings->tools = std::move(tools);
    return core::api::inspect(std::move(items), *settings);
}

}  // namespace

void register_projection_commands(dispatch::CommandTable& table) {
    table.add("cmd_plan", cmd_plan, "input");
    table.add("cmd_apply", cmd_apply, "operations");
    table.add("cmd_sync_rules", cmd_sync_rules, "input");
    table.add("cmd_inspect", cmd_inspect, "items", "tools");
}

}  // namespace velmont_deck::commands
