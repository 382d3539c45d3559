// The install window's commands: the four openers and the context they
// leave, the install and update of a skill through the skills command line
// (into a remembered project, or into a library source by way of a private
// temporary folder), and the cancel.
//
// Every input check comes before anything is started or sent; once the run
// has started, what goes wrong is reported on the channel and the stream
// ends with its done event.

#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.hpp"
#include "commands/commands.hpp"
#include "install/install_window.hpp"
#include "install/installer.hpp"
#include "library/source_skill_lock.hpp"
#include "library/workspace_target_store.hpp"
#include "settings/settings.hpp"
#include "skills/skill_source.hpp"
#include "watcher/watcher.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;
namespace skill_source = core::skill_source;
using install_window::InstallContext;
using install_window::InstallScope;
using install_window::UpdateTarget;

// The scope decides which optional fields count. A workspace install needs workspace_id and passes
// slug and tool_ids on to the command line; a library install needs source_id and slug, takes a
// missing dest_subpath as empty and does not look at tool_ids.
struct InstallSkillInput {
    std::string provider;
    std::string install_ref;
    InstallScope scope = InstallScope::Workspace;
    std::optional<std::string> workspace_id;
    std::optional<std::string> source_id;
    std::optional<std::string> dest_subpath;
    std::optional<std::string> slug;
    std::vector<core::ToolId> tool_ids;
};

