/*
 * Derives each tool's usage-tracer hook from the settings and the tool's name, keeping no state of
 * its own. The ids build on one another: the wire name gives the hook id, and the hook id gives
 * both the item id and the folder name. append_items and insert_manifests walk the same tool list
 * under the same presence test, so an item and its manifest meet under one id. Whether a hook that
 * exists is also switched on is a narrower question, which usage_tracer_enabled answers.
 */
#include "hooks/internal_hooks.hpp"

#include <algorithm>

#include "base/paths.hpp"
#include "base/shell_quote.hpp"
#include "hooks/hook_sync.hpp"

namespace velmont_core::internal_hooks {

namespace {

// The presence rule: whether the tool's built-in hook exists at all.
bool present(const Settings& settings, ToolId tool) {
    // The captureTools list plays no part here: a traced tool that is on but not listed still gets
    // its item and manifest, while usage_tracer_enabled may answer false for it.
    return is_tracer_tool(tool) && settings.usage_tracing.enabled && settings.tools.get(tool).enabled;
}

}  // namespace

bool is_tracer_tool(ToolId tool) { return std::ranges::find(tracer_tools, tool) != tracer_tools.end(); }

std::string usage_tracer_hook_id(ToolId tool) { return "velmont-deck-usage-tracer-" + std::string(wire_name(tool)); }

std::string usage_tracer_item_id(ToolId tool) { return "hook:" + usage_tracer_hook_id(tool); }

fs::path usage_tracer_root() { return paths::home_dir() / ".velmont-deck" / "hooks"; }

fs::path usage_tracer_hook_dir(ToolId tool) { return usage_tracer_root() / usage_tracer_hook_id(tool); }

CapabilityItem usage_tracer_item(ToolId tool, const fs::path& hook_folder) {
    CapabilityItem item;
    item.id = usage_tracer_item_id(tool);
    item.kind = CapabilityKind::Hook;
    item.name = usage_tracer_hook_id(tool);
    item.source_path = hook_folder;
    item.relative_path = usage_tracer_hook_id(tool);
    // item_enabled_for_tool recognises the built-in item by this source id, so both places must
    // use the same constant.
    item.source_id = std::string(hook_sync::builtin_source_id);
    item.source_label = "Velmont Deck";
    item.source = SourceRef{"~/.velmont-deck", ".velmont-deck"};
    item.valid = true;
    return item;
}

std::vector<HookEventSpec> usage_tracer_events(ToolId tool) {
    using E = HookCanonicalEvent;
    std::vector<E> names;
    // Claude alone also gets UserPromptExpansion. A tool outside tracer_tools still gets the two
    // tool-use events, not an empty list.
    if (tool == ToolId::Claude)
        names = {E::UserPromptSubmit, E::UserPromptExpansion, E::PostToolUse, E::PostToolUseFailure};
    else if (is_tracer_tool(tool))
        names = {E::UserPromptSubmit, E::PostToolUse, E::PostToolUseFailure};
    else
        names = {E::PostToolUse, E::PostToolUseFailure};
    std::vector<HookEventSpec> events;
    for (E e : names) events.push_back(HookEventSpec{e, ".*"});
    return events;
}

std::string usage_tracer_command(const Settings& settings, ToolId tool, const fs::path& hook_folder) {
    // The script lies one level above the hook folder, so the tools share one copy:
    // ".../hooks/velmont-deck-usage-tracer-codex" leads to ".../hooks/usage-tracer.sh".
    fs::path parent = hook_folder.has_parent_path() ? hook_folder.parent_path() : hook_folder;
    fs::path script = parent / "usage-tracer.sh";
    // The URL can stand in plain single quotes because its only variable part is a number; the
    // script path and the tool name go through the quoting function.
    return "/bin/sh " + shell_quote::quote(paths::display(script)) + " 'http://127.0.0.1:" +
           std::to_string(settings.usage_tracing.collector_port) + "/events' " + shell_quote::quote(wire_name(tool));
}

HookManifest usage_tracer_manifest(const Settings& settings, ToolId tool, const fs::path& hook_folder) {
    HookManifest m;
    m.id = usage_tracer_hook_id(tool);
    m.name = "Velmont Deck Usage Tracer";
    m.description = "Forward terminal hook events to Velmont Deck's local usage collector.";
    m.events = usage_tracer_events(tool);
    m.command = usage_tracer_command(settings, tool, hook_folder);
    m.timeout = 2;
    m.targets = std::vector<ToolId>{tool};
    return m;
}

bool usage_tracer_enabled(const Settings& settings, ToolId tool) {
    if (!settings.usage_tracing.enabled || !settings.tools.get(tool).enabled) return false;
    if (tool == ToolId::Kiro || tool == ToolId::Grok) return true;
    const auto& listed = settings.usage_tracing.capture_tools;
    return std::find(listed.begin(), listed.end(), tool) != listed.end();
}

bool item_enabled_for_tool(const Settings& settings, const CapabilityItem& item, ToolId tool) {
    // The source id is compared as well as the item id, so an item from another source that
    // happens to carry the same id does not pass as the tracer.
    return item.source_id == hook_sync::builtin_source_id && item.id == usage_tracer_item_id(tool) &&
           usage_tracer_enabled(settings, tool);
}

void append_items(std::vector<CapabilityItem>& items, const Settings& settings) {
    for (ToolId tool : tracer_tools) {
        if (!present(settings, tool)) continue;
        std::string id = usage_tracer_item_id(tool);
        // An item already under this id stays as it is, so a second call adds nothing.
        bool taken = std::any_of(items.begin(), items.end(), [&](const CapabilityItem& i) { return i.id == id; });
        if (!taken) items.push_back(usage_tracer_item(tool, usage_tracer_hook_dir(tool)));
    }
}

void insert_manifests(hook_sync::ManifestMap& manifests, const Settings& settings) {
    // Overwriting lets a changed collector port reach the command on the next call. Manifests of
    // tools that are no longer present are not erased here.
    for (ToolId tool : tracer_tools)
        if (present(settings, tool))
            manifests.insert_or_assign(usage_tracer_item_id(tool),
                                       usage_tracer_manifest(settings, tool, usage_tracer_hook_dir(tool)));
}

}  // namespace velmont_core::internal_hooks
