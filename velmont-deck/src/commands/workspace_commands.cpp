// The remembered project folders: listing, picking, activating and
// removing them, and the inventories of a project and of the tools' own
// folders.

#include "commands/workspace_commands.hpp"

#include <mutex>

#include "commands/commands.hpp"
#include "library/workspace_inventory.hpp"
#include "library/workspace_target_store.hpp"
#include "settings/settings.hpp"
#include "watcher/watcher.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;
using core::WorkspaceTargetStore;

struct ScanInstalledToolsInput {
    core::ToolsSettings tools;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::ScanInstalledToolsInput> {
    static Status read(const Value& v, velmont_deck::commands::ScanInstalledToolsInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct ScanInstalledToolsInput").required("tools", out.tools).finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// The store takes no lock of its own; every read-change-write of
// state.json in this process goes through this one, so two commands never
// lose each other's change.
std::mutex& state_mutex() {
    static std::mutex mu;
    return mu;
}

constexpr core::ToolId project_tools[] = {core::ToolId::Codex,   core::ToolId::Claude,      core::ToolId::Cursor,
                                          core::ToolId::Kiro,    core::ToolId::Copilot,     core::ToolId::Antigravity,
                                          core::ToolId::Grok};

IpcResult<core::WorkspaceTargetsState> cmd_list_workspace_targets(const dispatch::Call&) {
    return from_core(WorkspaceTargetStore().read());
}

IpcResult<core::WorkspaceTarget> cmd_pick_workspace_dir(const dispatch::Call& call) {
    auto picked = call.app().platform().pick_folder(std::nullopt);
    if (!picked || picked->empty()) return std::unexpected(IpcError("dialog_cancelled", "No folder selected"));
    auto added = [&] {
        std::lock_guard lock(state_mutex());
        return WorkspaceTargetStore().add(*picked);
    }();
    if (added) call.app().watcher().restart_if_running(call.app().platform());
    return from_core(std::move(added));
}

// A rebuilt watcher watches the project that is active now.
IpcResult<void> cmd_set_active_workspace_target(const dispatch::Call& call, std::string id) {
    auto changed = [&] {
        std::lock_guard lock(state_mutex());
        return WorkspaceTargetStore().set_active(id);
    }();
    if (changed) call.app().watcher().restart_if_running(call.app().platform());
    return from_core(std::move(changed));
}

IpcResult<void> cmd_remove_workspace_target(const dispatch::Call& call, std::string id) {
    auto changed = [&] {
        std::lock_guard lock(state_mutex());
        return WorkspaceTargetStore().remove(id);
    }();
    if (changed) call.app().watcher().restart_if_running(call.app().platform());
    return from_core(std::move(changed));
}

// Reads only: the target's lastUsedAt and the active choice stay as they are.
IpcResult<core::workspace_inventory::WorkspaceInventory> cmd_scan_workspace(const dispatch::Call&,
                                                                            std::string workspace_id) {
    auto state = WorkspaceTargetStore().read();
    if (!state) return std::unexpected(IpcError::from(state.error()));
    for (const core::WorkspaceTarget& t : state->workspace_targets)
        if (t.id == workspace_id) return core::workspace_inventory::scan_workspace(t.dir, project_tools);
    return std::unexpected(IpcError("workspace_not_found", "Workspace target no longer exists"));
}

// The tools' settings come from the UI; the settings file is not read.
IpcResult<core::workspace_inventory::InstalledToolInventory> cmd_scan_installed_tools(const dispatch::Call&,
                                                                                      ScanInstalledToolsInput input) {
    core::Settings settings = core::Settings::defaults();
    settings.tools = std::move(input.tools);
    return core::workspace_inventory::scan_installed_tools(settings);
}

}  // namespace

std::vector<std::filesystem::path> workspace_dirs() {
    auto state = WorkspaceTargetStore().read();
    std::vector<std::filesystem::path> dirs;
    if (!state) return dirs;
    for (const core::WorkspaceTarget& t : state->workspace_targets) dirs.push_back(t.dir);
    return dirs;
}

void register_workspace_commands(dispatch::CommandTable& table) {
    table.add("cmd_list_workspace_targets", cmd_list_workspace_targets);
    table.add_blocking("cmd_pick_workspace_dir", cmd_pick_workspace_dir);
    table.add("cmd_set_active_workspace_target", cmd_set_active_workspace_target, "id");
    table.add("cmd_remove_workspace_target", cmd_remove_workspace_target, "id");
    table.add("cmd_scan_workspace", cmd_scan_workspace, "workspaceId");
    table.add("cmd_scan_installed_tools", cmd_scan_installed_tools, "input");
}

}  // namespace velmont_deck::commands
