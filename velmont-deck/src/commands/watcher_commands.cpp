// The watcher's commands: a resync on request, and the watcher switch.

#include "app/app_context.hpp"
#include "commands/commands.hpp"
#include "runtime/settings_lock.hpp"
#include "settings/settings.hpp"
#include "watcher/watcher.hpp"

namespace velmont_deck::commands {

namespace {

// Needs no running watcher; answers what the round left undone. Settings
// that cannot be read reject the call; nothing was reconciled and no event
// sent.
IpcResult<watcher::RoundReport> cmd_rescan_resync(const dispatch::Call& call) {
    auto done = watcher::resync_now(call.app().watcher(), call.app().platform());
    if (!done) return std::unexpected(IpcError::from(done.error()));
    return std::move(*done);
}

// The flag is saved first; a watcher that cannot start is reported, while
// the saved flag stays (the next start tries again).
IpcResult<void> cmd_set_watcher_enabled(const dispatch::Call& call, bool enabled) {
    {
        auto lock = settings_lock::hold();
        auto settings = velmont_core::Settings::load();
        if (!settings) return std::unexpected(IpcError::from(settings.error()));
        settings->watcher_enabled = enabled;
        if (auto saved = settings->save(); !saved) return std::unexpected(IpcError::from(saved.error()));
    }
    AppContext& app = call.app();
    if (!enabled) {
        app.watcher().stop();
        return {};
    }
    if (auto started = app.watcher().start(app.platform()); !started)
        return std::unexpected(IpcError("watcher_start_failed", started.error()));
    return {};
}

}  // namespace

void register_watcher_commands(dispatch::CommandTable& table) {
    table.add("cmd_rescan_resync", cmd_rescan_resync);
    table.add("cmd_set_watcher_enabled", cmd_set_watcher_enabled, "enabled");
}

}  // namespace velmont_deck::commands
