// The settings commands of the shell. Both writers hold the settings lock
// from their load to their save, so a colour-scheme change is never undone
// by a save that started earlier (a save keeps the stored scheme).

#include "api/api_hooks.hpp"
#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/settings_lock.hpp"
#include "runtime/telemetry.hpp"
#include "settings/settings.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage_collector/collector_state.hpp"
#include "watcher/watcher.hpp"
#include "windows/appearance.hpp"

namespace velmont_deck::commands {

using velmont_core::Settings;
using velmont_core::settings::ColorScheme;

namespace {

// A missing file gives the defaults and writes nothing.
IpcResult<Settings> cmd_load_settings(const dispatch::Call&) {
    return from_core(Settings::load());
}

// The code of a hot-key registration failure, told by its text's beginning.
std::string shortcut_error_code(std::string_view text) {
    if (text.starts_with("Invalid shortcut:") || text.starts_with("Duplicate shortcut:")) return "invalid_shortcut";
    if (text.starts_with("Settings save failed:")) return "internal";
    return "shortcut_register_failed";
}

// The whole document as the UI edited it, every tool path absolute (or
// under "~/"). The new hot keys are registered and the file saved as one
// step: a failed save registers the previous hot keys again and leaves the
// file as it was.
IpcResult<void> cmd_save_settings(const dispatch::Call& call, Settings settings) {
    // A tool folder that is not absolute would be read from wherever the
    // program runs.
    if (auto relative = velmont_core::settings::first_relative_tool_path(settings.tools))
        return std::unexpected(IpcError("invalid_tool_path", relative->message()));
    auto lock = settings_lock::hold();
    auto stored = Settings::load();
    if (!stored) return std::unexpected(IpcError::from(stored.error()));
    // The UI has no field for the tools-catalog path, and the colour scheme
    // changes only through cmd_set_color_scheme.
    settings.cli_tools_path = stored->cli_tools_path;
    settings.color_scheme = stored->color_scheme;
    (void)settings.usage_tracing.ensure_token();

    AppContext& app = call.app();
    auto registered =
        palette::register_palette_shortcuts_and_persist(app.palette_services(), settings, [&]() -> palette::Outcome {
            if (auto saved = settings.save(); !saved) return std::unexpected(saved.error().message());
            return {};
        });
    if (!registered) return std::unexpected(IpcError(shortcut_error_code(registered.error()), registered.error()));

    app.telemetry().set_enabled(settings.telemetry.enabled);
    // No post goes by the catalogs of the settings replaced.
    app.usage_collector().settings_saved(settings);
    // The file is written; the collector's start and the rebuild (library
    // scans) need not keep other settings writers waiting. A save that came
    // later and has applied its own copy already wins.
    const uint64_t copy = settings_lock::number_copy(lock);
    lock.unlock();
    std::optional<IpcError> failed;
    // A hooks folder the settings no longer name keeps no hook of the
    // program's running there unseen.
    std::string left;
    for (const auto& e : velmont_core::api::leave_hook_folders(*stored, settings)) {
        const std::string where = velmont_core::paths::display(e.path);
        const bool named = e.message.find(where) != std::string::npos;
        left += (left.empty() ? "" : "; ") + (named ? "" : where + ": ") + e.message;
    }
    if (!left.empty())
        failed.emplace("hooks_left_in_old_folder",
                       "Saved, but hook files of Velmont Deck in a hooks folder the settings no longer name could "
                       "not be taken out: " + left);
    settings_lock::apply_in_order(copy, [&] {
        if (auto applied = app.usage_collector().apply_settings(settings); !applied) {
            if (!failed) failed.emplace("usage_collector_failed", applied.error());
        } else if (auto synced = velmont_core::tracer_hooks::sync_tracer_hooks(settings); !synced) {
            if (!failed) failed.emplace("usage_hooks_failed", synced.error());
        }
    });
    // The saved settings are in force whatever the collector did: a stopped
    // watcher stays stopped, even when the saved switch is on.
    app.watcher().restart_if_running(app.platform());
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

// Saved first; only a saved scheme is applied and announced.
IpcResult<void> cmd_set_color_scheme(const dispatch::Call& call, ColorScheme scheme) {
    auto lock = settings_lock::hold();
    auto settings = Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    settings->color_scheme = scheme;
    if (auto saved = settings->save(); !saved) return std::unexpected(IpcError::from(saved.error()));
    appearance::apply(call.app().platform(), scheme);
    (void)call.app().emit("color-scheme-changed", velmont_core::json::to_value(scheme));
    return {};
}

}  // namespace

void register_settings_commands(dispatch::CommandTable& table) {
    table.add("cmd_load_settings", cmd_load_settings);
    // A save starts or restarts the collector.
    table.add_blocking("cmd_save_settings", cmd_save_settings, "settings");
    table.add("cmd_set_color_scheme", cmd_set_color_scheme, "colorScheme");
}

}  // namespace velmont_deck::commands