// For a workspace update only workspace_id and name matter besides the provider. A library update
// needs source_id and install_ref as well, and uses name as the slug when none is given.
struct UpdateSkillInput {
    std::string provider;
    InstallScope scope = InstallScope::Workspace;
    std::optional<std::string> workspace_id;
    std::string name;
    std::optional<std::string> source_id;
    std::optional<std::string> install_ref;
    std::optional<std::string> slug;
    std::optional<std::string> dest_subpath;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
// Only provider and installRef are demanded here. Rules that depend on the scope, such as a
// library install needing a source, are left to the handler, which answers them with its own error
// codes.
template <>
struct Codec<velmont_deck::commands::InstallSkillInput> {
    static Status read(const Value& v, velmont_deck::commands::InstallSkillInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct InstallSkillInput")
            .required("provider", out.provider)
            .required("installRef", out.install_ref)
            .defaulted("scope", out.scope)
            .defaulted("workspaceId", out.workspace_id)
            .defaulted("sourceId", out.source_id)
            .defaulted("destSubpath", out.dest_subpath)
            .defaulted("slug", out.slug)
            .defaulted("toolIds", out.tool_ids)
            .finish();
    }
};
// Keep the reads in the order of the struct's members: a record may also arrive as an array of its
// fields, where position alone tells scope from name.
template <>
struct Codec<velmont_deck::commands::UpdateSkillInput> {
    static Status read(const Value& v, velmont_deck::commands::UpdateSkillInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct UpdateSkillInput")
            .required("provider", out.provider)
            .defaulted("scope", out.scope)
            .defaulted("workspaceId", out.workspace_id)
            .required("name", out.name)
            .defaulted("sourceId", out.source_id)
            .defaulted("installRef", out.install_ref)
            .defaulted("slug", out.slug)
            .defaulted("destSubpath", out.dest_subpath)
            .finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

using install_window::RunOutcome;

// What a library install hands from the run to its finish.
struct LibraryInstall {
    core::SourceConfig source;
    std::string dest_subpath;
    std::string slug;
    std::string install_ref;
    // Owns the temporary folder, so the files of the run last as long as this record does.
    core::temp_dir::TempDir staging;
};

IpcError unknown_provider() { return IpcError("unknown_provider", "Unknown skill source provider"); }
IpcError invalid_ref(const std::string& ref) { return IpcError::from(core::CoreError::invalid_skill_ref(ref)); }
IpcError not_a_directory(const std::filesystem::path& p) {
    return IpcError::from(core::CoreError::not_a_directory(p));
}

// A send that fails is ignored, so the copy into a source and the lock write still go on when
// nobody listens any more.
void send(const Channel& channel, const skill_source::SkillInstallEvent& event) {
    (void)channel.send(core::json::to_value(event));
}

// Reads the store afresh on every call, so a target removed while a window was open is reported as
// gone instead of being used from an old copy.
IpcResult<core::WorkspaceTarget> find_workspace_target(const std::string& id) {
    auto state = core::WorkspaceTargetStore().read();
    if (!state) return std::unexpected(IpcError::from(state.error()));
    for (const core::WorkspaceTarget& t : state->workspace_targets)
        if (t.id == id) return t;
    return std::unexpected(IpcError("workspace_not_found", "Workspace target no longer exists"));
}

// --- the openers ---------------------------------------------------------------------------

IpcResult<void> open_with(const dispatch::Call& call, InstallContext context) {
    AppContext& app = call.app();
    // Has to be asked before the build: afterwards the window exists either way, and a reused one
    // could not be told from a new one.
    bool existed = app.platform().window_exists(install_window::label);
    // Set before the window is built, because a new page may ask for the context as soon as it
    // starts.
    app.install_context().set(std::move(context));
    if (auto built = install_window::build_install_window(app.platform()); !built)
        return std::unexpected(IpcError("window_build_failed", built.error()));
    install_window::show_install_window(app.platform());
    // A window built just now reads the context when its page starts.
    if (existed) (void)app.emit("install-context-changed");
    return {};
}

// Only the id and label go into the context. The target's folder is looked up and checked again
// when a run is requested, as it may have changed by then.
IpcResult<void> cmd_open_install_window(const dispatch::Call& call, std::string workspace_id) {
    auto target = find_workspace_target(workspace_id);
    if (!target) return std::unexpected(std::move(target.error()));
    return open_with(call, InstallContext{target->id, target->label, std::nullopt});
}

IpcResult<void> cmd_open_update_window(const dispatch::Call& call, std::string workspace_id, std::string provider,
                                       std::string install_ref, std::string name) {
    auto target = find_workspace_target(workspace_id);
    if (!target) return std::unexpected(std::move(target.error()));
    // The initializers are positional: the first two empty values stand where the library opener
    // puts the source id and the destination subpath.
    UpdateTarget update{std::move(provider), std::move(install_ref), std::move(name), InstallScope::Workspace,
                        std::nullopt, std::nullopt, std::nullopt};
    return open_with(call, InstallContext{target->id, target->label, std::move(update)});
}

// A default context names neither a workspace nor an update target, which tells a new library
// install apart from what the other three openers leave.
IpcResult<void> cmd_open_library_install_window(const dispatch::Call& call) { return open_with(call, InstallContext{}); }

// The source id is passed along without being resolved, unlike the workspace id in the workspace
// openers. A source that no longer exists is noticed by resolve_source when the update is
// requested.
IpcResult<void> cmd_open_library_update_window(const dispatch::Call& call, std::string provider,
                                               std::string install_ref, std::string name, std::string source_id,
                                               std::string dest_subpath) {
    UpdateTarget update{std::move(provider), std::move(install_ref), std::move(name), InstallScope::Library,
                        std::move(source_id), std::move(dest_subpath), std::nullopt};
    return open_with(call, InstallContext{std::nullopt, std::nullopt, std::move(update)});
}

// The context stays: the window reads it again on every change notice.
IpcResult<InstallContext> cmd_take_install_context(const dispatch::Call& call) {
    auto context = call.app().install_context().get();
    if (!context) return std::unexpected(IpcError("no_install_context", "No install context set"));
    return std::move(*context);
}

// --- install and update --------------------------------------------------------------------

IpcResult<core::WorkspaceTarget> resolve_workspace_target(const std::optional<std::string>& workspace_id) {
    // A missing id and an id that is no longer stored share one error code and differ only in the
    // message.
    if (!workspace_id) return std::unexpected(IpcError("workspace_not_found", "No workspace selected"));
    auto target = find_workspace_target(*workspace_id);
    if (!target) return target;
    // The folder becomes the child's working directory, so it must exist before the run. The
    // error_code overload does not throw: a path that cannot be examined gives false and is
    // reported as not a directory.
    std::error_code ec;
    if (!std::filesystem::is_directory(target->dir, ec)) return std::unexpected(not_a_directory(target->dir));
    return target;
}

// The library counterpart of resolve_workspace_target. Sources come from the settings, loaded anew
// for each call, and the first one with the given id is used; if its folder is missing the search
// ends with that error.
IpcResult<core::SourceConfig> resolve_source(const std::optional<std::string>& source_id) {
    if (!source_id) return std::unexpected(IpcError("source_not_found", "No source selected"));
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    for (core::SourceConfig& source : settings->resolve_sources()) {
        if (source.id != *source_id) continue;
        std::error_code ec;
        if (!std::filesystem::is_directory(source.path, ec)) return std::unexpected(not_a_directory(source.path));
        return std::move(source);
    }
    return std::unexpected(IpcError("source_not_found", "Source no longer exists"));
}

// Copies the skill the run installed into the source and records it in the
// source's lock. An existing skill of the same name is replaced whole, and
// never lost on the way, when the lock shows it was installed; a folder of
// that name the lock does not list is the user's and is left alone.
bool finish_library(AppContext& app, LibraryInstall record, const RunOutcome& outcome, const Channel& channel) {
    // A failed or cancelled run leaves the source and its lock untouched.
    if (!outcome.ok || outcome.cancelled) return false;
    // Reports a failure as a stderr line and yields false, so each check below can return it
    // directly. The caller then sends the done event, which therefore follows the explanation.
    auto stderr_line = [&](std::string text) {
        send(channel, skill_source::SkillInstallEvent::line("stderr", std::move(text)));
        return false;
    };
    auto found = skill_source::locate_installed_skill(record.staging.path(), record.slug);
    if (!found) return stderr_line("Could not locate the installed skill folder after install.");
    namespace lock = core::source_skill_lock;
    // Read before anything is copied, because the lock decides whether an existing folder may be
    // replaced. If it cannot be read, the install stops here.
    auto skills_lock = lock::read_source_lock(record.source.path);
    if (!skills_lock) return stderr_line(skills_lock.error().message());
    auto dest = lock::skill_destination(record.source.path, record.dest_subpath, record.slug);
    if (!dest) return stderr_line(dest.error().message());
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link under that name counts as taken
    // too. If nothing is there, the install goes on whatever the lock says; if something is there
    // and the lock lists it, it is replaced; if the lock does not list it, the install is refused.
    if (std::filesystem::exists(std::filesystem::symlink_status(*dest, ec)) &&
        !lock::locks_folder(*skills_lock, record.source.path, record.slug, *dest))
        return stderr_line("Refusing to replace " + dest->string() +
                           ": it was not installed by Velmont Deck. Move it away to install this skill.");
    // The files come before the lock entry, since the entry needs the path and hash that this step
    // returns.
    auto normalized = lock::normalize_into_source_root(*found, record.source.path, record.dest_subpath, record.slug);
    if (!normalized) return stderr_line(normalized.error().message());
    // Changes only the lock held in memory; the file follows with write_source_lock.
    lock::upsert_entry(*skills_lock, record.slug,
                       lock::SourceLockEntry{record.install_ref, "github", normalized->skill_path,
                                             normalized->computed_hash});
    // The change is announced only after the lock is written, so a listener that reloads on the
    // event finds both the folder and its entry.
    if (auto written = lock::write_source_lock(record.source.path, *skills_lock); !written)
        return stderr_line(written.error().message());
    (void)app.emit("sources-changed");
    return true;
}

// Runs the command line in the workspace target's folder.
IpcResult<void> run_in_workspace(const dispatch::Call& call, const core::WorkspaceTarget& target,
                                 const std::vector<std::string>& args, core::child_process::Command command,
                                 const Channel& channel) {
    AppContext& app = call.app();
    // `args` serves only the echoed line; the process is started from `command`. Callers must
    // build both from the same inputs, or the window shows a command other than the one that runs.
    install_window::echo_command(channel, "npx", args);
    command.current_dir(target.dir);
    auto outcome = install_window::run_skill_stream(std::move(command), app.install_state(), channel);
    // Without an outcome the call itself is rejected and no done event is sent from here. A
    // command that ran and failed is different: it arrives as an outcome with ok false and gets
    // its done event below.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Only a run that succeeded and was not cancelled restarts the watcher and announces the
    // change. Both happen before the done event, so they have been set off by the time the window
    // hears that the run is over.
    if (outcome->ok && !outcome->cancelled) {
        app.watcher().restart_if_running(app.platform());
        (void)app.emit("workspace-changed");
    }
    send(channel, skill_source::SkillInstallEvent::done(outcome->ok, outcome->cancelled));
    return {};
}

// Installs into a fresh temporary folder, then moves the skill into the
// source; the folder goes when the command ends.
IpcResult<void> run_for_library(const dispatch::Call& call, core::SourceConfig source, std::string dest_subpath,
                                std::string install_ref, std::string slug, const Channel& channel) {
    AppContext& app = call.app();
    // If the folder cannot be created, the call is rejected before anything is echoed or started.
    auto staging = core::temp_dir::TempDir::create("velmont-deck-skill-");
    if (!staging) return std::unexpected(IpcError("staging_failed", staging.error().message()));
    // install_ref and slug are used again for the command below, so they may be moved into the
    // record only after the run.
    std::vector<std::string> args = skill_source::skills_library_npx_args(install_ref, slug);
    install_window::echo_command(channel, "npx", args);
    core::child_process::Command command = skill_source::skills_library_install_command(install_ref, slug);
    // Running inside the temporary folder keeps the command's files away from the source, where
    // only finish_library puts the skill.
    command.current_dir(staging->path());
    auto outcome = install_window::run_skill_stream(std::move(command), app.install_state(), channel);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // The record takes over the temporary folder, which must outlive the copy in finish_library.
    // On the error return above, the local `staging` still owns it and cleans up.
    LibraryInstall record{std::move(source), std::move(dest_subpath), std::move(slug), std::move(install_ref),
                          std::move(*staging)};
    // `ok` can be false although the command succeeded. For example, when the run ends with ok
    // true but the destination holds a folder the lock does not list, finish_library returns false
    // and the window receives done(false, false) after the stderr line.
    bool ok = finish_library(app, std::move(record), *outcome, channel);
    send(channel, skill_source::SkillInstallEvent::done(ok, outcome->cancelled));
    return {};
}

// Checks what both scopes share, then branches. The provider only has to be known; it is not
// passed on to the run. Each rejection here comes before the first event on the channel, so the
// caller sees a failed call and not a stream that ends badly.
IpcResult<void> cmd_install_skill_stream(const dispatch::Call& call, InstallSkillInput input, Channel on_event) {
    if (!skill_source::provider_for(input.provider)) return std::unexpected(unknown_provider());
    if (!skill_source::validate_install_ref(input.install_ref)) return std::unexpected(invalid_ref(input.install_ref));
    // A missing slug is accepted at this point, because a workspace install may go without one;
    // the library branch asks for it further down.
    if (input.slug && !skill_source::validate_skill_slug(*input.slug))
        return std::unexpected(IpcError("invalid_skill_slug", "Unsafe skill slug"));

    if (input.scope == InstallScope::Workspace) {
        auto target = resolve_workspace_target(input.workspace_id);
        if (!target) return std::unexpected(std::move(target.error()));
        return run_in_workspace(call, *target, skill_source::skills_npx_args(input.install_ref, input.slug, input.tool_ids),
                                skill_source::skills_install_command(input.install_ref, input.slug, input.tool_ids),
                                on_event);
    }
    // A missing subpath becomes the empty string and passes through the same validation as a given
    // one. This check of the text comes before the settings are loaded and the disk is touched.
    std::string dest = input.dest_subpath.value_or("");
    if (!core::source_skill_lock::validate_dest_subpath(dest))
        return std::unexpected(IpcError("invalid_dest_subpath", "Unsafe destination path"));
    auto source = resolve_source(input.source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // A library install copies one folder, located and recorded by its slug, so it cannot do
    // without one. The check also has to precede the dereference of input.slug in the call below.
    if (!input.slug) return std::unexpected(IpcError("invalid_skill_slug", "Library install requires a skill"));
    return run_for_library(call, std::move(*source), std::move(dest), std::move(input.install_ref),
                           std::move(*input.slug), on_event);
}

// A library update installs the skill again from where it came from.
IpcResult<void> cmd_update_skill_stream(const dispatch::Call& call, UpdateSkillInput input, Channel on_event) {
    if (!skill_source::provider_for(input.provider)) return std::unexpected(unknown_provider());
    // Needed for both scopes: a workspace update puts the name on the command line, and a library
    // update may use it as the slug.
    if (!skill_source::validate_skill_slug(input.name))
        return std::unexpected(IpcError("invalid_skill_slug", "Unsafe skill name"));

    // The workspace branch ignores install_ref, slug and dest_subpath even when they are sent, and
    // so does not validate them.
    if (input.scope == InstallScope::Workspace) {
        auto target = resolve_workspace_target(input.workspace_id);
        if (!target) return std::unexpected(std::move(target.error()));
        return run_in_workspace(call, *target, skill_source::skills_update_npx_args(input.name),
                                skill_source::skills_update_command(input.name), on_event);
    }
    auto source = resolve_source(input.source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // The ref must come from the caller, since the source's lock is not consulted for it. With it
    // the update takes the same path as an install, including the rule that only a folder listed
    // in the lock is replaced.
    if (!input.install_ref)
        return std::unexpected(IpcError("invalid_skill_ref", "Missing install ref for library update"));
    if (!skill_source::validate_install_ref(*input.install_ref)) return std::unexpected(invalid_ref(*input.install_ref));
    // With name "pdf-tools" and no slug, the folder searched for and replaced is "pdf-tools"; with
    // slug "pdf" it is "pdf", and the name plays no further part. The result is validated again
    // because a given slug has not been checked yet.
    std::string slug = input.slug.value_or(input.name);
    if (!skill_source::validate_skill_slug(slug))
        return std::unexpected(IpcError("invalid_skill_slug", "Unsafe skill slug"));
    std::string dest = input.dest_subpath.value_or("");
    if (!core::source_skill_lock::validate_dest_subpath(dest))
        return std::unexpected(IpcError("invalid_dest_subpath", "Unsafe destination path"));
    return run_for_library(call, std::move(*source), std::move(dest), std::move(*input.install_ref), std::move(slug),
                           on_event);
}

// Works on the same install state that run_skill_stream was given, which is how it reaches a run
// started by another call. It reports nothing about the run itself: the cancelled flag reaches the
// window in the done event of the stream command.
IpcResult<void> cmd_cancel_install(const dispatch::Call& call) {
    install_window::kill_active(call.app().install_state());
    return {};
}

}  // namespace

void register_install_commands(dispatch::CommandTable& table) {
    // Keys are matched to the handler's parameters by position. The compiler checks only their
    // number, so swapping two keys of string parameters would build and hand over the wrong
    // values.
    table.add("cmd_open_install_window", cmd_open_install_window, "workspaceId");
    table.add("cmd_open_update_window", cmd_open_update_window, "workspaceId", "provider", "installRef", "name");
    table.add("cmd_open_library_install_window", cmd_open_library_install_window);
    table.add("cmd_open_library_update_window", cmd_open_library_update_window, "provider", "installRef", "name",
              "sourceId", "destSubpath");
    table.add("cmd_take_install_context", cmd_take_install_context);
    // The two stream commands wait for a child process during the whole run and belong on the
    // blocking pool. The cancel stays on the handler pool, so it does not have to queue behind the
    // runs it is meant to stop.
    table.add_blocking("cmd_install_skill_stream", cmd_install_skill_stream, "input", "onEvent");
    table.add_blocking("cmd_update_skill_stream", cmd_update_skill_stream, "input", "onEvent");
    table.add("cmd_cancel_install", cmd_cancel_install);
}

}  // namespace velmont_deck::commands
