#include "app/app_context.hpp"

#include <algorithm>
#include <thread>

#include "base/quiet_folders.hpp"
#include "install/install_window.hpp"
#include "install/installer.hpp"
#include "palette/presentation_state.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/freed_memory.hpp"
#include "runtime/telemetry.hpp"
#include "usage_collector/collector_state.hpp"
#include "watcher/watcher.hpp"

namespace velmont_deck {

namespace {

unsigned pick(unsigned asked, unsigned fallback) { return asked ? asked : fallback; }

}  // namespace

AppContext::AppContext(std::unique_ptr<platform::Platform> platform, PoolSizes pools)
    : palette_shortcuts_(std::make_unique<palette::PaletteShortcutState>()),
      palette_presentation_(std::make_unique<palette::PalettePresentationState>()),
      telemetry_(std::make_unique<telemetry::TelemetryState>()),
      watcher_(std::make_unique<watcher::WatcherState>()),
      install_context_(std::make_unique<install_window::InstallContextState>()),
      install_state_(std::make_unique<install_window::InstallState>()),
      usage_collector_(std::make_unique<usage_collector::UsageCollectorState>()),
      platform_(std::move(platform)),
      handler_pool_(std::make_unique<WorkPool>(
          "vd-handler", pick(pools.handler_threads, std::max(4u, std::thread::hardware_concurrency())))),
      blocking_pool_(std::make_unique<WorkPool>("vd-blocking", pick(pools.blocking_threads, 16))) {
    keep_freed_memory();
    // The app does round after round over the same copies: what it found
    // in step is known so while nothing reached what it looked at.
    velmont_core::quiet_folders::keep_watch();
    // A start answers before its look is done: the views take the counts
    // again when it is. Shut down before the platform goes.
    usage_collector_->on_reconciled([this] { (void)emit("usage-events-reconciled"); });
}

AppContext::~AppContext() {
    // A running install holds its blocking thread until the child is gone.
    install_window::kill_active(*install_state_);
    // The collector's health checker sends events through the platform.
    usage_collector_->shutdown();
    // Running handlers may still hand work to the blocking pool, so it stays
    // up until they are done.
    handler_pool_->stop();
    handler_pool_->join();
    // The watcher's workers send events through the platform, which goes
    // before the state objects do.
    watcher_->shutdown();
    blocking_pool_->join();
}

void AppContext::spawn(std::function<void()> task) { handler_pool_->post(std::move(task)); }

void AppContext::spawn_blocking(std::function<void()> task) { blocking_pool_->post(std::move(task)); }

platform::Status AppContext::emit(std::string_view event, const velmont_core::json::Value& payload) {
    return platform_->emit(event, payload);
}

platform::Status AppContext::emit_text(std::string_view event, std::string payload) {
    return platform_->emit_text(event, std::move(payload));
}

}  // namespace velmont_deck
