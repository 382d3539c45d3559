// The library sources as the UI edits them, the text of one capability
// file, and the starter layout.

#include <system_error>

#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "commands/workspace_commands.hpp"
#include "library/open_targets.hpp"
#include "library/scaffold.hpp"
#include "runtime/settings_lock.hpp"
#include "settings/settings.hpp"
#include "usage_collector/collector_state.hpp"
#include "watcher/watcher.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;
namespace fs = std::filesystem;

struct AddSourceInput {
    std::string path;
    std::string label;
};
struct RemoveSourceInput {
    std::string id;
};
struct ReadBodyInput {
    std::string path;
};
struct ScaffoldDemoInput {
    core::scaffold::ScaffoldMode mode = core::scaffold::ScaffoldMode::Merge;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::AddSourceInput> {
    static Status read(const Value& v, velmont_deck::commands::AddSourceInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct AddSourceInput").required("path", out.path).required("label", out.label).finish();
    }
};
template <>
struct Codec<velmont_deck::commands::RemoveSourceInput> {
    static Status read(const Value& v, velmont_deck::commands::RemoveSourceInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct RemoveSourceInput").required("id", out.id).finish();
    }
};
template <>
struct Codec<velmont_deck::commands::ReadBodyInput> {
    static Status read(const Value& v, velmont_deck::commands::ReadBodyInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct ReadBodyInput").required("path", out.path).finish();
    }
};
template <>
struct Codec<velmont_deck::commands::ScaffoldDemoInput> {
    static Status read(const Value& v, velmont_deck::commands::ScaffoldDemoInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct ScaffoldDemoInput").required("mode", out.mode).finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// The new source goes last, so it has the lowest priority. Nothing is
// compared with the sources already there.
IpcResult<core::Settings> cmd_add_source(const dispatch::Call& call, AddSourceInput input) {
    fs::path path = core::paths::expand_tilde(input.path);
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return std::unexpected(IpcError("source_path_invalid", "Source path is not a directory: " + core::paths::display(path)));
    auto guard = settings_lock::hold();
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    settings->sources.push_back(core::SourceConfig{"", input.label, path});
    if (auto saved = settings->save(); !saved) return std::unexpected(IpcError::from(saved.error()));
    call.app().usage_collector().settings_saved(*settings);
    guard.unlock();
    call.app().watcher().restart_if_running(call.app().platform());
    return std::move(*settings);
}

// By resolved id, which is derived from the label; an unknown id (or the
// default source's while none is stored) removes nothing, and the file is
// saved all the same.
IpcResult<core::Settings> cmd_remove_source(const dispatch::Call& call, RemoveSourceInput input) {
    auto guard = settings_lock::hold();
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    std::vector<core::SourceConfig> resolved = settings->resolve_sources();
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (resolved[i].id != input.id) continue;
        if (i < settings->sources.size()) settings->sources.erase(settings->sources.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (auto saved = settings->save(); !saved) return std::unexpected(IpcError::from(saved.error()));
    call.app().usage_collector().settings_saved(*settings);
    guard.unlock();
    call.app().watcher().restart_if_running(call.app().platform());
    return std::move(*settings);
}

IpcResult<std::vector<core::SourceConfig>> cmd_resolve_sources(const dispatch::Call&) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    return settings->resolve_sources();
}

// Only files inside the folders the program manages; the file read is the
// canonical path that passed the check.
IpcResult<std::string> cmd_read_capability_body(const dispatch::Call&, ReadBodyInput input) {
    fs::path path = core::paths::expand_tilde(input.path);
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    auto checked = core::open_targets::openable_path(path, *settings, workspace_dirs());
    if (!checked)
        return std::unexpected(
            IpcError("path_not_openable", "Refusing to read a path outside known roots: " + core::paths::display(path)));
    auto text = core::file_io::read_text(*checked);
    if (!text) return std::unexpected(IpcError("read_failed", text.error().message()));
    return std::move(*text);
}

// Into the first source, which is the shared root while none is configured.
// The rebuilt watcher counts the starter items as known, so its next round
// does not switch them on by their folders.
IpcResult<core::scaffold::ScaffoldResult> cmd_scaffold_demo(const dispatch::Call& call, ScaffoldDemoInput input) {
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    auto written = core::scaffold::scaffold_demo(settings->resolve_sources().front().path, input.mode);
    if (written) call.app().watcher().restart_if_running(call.app().platform());
    return from_core(std::move(written));
}

}  // namespace

void register_source_commands(dispatch::CommandTable& table) {
    table.add("cmd_add_source", cmd_add_source, "input");
    table.add("cmd_remove_source", cmd_remove_source, "input");
    table.add("cmd_resolve_sources", cmd_resolve_sources);
    table.add("cmd_read_capability_body", cmd_read_capability_body, "input");
    table.add("cmd_scaffold_demo", cmd_scaffold_demo, "input");
}

}  // namespace velmont_deck::commands
