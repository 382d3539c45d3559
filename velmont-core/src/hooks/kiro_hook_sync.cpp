/*
 * Supplies what is particular to Kiro's hook files, namely the events it takes and the JSON of an
 * entry, and leaves the file handling to hook_file_sync. The layout constant ties the two together
 * by carrying the callbacks, and the read, sync and inspect functions pass it on with their
 * arguments. The entries themselves come from build_hooks_array, which the layout reaches through
 * the hooks callback.
 */
#include "hooks/kiro_hook_sync.hpp"

namespace velmont_core::kiro_hook_sync {

namespace {

// An event that is added to the enumeration falls to the default, and so is skipped with a note
// until it is listed here.
bool kiro_takes(HookCanonicalEvent e) {
    switch (e) {
        case HookCanonicalEvent::PreToolUse:
        case HookCanonicalEvent::PostToolUse:
        case HookCanonicalEvent::UserPromptSubmit:
        case HookCanonicalEvent::Stop:
        case HookCanonicalEvent::SessionStart: return true;
        default: return false;
    }
}

json::Value hooks(const fs::path& hook_folder, const HookManifest& manifest, const std::string& source_hash,
                  hook_sync::Notes& notes) {
    return json::Value(build_hooks_array(hook_folder, manifest, source_hash, notes));
}

json::Value empty_file() {
    json::Value file = json::Value::object();
    file.push("hooks", json::Value::array());
    file.push("version", "v1");
    return file;
}

// The values are positional, so their order has to follow the members of Layout.
const hook_file_sync::Layout layout{
    ToolId::Kiro,
    "Hook config file is not valid Kiro hook JSON; refusing to overwrite",
    nullptr,  // no other tool's files hold one list of hooks
    hooks,
    empty_file,
    true,
};

}  // namespace

json::Array build_hooks_array(const fs::path& hook_folder, const HookManifest& manifest, const std::string& source_hash,
                              hook_sync::Notes& notes) {
    // Expanded once before the loop, since every entry of the hook runs the same command.
    std::string command = hook_sync::expand_hook_dir(manifest.command, hook_folder);
    json::Array entries;
    // Entries keep the manifest's event order. When Kiro takes none of the events the result is an
    // empty array, with one note for each skipped event.
    for (const auto& event : manifest.events) {
        if (!kiro_takes(event.name)) {
            notes.push_back(hook_sync::skip_note(event.name, ToolId::Kiro));
            continue;
        }
        json::Value action = json::Value::object();
        action.push("command", command);
        action.push("type", "command");
        json::Value entry = json::Value::object();
        // The members are pushed in sorted key order, from "_velmontDeck" to "trigger"; a new
        // member belongs at its sorted place. An absent matcher or timeout leaves its key out
        // altogether and does not write a null.
        entry.push("_velmontDeck", hook_sync::marker(manifest.id, source_hash));
        entry.push("action", std::move(action));
        entry.push("enabled", true);
        if (event.matcher) entry.push("matcher", *event.matcher);
        entry.push("name", manifest.name.value_or(manifest.id));
        if (manifest.timeout) entry.push("timeout", *manifest.timeout);
        entry.push("trigger", wire_name(event.name));
        entries.push_back(std::move(entry));
    }
    return entries;
}

ManagedHookFileState read_managed_entries(const fs::path& path, std::string_view hook_id) {
    return hook_file_sync::read_state(layout, path, hook_id);
}

hook_sync::WriterResult sync_kiro_hooks(const ResolvedAdapter& adapter, const std::vector<hook_sync::DesiredPair>& pairs) {
    return hook_file_sync::sync_all(layout, adapter, pairs);
}

hook_sync::WriterResult sync_single_kiro_hook(const ResolvedAdapter& adapter, const CapabilityItem& item,
                                              const HookManifest& manifest, bool enabled) {
    return hook_file_sync::sync_single(layout, adapter, item, manifest, enabled);
}

std::vector<ToolCapabilityState> inspect_kiro_hooks(const std::vector<CapabilityItem>& items,
                                                    const hook_sync::ManifestMap& manifests,
                                                    const ResolvedAdapter& adapter) {
    return hook_file_sync::inspect(layout, items, manifests, adapter);
}

}  // namespace velmont_core::kiro_hook_sync
