// The usage-tracing commands: the status report, the switch, and a sync of
// the collector and the tracer hooks on the UI's request. A settings change
// these make stays saved when a later step fails.

#include <optional>

#include "app/app_context.hpp"
#include "commands/commands.hpp"
#include "runtime/settings_lock.hpp"
#include "settings/settings.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage_collector/collector_state.hpp"

namespace velmont_deck::commands {

namespace {

namespace core = velmont_core;
using core::Settings;
using usage_collector::UsageCollectorState;
using usage_collector::UsageTracerHooksSyncResult;
using usage_collector::UsageTracingStatus;

IpcResult<UsageTracingStatus> cmd_usage_tracing_status(const dispatch::Call& call) {
    auto settings = Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    return call.app().usage_collector().status(*settings);
}

struct NumberedSettings {
    Settings settings;
    uint64_t copy = 0;
};

// Loads the settings, lets `change` edit them and saves them when it says
// so, under the settings lock, so that no other writer's change is lost.
template <class Change>
IpcResult<NumberedSettings> change_settings(Change&& change) {
    auto lock = settings_lock::hold();
    auto settings = Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    if (change(*settings))
        if (auto saved = settings->save(); !saved) return std::unexpected(IpcError::from(saved.error()));
    return NumberedSettings{std::move(*settings), settings_lock::number_copy(lock)};
}

// The collector as the settings say (probed and, when needed, restarted
// once), then the tracer hooks; nothing when a later copy is in force.
IpcResult<void> bring_in_line(UsageCollectorState& collector, const NumberedSettings& numbered) {
    const Settings& settings = numbered.settings;
    IpcResult<void> done;
    settings_lock::apply_in_order(numbered.copy, [&] {
        if (auto applied = collector.apply_settings(settings); !applied)
            done = std::unexpected(IpcError("usage_collector_failed", applied.error()));
        else if (auto healthy = collector.ensure_healthy(settings); !healthy)
            done = std::unexpected(IpcError("usage_collector_failed", healthy.error()));
        else if (auto synced = core::tracer_hooks::sync_tracer_hooks(settings); !synced)
            done = std::unexpected(IpcError("usage_hooks_failed", synced.error()));
    });
    return done;
}

IpcResult<UsageTracingStatus> cmd_set_usage_tracing_enabled(const dispatch::Call& call, bool enabled) {
    auto settings = change_settings([enabled](Settings& s) {
        s.usage_tracing.enabled = enabled;
        (void)s.usage_tracing.ensure_token();
        return true;
    });
    if (!settings) return std::unexpected(settings.error());
    UsageCollectorState& collector = call.app().usage_collector();
    if (auto done = bring_in_line(collector, *settings); !done) return std::unexpected(done.error());
    (void)call.app().emit("sources-changed");
    return collector.status(settings->settings);
}

// Sends no event; with tracing off it takes the tracer hooks out.
IpcResult<UsageTracerHooksSyncResult> cmd_sync_usage_tracer_hooks(const dispatch::Call& call) {
    auto settings = change_settings([](Settings& s) { return s.usage_tracing.ensure_token(); });
    if (!settings) return std::unexpected(settings.error());
    UsageCollectorState& collector = call.app().usage_collector();
    if (auto done = bring_in_line(collector, *settings); !done) return std::unexpected(done.error());
    return UsageTracerHooksSyncResult{collector.status(settings->settings),
                                      core::tracer_hooks::synced_tracer_tools(settings->settings)};
}

}  // namespace

void register_usage_tracing_commands(dispatch::CommandTable& table) {
    // Each probes the collector over its socket and may restart it.
    table.add_blocking("cmd_usage_tracing_status", cmd_usage_tracing_status);
    table.add_blocking("cmd_set_usage_tracing_enabled", cmd_set_usage_tracing_enabled, "enabled");
    table.add_blocking("cmd_sync_usage_tracer_hooks", cmd_sync_usage_tracer_hooks);
}

}  // namespace velmont_deck::commands
