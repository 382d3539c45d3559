#pragma once
// The one lock of the process over projection work: watcher rounds, the
// explicit resync, the suite operations and the Manager's apply, rules and
// hooks commands. Two of them writing the same managed-copy record or hook
// file at once would lose each other's entries.
//
// Not re-entrant: a holder never calls another holder. A holder never waits
// on the main thread, and events are sent after it is released.

#include <mutex>
#include <utility>

namespace velmont_deck::watcher {

using ProjectionGuard = std::unique_lock<std::mutex>;

// Waits until the lock is free and holds it until the guard goes.
[[nodiscard]] ProjectionGuard projection_transaction_guard();

// Runs `operation` under the lock and returns its result.
template <class F>
decltype(auto) with_projection_transaction(F&& operation) {
    ProjectionGuard guard = projection_transaction_guard();
    return std::forward<F>(operation)();
}

}  // namespace velmont_deck::watcher
