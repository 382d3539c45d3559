/*
 * Writes and inspects one tool's hooks, and completes item and manifest lists with the tracer
 * hooks. sync_hooks completes the list, loads the manifests, narrows the hooks to pairs of item
 * and manifest and passes them to write_hooks, which picks the writer by tool. inspect_tool_hooks
 * makes the matching choice for reading, so a tool with a writer of its own needs a case in both
 * switches. leave_hook_folders goes through write_hooks as well, with no pairs, to clear a folder
 * the settings have left.
 */
#include "api/api_hooks.hpp"

#include <algorithm>

#include "base/path_compare.hpp"

#include "hooks/copilot_hook_sync.hpp"
#include "hooks/grok_hook_sync.hpp"
#include "hooks/hook_sync.hpp"
#include "hooks/internal_hooks.hpp"
#include "hooks/kiro_hook_sync.hpp"

namespace velmont_core::api {

namespace {

namespace fs = std::filesystem;

SyncHooksResult write_hooks(const ResolvedAdapter& adapter, const std::vector<hook_sync::DesiredPair>& pairs) {
    hook_sync::WriterResult written = [&] {
        switch (adapter.tool) {
            case ToolId::Kiro: return kiro_hook_sync::sync_kiro_hooks(adapter, pairs);
            case ToolId::Copilot: return copilot_hook_sync::sync_copilot_hooks(adapter, pairs);
            case ToolId::Grok: return grok_hook_sync::sync_grok_hooks(adapter, pairs);
            default: return hook_sync::sync_json_hooks(adapter, pairs);
        }
    }();
    // A writer that fails as a whole becomes a NoOp with its one error, so callers find failures
    // in `errors` either way.
    if (!written) return SyncHooksResult{HookSyncOutcome::NoOp, {}, {std::move(written.error())}};
    return SyncHooksResult{written->outcome, std::move(written->notes), std::move(written->errors)};
}

}  // namespace

std::vector<CapabilityItem> items_with_internal_hooks(const std::vector<CapabilityItem>& items, const Settings& settings) {
    // The explicit copy is a temporary and so selects the rvalue overload below; passing `items`
    // itself would call this function again without end.
    return items_with_internal_hooks(std::vector<CapabilityItem>(items), settings);
}

std::vector<CapabilityItem> items_with_internal_hooks(std::vector<CapabilityItem>&& items, const Settings& settings) {
    std::vector<CapabilityItem> all = std::move(items);
    internal_hooks::append_items(all, settings);
    return all;
}

hook_sync::ManifestMap hook_manifests(const std::vector<CapabilityItem>& all_items, const Settings& settings) {
    hook_sync::ManifestMap manifests = hook_sync::load_manifests(all_items);
    internal_hooks::insert_manifests(manifests, settings);
    return manifests;
}

std::vector<ToolCapabilityState> inspect_tool_hooks(const std::vector<CapabilityItem>& all_items,
                                                    const hook_sync::ManifestMap& manifests,
                                                    const ResolvedAdapter& adapter) {
    // The tools of the shared JSON inspection are named instead of caught by a default, so
    // compilers that check enum switches can point out a tool added later.
    switch (adapter.tool) {
        case ToolId::Openclaw: return {};
        case ToolId::Kiro: return kiro_hook_sync::inspect_kiro_hooks(all_items, manifests, adapter);
        case ToolId::Copilot: return copilot_hook_sync::inspect_copilot_hooks(all_items, manifests, adapter);
        case ToolId::Grok: return grok_hook_sync::inspect_grok_hooks(all_items, manifests, adapter);
        case ToolId::Codex:
        case ToolId::Claude:
        case ToolId::Cursor:
        case ToolId::Openstandard:
        case ToolId::Antigravity: break;
    }
    return hook_sync::inspect_hooks(all_items, manifests, adapter);
}

SyncHooksResult sync_hooks(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                           const std::map<std::string, bool>& desired_enabled_by_item_id) {
    if (tool == ToolId::Openclaw) return SyncHooksResult{};
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    std::vector<CapabilityItem> all = items_with_internal_hooks(items, settings);
    hook_sync::ManifestMap manifests = hook_manifests(all, settings);

    std::vector<hook_sync::DesiredPair> pairs;
    for (const auto& item : all) {
        if (item.kind != CapabilityKind::Hook) continue;
        bool wanted;
        if (item.source_id == hook_sync::builtin_source_id) {
            // The tracer follows the settings alone; an entry for it in the desired map has no
            // effect.
            wanted = internal_hooks::item_enabled_for_tool(settings, item, tool);
        } else {
            auto d = desired_enabled_by_item_id.find(item.id);
            wanted = d != desired_enabled_by_item_id.end() && d->second;
        }
        if (!wanted) continue;
        // A wanted hook without a manifest, or whose manifest does not target this tool, gets no
        // pair, and to the writer it is the same as one switched off.
        auto m = manifests.find(item.id);
        if (m == manifests.end()) continue;
        auto targets = m->second.effective_targets();
        if (std::find(targets.begin(), targets.end(), tool) == targets.end()) continue;
        pairs.push_back(hook_sync::DesiredPair{item, m->second});
    }

    return write_hooks(adapter, pairs);
}

std::vector<HookSyncError> leave_hook_folders(const Settings& before, const Settings& after) {
    // The tool's folder under another name (one moved and linked back) is
    // its folder still. Another tool's reading the folder is no reason to
    // leave this one's files there: that tool takes them for broken hooks.
    auto still_its_folder = [&](ToolId tool, const fs::path& dir) {
        // The text comparison comes first and needs no disk. fs::equivalent then catches a folder
        // reached by another name; it answers false on an error, so a folder that cannot be
        // compared counts as left, as does one when `after` gives the tool no hooks folder.
        auto now = adapter_registry::resolve(after, tool).hooks_dir;
        std::error_code ec;
        return now && (path_compare::same_path(*now, dir) || fs::equivalent(*now, dir, ec));
    };
    std::vector<HookSyncError> errors;
    for (ToolId tool : all_tools) {
        ResolvedAdapter left = adapter_registry::resolve(before, tool);
        if (!left.hooks_dir || still_its_folder(tool, *left.hooks_dir)) continue;
        // Every hook switched off: what is fully the program's goes.
        left.hooks_enabled = true;
        // The adapter was resolved from `before`, so the writer works on the old paths, and the
        // empty list asks for no hook at all.
        SyncHooksResult taken = write_hooks(left, {});
        // Outcome and notes are dropped. An error for one tool does not keep the next from being
        // cleared.
        for (auto& e : taken.errors) errors.push_back(std::move(e));
    }
    return errors;
}

}  // namespace velmont_core::api
