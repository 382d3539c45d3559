/*
 * Installs a shell script that passes hook payloads to a local collector, and registers it as a
 * hook with each tracer tool. A sync writes the script and the token header first, then for each
 * tool a manifest and the tool's own hook configuration. The script takes its token from the
 * header file when it runs, so the file's form and place tie both sides together. Whether a hook
 * is installed is judged from the tool's configuration, by searching it for a marker with the
 * hook's id.
 */
#include "usage/tracer_hooks.hpp"

#include <sys/stat.h>

#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "hooks/grok_hook_sync.hpp"
#include "hooks/hook_sync.hpp"
#include "hooks/internal_hooks.hpp"
#include "hooks/kiro_hook_sync.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "settings/adapter_registry.hpp"

namespace velmont_core::tracer_hooks {

namespace {

constexpr std::string_view script = R"sh(#!/bin/sh
umask 077
url="$1"
source_tool="$2"
token_header="${HOME}/.velmont-deck/collector-token"
payload=$(cat)
id="${source_tool}-$(date +%s)-$$"
if printf '%s' "$payload" | /usr/bin/curl -fsS --max-time 1.0 \
  -H "content-type: application/json" \
  -H "@${token_header}" \
  -H "x-velmont-deck-source-tool: ${source_tool}" \
  -H "x-velmont-deck-post: ${id}" \
  --data-binary @- "${url}" >/dev/null 2>&1; then
  exit 0
fi
spool_dir="${HOME}/.velmont-deck/usage/spool"
mkdir -p "${spool_dir}" 2>/dev/null || exit 0
token=""
{ read -r _ token; } 2>/dev/null < "${token_header}"
printf '%s\n%s\n' "$token" "$source_tool" > "${spool_dir}/${id}.meta" 2>/dev/null || exit 0
printf '%s' "$payload" > "${spool_dir}/${id}.body" 2>/dev/null || rm -f "${spool_dir}/${id}.meta"
exit 0
)sh";

std::expected<void, std::string> written(const CoreResult<file_io::WriteOutcome>& r) {
    if (!r) return std::unexpected(r.error().message());
    return {};
}

// The other place where a token header may stand: a fresh write removes it, and
// ensure_token_header moves it.
fs::path earlier_token_header_path() { return paths::state_dir() / "usage" / "collector-token"; }

std::expected<void, std::string> write_token_header(std::string_view token) {
    // The file holds a complete header line because curl sends it as it stands. The script's
    // `read` splits it at the space, so "x-velmont-deck-token: abc" yields "abc" for the spool;
    // the space and the final newline both matter.
    const std::string header = "x-velmont-deck-token: " + std::string(token) + "\n";
    if (auto st = written(file_io::write_state_file(token_header_path(), header)); !st) return st;
    std::error_code ec;
    // Removed only after the new file is written, and a failure here is ignored.
    fs::remove(earlier_token_header_path(), ec);
    return {};
}

std::expected<void, std::string> make_folder(const fs::path& dir) {
    std::error_code ec;
    // A folder that is already there is no error.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(CoreError::io(ec).message());
    return {};
}

}  // namespace

fs::path script_path() { return internal_hooks::usage_tracer_root() / "usage-tracer.sh"; }

// The script spells out this path and the spool folder itself, so a change here needs the same
// change there.
fs::path token_header_path() { return paths::state_dir() / "collector-token"; }

fs::path spool_dir() { return paths::state_dir() / "usage" / "spool"; }

std::string_view script_text() { return script; }

json::Value manifest_document(const HookManifest& m) {
    json::Value events = json::Value::array();
    for (const HookEventSpec& e : m.events) {
        json::Value o = json::Value::object();
        o.push("matcher", json::to_value(e.matcher));
        o.push("name", json::to_value(e.name));
        events.push_back(std::move(o));
    }
    json::Value doc = json::Value::object();
    doc.push("$schema", "velmont-deck.hook.v1");
    doc.push("command", m.command);
    doc.push("description", json::to_value(m.description));
    doc.push("events", std::move(events));
    doc.push("id", m.id);
    doc.push("name", json::to_value(m.name));
    // Writes the effective targets, which the manifest works out, not a stored field.
    doc.push("targets", json::to_value(m.effective_targets()));
    doc.push("timeout", json::to_value(m.timeout));
    return doc;
}

