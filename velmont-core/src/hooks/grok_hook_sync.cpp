/*
 * Turns hook manifests into Grok's nested JSON groups and hands them, through one constant layout,
 * to the shared hook-file code, which does the reading, writing and removal. That code calls back
 * into the builder here both to write a file and to judge whether one is stale.
 */
#include "hooks/grok_hook_sync.hpp"

namespace velmont_core::grok_hook_sync {

namespace {

// Also the yardstick for ownership: a top-level member absent from this frame counts as the
// user's, so its file is emptied rather than deleted.
json::Value empty_file() {
    json::Value file = json::Value::object();
    file.push("hooks", json::Value::object());
    return file;
}

const hook_file_sync::Layout layout{
    ToolId::Grok,
    "Hook config file is not valid Grok hook JSON; refusing to overwrite",
    // Groups of commands; Copilot's entries, in the same layout, are commands.
    hook_sync::is_group,
    build_hooks_object,
    empty_file,
};

}  // namespace

// When every event is skipped the result is an empty object, which makes the sync retire the
// hook's earlier file.
json::Value build_hooks_object(const fs::path& hook_folder, const HookManifest& manifest,
                               const std::string& source_hash, hook_sync::Notes& notes) {
    std::string command = hook_sync::expand_hook_dir(manifest.command, hook_folder);
    json::Value mark = hook_sync::marker(manifest.id, source_hash);
    json::Value hooks = json::Value::object();
    for (const auto& event : manifest.events) {
        if (event.name == HookCanonicalEvent::UserPromptExpansion || event.name == HookCanonicalEvent::PermissionRequest) {
            notes.push_back(hook_sync::skip_note(event.name, ToolId::Grok));
            continue;
        }
        std::string_view name = wire_name(event.name);
        json::Value* list = hooks.find(name);
        // Two manifest entries for one event share a list, giving one array of two groups.
        if (!list) list = &hooks.push(name, json::Value::array());
        list->push_back(hook_sync::nested_group(command, manifest, event, &mark));
    }
    return hooks;
}

ManagedHookFileState read_managed_hooks(const fs::path& path, std::string_view hook_id) {
    return hook_file_sync::read_state(layout, path, hook_id);
}

// Pass the full set of wanted hooks: managed files in the folder whose id is not among the pairs
// are retired.
hook_sync::WriterResult sync_grok_hooks(const ResolvedAdapter& adapter, const std::vector<hook_sync::DesiredPair>& pairs) {
    return hook_file_sync::sync_all(layout, adapter, pairs);
}

hook_sync::WriterResult sync_single_grok_hook(const ResolvedAdapter& adapter, const CapabilityItem& item,
                                              const HookManifest& manifest, bool enabled) {
    return hook_file_sync::sync_single(layout, adapter, item, manifest, enabled);
}

// A hook whose source hash matches still shows as stale if its file names other events than a sync
// would write.
std::vector<ToolCapabilityState> inspect_grok_hooks(const std::vector<CapabilityItem>& items,
                                                    const hook_sync::ManifestMap& manifests,
                                                    const ResolvedAdapter& adapter) {
    return hook_file_sync::inspect(layout, items, manifests, adapter);
}

}  // namespace velmont_core::grok_hook_sync
