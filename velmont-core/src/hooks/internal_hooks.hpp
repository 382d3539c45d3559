#pragma once
// The built-in usage-tracer hooks: one hook per traced tool, made up from
// the settings whenever it is needed, so that the ordinary hook machinery
// projects, inspects and removes it like a library hook. Nothing here
// touches a file.
//
// The collector token never goes into the command: the tools keep their
// hook configurations in the clear and show the command in process lists,
// so the tracer script reads the token from a private file instead.

#include <filesystem>
#include <string>
#include <vector>

#include "library/hook_manifest.hpp"
#include "model/capability.hpp"
#include "settings/settings.hpp"

namespace velmont_core::internal_hooks {

namespace fs = std::filesystem;

// codex, claude, cursor, kiro, grok
inline constexpr std::array<ToolId, 5> tracer_tools{ToolId::Codex, ToolId::Claude, ToolId::Cursor, ToolId::Kiro,
                                                    ToolId::Grok};
bool is_tracer_tool(ToolId tool);

// "velmont-deck-usage-tracer-{tool}"
std::string usage_tracer_hook_id(ToolId tool);
// "hook:" and the hook id
std::string usage_tracer_item_id(ToolId tool);
// ~/.velmont-deck/hooks
fs::path usage_tracer_root();
// The tracer root joined with the hook id.
fs::path usage_tracer_hook_dir(ToolId tool);

CapabilityItem usage_tracer_item(ToolId tool, const fs::path& hook_folder);
std::vector<HookEventSpec> usage_tracer_events(ToolId tool);
// /bin/sh '<script>' 'http://127.0.0.1:<port>/events' '<tool>', the script
// being "usage-tracer.sh" beside the hook folder.
std::string usage_tracer_command(const Settings& settings, ToolId tool, const fs::path& hook_folder);
HookManifest usage_tracer_manifest(const Settings& settings, ToolId tool, const fs::path& hook_folder);

// Whether the tool's tracer hook is to be written: tracing and the tool on,
// and the tool in captureTools (Kiro and Grok need not be listed).
bool usage_tracer_enabled(const Settings& settings, ToolId tool);

// True only for the built-in item of `tool` itself, when it is switched on.
bool item_enabled_for_tool(const Settings& settings, const CapabilityItem& item, ToolId tool);

// Appends the built-in items that exist (tracing on, tool on) and whose ids
// are not in `items` yet.
void append_items(std::vector<CapabilityItem>& items, const Settings& settings);

// Puts the built-in manifests under their item ids, replacing what is there.
void insert_manifests(hook_sync::ManifestMap& manifests, const Settings& settings);

}  // namespace velmont_core::internal_hooks