// Script and token header must be in place before a hook can use them, so a failure in either ends
// the sync before any tool is touched.
std::expected<void, std::string> sync_tracer_hooks(const Settings& settings) {
    const fs::path script_file = script_path();
    if (auto made = make_folder(script_file.parent_path()); !made) return made;
    file_io::WriteOptions executable;
    executable.new_file_mode = 0755;
    if (auto st = written(file_io::write_atomic(script_file, script, executable)); !st) return st;
    // Sets the mode explicitly, so the script is executable whatever the umask or the mode of a
    // file already there.
    if (::chmod(script_file.c_str(), 0755) != 0) return std::unexpected(CoreError::io_errno(errno).message());
    if (auto st = write_token_header(settings.usage_tracing.collector_token); !st) return st;

    // A tool whose file cannot be written keeps no other tool's hook in, nor
    // out: each is synced, and what failed is told at the end.
    std::string failed;
    auto sync_tool = [&](ToolId tool) -> std::expected<void, std::string> {
        // A tool that is switched off goes through the same steps; its manifest is still written,
        // and the writer is told with `on` false.
        const bool on = internal_hooks::usage_tracer_enabled(settings, tool);
        const fs::path dir = internal_hooks::usage_tracer_hook_dir(tool);
        if (auto made = make_folder(dir); !made) return made;
        const HookManifest manifest = internal_hooks::usage_tracer_manifest(settings, tool, dir);
        auto text = json::write_sorted(manifest_document(manifest), json::Style::Pretty);
        if (!text) return std::unexpected(text.error().message);
        if (auto st = written(file_io::write_state_file(dir / "hook.json", *text + "\n")); !st) return st;

        const CapabilityItem item = internal_hooks::usage_tracer_item(tool, dir);
        const ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
        // Grok and Kiro have writers of their own; the other tools share the JSON one.
        hook_sync::WriterResult projected =
            tool == ToolId::Grok   ? grok_hook_sync::sync_single_grok_hook(adapter, item, manifest, on)
            : tool == ToolId::Kiro ? kiro_hook_sync::sync_single_kiro_hook(adapter, item, manifest, on)
                                   : hook_sync::sync_single_json_hook(adapter, item, manifest, on);
        if (!projected) {
            // Several tools may fail: each says which file.
            const HookSyncError& e = projected.error();
            const std::string where = paths::display(e.path);
            // The path is put in front only when the message does not name it already: "cannot
            // write" becomes "<path>: cannot write".
            if (e.path.empty() || e.message.find(where) != std::string::npos) return std::unexpected(e.message);
            return std::unexpected(where + ": " + e.message);
        }
        return {};
    };
    // Failures of two tools come out as one text, joined by "; ".
    for (ToolId tool : internal_hooks::tracer_tools)
        if (auto synced = sync_tool(tool); !synced) failed += (failed.empty() ? "" : "; ") + synced.error();
    if (!failed.empty()) return std::unexpected(failed);
    return {};
}

// An existing file is kept without comparing its token with `token`; sync_tracer_hooks is what
// replaces it.
std::expected<void, std::string> ensure_token_header(std::string_view token) {
    const fs::path file = token_header_path();
    std::error_code ec;
    // This check follows links, so a link to a missing target gets past it and needs the separate
    // test below.
    if (fs::exists(file, ec)) return {};
    // Only where nothing stands, not even a link that leads nowhere: the
    // writer writes through a link or says why it cannot.
    if (!fs::is_symlink(file, ec)) {
        fs::rename(earlier_token_header_path(), file, ec);
        // A secret: private whatever mode it had where it was.
        if (!ec && ::chmod(file.c_str(), 0600) == 0) return {};
    }
    // Reached when the path is a dangling link, when there was nothing to move, or when the moved
    // file could not be made private.
    return write_token_header(token);
}

std::vector<ToolId> synced_tracer_tools(const Settings& settings) {
    std::vector<ToolId> tools;
    for (ToolId tool : internal_hooks::tracer_tools)
        if (internal_hooks::usage_tracer_enabled(settings, tool)) tools.push_back(tool);
    return tools;
}

bool tracer_hook_installed(const Settings& settings, ToolId tool) {
    const ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    const std::string id = internal_hooks::usage_tracer_hook_id(tool);
    // A tool with a hooks folder has one file per hook, named after the id; otherwise the marker
    // is sought in the shared hooks file. With neither, the hook counts as not installed.
    if (adapter.hooks_dir) return file_contains_hook_marker(*adapter.hooks_dir / (id + ".json"), id);
    if (adapter.hooks_file) return file_contains_hook_marker(*adapter.hooks_file, id);
    return false;
}

// A file that cannot be read or parsed gives the same answer as one without the marker.
bool file_contains_hook_marker(const fs::path& file, std::string_view hook_id) {
    auto text = file_io::read_text(file);
    if (!text) return false;
    auto doc = json::parse(*text);
    return doc && contains_hook_marker(*doc, hook_id);
}

// Searches depth first, so the marker may sit at any level: in
// {"hooks":[{"_velmontDeck":{"hookId":"a"}}]} the id "a" is found through the object, the array
// and its element. A marker with another id does not end the search.
bool contains_hook_marker(const json::Value& value, std::string_view hook_id) {
    if (value.is_object()) {
        if (const json::Value* marker = value.find("_velmontDeck"); marker && marker->is_object())
            if (const json::Value* id = marker->find("hookId"); id && id->is_string() && id->as_string() == hook_id)
                return true;
        for (const json::Member& m : value.as_object())
            if (contains_hook_marker(m.value, hook_id)) return true;
        return false;
    }
    if (value.is_array())
        for (const json::Value& v : value.as_array())
            if (contains_hook_marker(v, hook_id)) return true;
    return false;
}

}  // namespace velmont_core::tracer_hooks
