/*
 * Supplies what is particular to Copilot to the shared hook file sync: event names, the form of an
 * entry, the empty file and the refusal message. These are gathered in one layout, which the
 * public functions at the end pass on, so reading, syncing and inspecting follow the same rules.
 * The entries themselves are built from one manifest at a time.
 */
#include "hooks/copilot_hook_sync.hpp"

namespace velmont_core::copilot_hook_sync {

namespace {

// Copilot passes over, without a word, an event name it does not read, so
// its own names are written where they differ from Cursor's.
std::optional<std::string_view> copilot_event(HookCanonicalEvent e) {
    switch (e) {
        case HookCanonicalEvent::UserPromptSubmit: return "userPromptSubmitted";
        case HookCanonicalEvent::Stop: return "agentStop";
        default: return hook_sync::camel_case_event(e);
    }
}

json::Value empty_file() {
    json::Value file = json::Value::object();
    file.push("hooks", json::Value::object());
    file.push("version", 1);
    return file;
}

// Copilot's entries are commands; Grok's, in the same layout, are groups
// of commands.
bool is_command(const json::Value& entry) { return !hook_sync::is_group(entry); }

const hook_file_sync::Layout layout{
    ToolId::Copilot,
    "Hook config file is not valid Copilot hook JSON; refusing to overwrite",
    is_command,
    build_hooks_object,
    empty_file,
};

}  // namespace

// An event without a Copilot name adds a note and is passed over while the rest are still built;
// if no event has a name, the result is an empty object.
json::Value build_hooks_object(const fs::path& hook_folder, const HookManifest& manifest,
                               const std::string& source_hash, hook_sync::Notes& notes) {
    std::string command = hook_sync::expand_hook_dir(manifest.command, hook_folder);
    json::Value hooks = json::Value::object();
    for (const auto& event : manifest.events) {
        auto name = copilot_event(event.name);
        if (!name) {
            notes.push_back(hook_sync::skip_note(event.name, ToolId::Copilot));
            continue;
        }
        json::Value entry = json::Value::object();
        entry.push("_velmontDeck", hook_sync::marker(manifest.id, source_hash));
        entry.push("bash", command);
        entry.push("command", command);
        // Matcher and timeout are written only when the manifest gives them, so a missing key, not
        // a null, stands for none.
        if (event.matcher) entry.push("matcher", *event.matcher);
        if (manifest.timeout) entry.push("timeoutSec", *manifest.timeout);
        entry.push("type", "command");
        // Events with the same name share one array: two Stop events with different matchers both
        // land under "agentStop", in manifest order. The pointer is looked up anew for each event,
        // so it is not held across a later push into hooks.
        json::Value* list = hooks.find(*name);
        if (!list) list = &hooks.push(*name, json::Value::array());
        list->push_back(std::move(entry));
    }
    return hooks;
}

ManagedHookFileState read_managed_hooks(const fs::path& path, std::string_view hook_id) {
    return hook_file_sync::read_state(layout, path, hook_id);
}

hook_sync::WriterResult sync_copilot_hooks(const ResolvedAdapter& adapter,
                                           const std::vector<hook_sync::DesiredPair>& pairs) {
    return hook_file_sync::sync_all(layout, adapter, pairs);
}

std::vector<ToolCapabilityState> inspect_copilot_hooks(const std::vector<CapabilityItem>& items,
                                                       const hook_sync::ManifestMap& manifests,
                                                       const ResolvedAdapter& adapter) {
    return hook_file_sync::inspect(layout, items, manifests, adapter);
}

}  // namespace velmont_core::copilot_hook_sync
