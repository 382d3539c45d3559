#pragma once
// What every command handler and background task of the shell shares: the
// platform, the shared state objects (each guarding its own fields), the
// pool that runs command handlers and background tasks, and a separate pool
// for blocking work, so that a long wait never holds a handler thread the
// others need. Each shared state object is a member, added together with the
// subsystem that owns it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "palette/services.hpp"
#include "platform/platform.hpp"
#include "runtime/work_pool.hpp"

namespace velmont_deck {

namespace watcher {
class WatcherState;
}
namespace install_window {
class InstallContextState;
class InstallState;
}  // namespace install_window
namespace usage_collector {
class UsageCollectorState;
}

struct PoolSizes {
    // The most threads each pool may start; 0: the defaults (one handler
    // thread a core and at least four, sixteen blocking ones: as many as
    // the checks the Tools pane sends at once).
    unsigned handler_threads = 0;
    unsigned blocking_threads = 0;
};

class AppContext {
public:
    explicit AppContext(std::unique_ptr<platform::Platform> platform, PoolSizes pools = {});
    // Lets running handlers finish and drops the tasks that have not started;
    // blocking work handed over is finished.
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    platform::Platform& platform() { return *platform_; }

    // --- shared state objects -------------------------------------------------
    palette::PaletteShortcutState& palette_shortcuts() { return *palette_shortcuts_; }
    palette::PalettePresentationState& palette_presentation() { return *palette_presentation_; }
    telemetry::TelemetryState& telemetry() { return *telemetry_; }
    watcher::WatcherState& watcher() { return *watcher_; }
    install_window::InstallContextState& install_context() { return *install_context_; }
    install_window::InstallState& install_state() { return *install_state_; }
    usage_collector::UsageCollectorState& usage_collector() { return *usage_collector_; }
    // What the palette, its hot keys and the menu use.
    palette::Services palette_services() {
        return {*platform_, *palette_presentation_, *palette_shortcuts_, *telemetry_};
    }

    // For code that needs a timer (WorkPool::context).
    WorkPool& handler_pool() { return *handler_pool_; }

    // Starts a task on the handler pool; nothing waits for it.
    void spawn(std::function<void()> task);
    // Starts a task that waits (on a child, the network, the user) on the
    // blocking pool, so that it never holds a handler thread.
    void spawn_blocking(std::function<void()> task);

    // Sends an event to every window; null for events without a payload.
    // Callers are free to ignore the failure.
    platform::Status emit(std::string_view event, const velmont_core::json::Value& payload = nullptr);
    // The same with the payload already written as compact JSON.
    platform::Status emit_text(std::string_view event, std::string payload);

private:
    // Declared before the platform so that they outlive it: main-thread
    // steps still queued when the platform goes use them.
    std::unique_ptr<palette::PaletteShortcutState> palette_shortcuts_;
    std::unique_ptr<palette::PalettePresentationState> palette_presentation_;
    std::unique_ptr<telemetry::TelemetryState> telemetry_;
    std::unique_ptr<watcher::WatcherState> watcher_;
    std::unique_ptr<install_window::InstallContextState> install_context_;
    std::unique_ptr<install_window::InstallState> install_state_;
    std::unique_ptr<usage_collector::UsageCollectorState> usage_collector_;
    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<WorkPool> handler_pool_;
    std::unique_ptr<WorkPool> blocking_pool_;
};

}  // namespace velmont_deck
