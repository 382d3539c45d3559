#pragma once
// The tracer script and the built-in tracer hooks in the tools: the script
// forwards each hook payload to the local collector and, when the collector
// cannot take it, leaves it in the spool folder; the hooks run it on the
// tools' prompt and tool-use events.
//
// The collector token is in neither the hook command nor the script's
// arguments (the tools keep their hook configurations in the clear and show
// commands in process lists): the sync writes the header line to a file
// private to the user, which the script hands to curl with "-H @file", and
// the script makes everything it spools private. The script names each post
// before it sends it and spools it under that name (post_receipts.hpp).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "library/hook_manifest.hpp"
#include "model/ids.hpp"
#include "settings/settings.hpp"

namespace velmont_core::tracer_hooks {

namespace fs = std::filesystem;

// ~/.velmont-deck/hooks/usage-tracer.sh
fs::path script_path();
// ~/.velmont-deck/collector-token: "x-velmont-deck-token: <token>", 0600.
// Outside the usage folder, so that a user who deletes that folder to clear
// the statistics leaves the hooks able to post.
fs::path token_header_path();
// ~/.velmont-deck/usage/spool
fs::path spool_dir();

// The script's fixed text.
std::string_view script_text();

// The manifest as its hook.json holds it: keys sorted, the effective
// targets, no loop limit.
json::Value manifest_document(const HookManifest& manifest);

// Writes the script (0755), the token header and the five manifests, and
// puts the tracer hook into (or takes it out of) each tracer tool's hook
// configuration, as the settings say. A tool that fails keeps the others
// from nothing: each failure's text, joined by "; ", once all are done.
std::expected<void, std::string> sync_tracer_hooks(const Settings& settings);

// The tracer tools whose hook is on, in their fixed order.
std::vector<ToolId> synced_tracer_tools(const Settings& settings);

// The token header file when it is missing: the one an earlier version
// kept in the usage folder moved over (a running setup keeps its token),
// else written with `token`. Its failure's text.
std::expected<void, std::string> ensure_token_header(std::string_view token);

// Whether the tool's hook configuration carries the tracer hook's marker.
bool tracer_hook_installed(const Settings& settings, ToolId tool);
// Missing, unreadable or not JSON: false.
bool file_contains_hook_marker(const fs::path& file, std::string_view hook_id);
// Anywhere in the document.
bool contains_hook_marker(const json::Value& value, std::string_view hook_id);

}  // namespace velmont_core::tracer_hooks
