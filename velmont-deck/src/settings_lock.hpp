#pragma once
// The one lock of the process over every load-change-save of the settings
// file: the settings and colour-scheme commands, the source, watcher and
// usage-tracing commands, the set-up step and the main window's geometry.
// Holding it from the load to the save keeps two writers from losing each
// other's change.
//
// Command tasks wait for it. The main thread never waits without a limit
// (`try_hold_for`): a command may hold the lock while it waits for the main
// thread (hot-key registration, window queries). The lock is re-entrant on
// one thread, so a helper that takes it may be called under it.

#include <chrono>
#include <mutex>
#include <optional>

namespace velmont_deck::settings_lock {

using Guard = std::unique_lock<std::recursive_timed_mutex>;

// Waits for the lock.
Guard hold();
// Waits at most `limit`; none when the lock could not be had.
std::optional<Guard> try_hold_for(std::chrono::milliseconds limit);

}  // namespace velmont_deck::settings_lock
