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

//
// What the settings set going outside the file (the usage collector, the
// tracer hooks) is applied after the lock is let go, and in the order the
// file got its contents: each writer that applies numbers its copy while it
// holds the lock, and an apply whose copy a later one has overtaken is
// dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace velmont_deck::settings_lock {

using Guard = std::unique_lock<std::recursive_timed_mutex>;

// Waits for the lock.
Guard hold();
// Waits at most `limit`; none when the lock could not be had.
std::optional<Guard> try_hold_for(std::chrono::milliseconds limit);

// The number of the settings as the holder of the lock leaves them; each
// call is later than every one before it.
uint64_t number_copy(const Guard& held);
// Runs `apply` for the copy numbered `copy`, unless the apply of a later
// copy has run already (then it returns false); two applies never overlap.
// Call it without holding the lock.
bool apply_in_order(uint64_t copy, const std::function<void()>& apply);

}  // namespace velmont_deck::settings_lock
