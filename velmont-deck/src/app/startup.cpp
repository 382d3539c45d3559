#include "app/startup.hpp"

#include <cstdio>
#include <filesystem>

#include "app/lifecycle.hpp"
#include "cli/cli_link.hpp"
#include "palette/panel.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/settings_lock.hpp"
#include "runtime/telemetry.hpp"
#include "settings/settings.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage_collector/collector_state.hpp"
#include "watcher/watcher.hpp"
#include "windows/appearance.hpp"
#include "windows/main_window.hpp"

namespace velmont_deck {

using velmont_core::Settings;

int run(AppContext& app, const EventLoop& loop) {
    app.platform().set_handlers(shell_handlers(app));
    return loop(main_window::config(), [&app] { setup_app(app); });
}

namespace {

struct SetupSettings {
    Settings settings;
    // False when a settings file exists but does not load: its defaults
    // serve this run and nothing is written on their account.
    bool loaded = true;
    // Their number among the copies applied (settings_lock).
    uint64_t copy = 0;
};

// Steps 1 to 4 of the set-up: the settings every later step uses. A file
// that exists but does not load is never written here; its defaults (and a
// fresh collector token) serve this run only.
SetupSettings load_and_fix_up_settings() {
    auto lock = settings_lock::hold();
    auto loaded = Settings::load();
    const bool writable = loaded.has_value();
    Settings s = loaded ? std::move(*loaded) : Settings::defaults();
    auto save = [&] {
        if (writable) (void)s.save();
    };
    if (!s.watcher_force_migrated) {
        s.watcher_enabled = true;
        s.watcher_force_migrated = true;
        save();
    }
    if (s.migrate_codex_agents_path()) save();
    if (s.migrate_antigravity_skills_path()) save();
    if (s.migrate_kiro_rules_agents_md()) save();
    if (s.usage_tracing.ensure_token()) save();
    return {std::move(s), writable, settings_lock::number_copy(lock)};
}

}  // namespace

void ensure_cli_link() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "vdeck link: cannot resolve the app binary: %s\n", velmont_core::CoreError::io(ec).message().c_str());
        return;
    }
    namespace cli_link = velmont_core::cli_link;
    if (auto line = cli_link::report(cli_link::ensure(exe, cli_link::default_link_path())))
        std::fprintf(stderr, "%s\n", line->c_str());
}

void setup_app(AppContext& app) {
    auto [settings, loaded, copy] = load_and_fix_up_settings();
    ensure_cli_link();
    appearance::apply(app.platform(), settings.color_scheme);
    // On the settings in use here: the defaults when the file does not load.
    if (settings.watcher_enabled) (void)app.watcher().start(app.platform(), settings);
    // The tracer hooks go into the tools' own files, and the collector's
    // token into them: neither is done on defaults that stand in for a file
    // that does not load. Both wait on the disk (the collector readies its
    // database and replays the spool, the hooks are written with fsync), so
    // they are done on the blocking pool, unless a save has come first.
    usage_collector::UsageCollectorState& collector = app.usage_collector();
    if (loaded && settings.usage_tracing.enabled)
        app.spawn_blocking([&collector, settings, copy] {
            settings_lock::apply_in_order(copy, [&] {
                (void)collector.apply_settings(settings);
                (void)velmont_core::tracer_hooks::sync_tracer_hooks(settings);
            });
        });
    collector.start_health_checker(app.platform());
    collector.start_spool_drainer();
    app.telemetry().set_enabled(settings.telemetry.enabled);
    (void)telemetry::track(app.platform(), app.telemetry(), "app_started");
    (void)palette::imp::setup_palette(app.palette_services());
    if (!palette::register_palette_shortcuts(app.palette_services(), settings))
        (void)palette::register_palette_shortcuts(app.palette_services(), Settings::defaults());
    main_window::restore_main_window(app.platform(), settings);
}

}  // namespace velmont_deck
