// The hook projection's command.

#include <map>
#include <string>
#include <vector>

#include "api/api_projection.hpp"
#include "commands/commands.hpp"
#include "settings/settings.hpp"
#include "watcher/projection_lock.hpp"

namespace velmont_deck::commands {

struct SyncHooksInput {
    velmont_core::ToolId tool_id = velmont_core::ToolId::Codex;
    std::vector<velmont_core::CapabilityItem> items;
    std::map<std::string, bool> desired_enabled_by_item_id;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::SyncHooksInput> {
    static Status read(const Value& v, velmont_deck::commands::SyncHooksInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct SyncHooksInput")
            .required("toolId", out.tool_id)
            .required("items", out.items)
            .required("desiredEnabledByItemId", out.desired_enabled_by_item_id)
            .finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// Sync problems travel inside the result, and so does every hook that does
// not come from the library; only a settings file that cannot be loaded
// rejects the call.
IpcResult<velmont_core::SyncHooksResult> cmd_sync_hooks(const dispatch::Call&, SyncHooksInput input) {
    auto settings = velmont_core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    auto projecting = watcher::projection_transaction_guard();
    return velmont_core::api::sync_library_hooks(input.items, *settings, input.tool_id,
                                                 input.desired_enabled_by_item_id);
}

}  // namespace

void register_hook_commands(dispatch::CommandTable& table) { table.add("cmd_sync_hooks", cmd_sync_hooks, "input"); }

}  // namespace velmont_deck::commands
