/*
 * Serialises settings writers with one mutex and their later applies with another. A writer draws
 * its number under the first, lets go, then applies under the second.
 */
#include "runtime/settings_lock.hpp"

namespace velmont_deck::settings_lock {

namespace {

std::recursive_timed_mutex& lock() {
    static std::recursive_timed_mutex mu;
    return mu;
}

// Taken under the settings lock only.
uint64_t last_numbered = 0;

struct Applied {
    std::mutex mu;
    uint64_t last = 0;
};

Applied& applied() {
    static Applied a;
    return a;
}

}  // namespace

Guard hold() { return Guard(lock()); }

std::optional<Guard> try_hold_for(std::chrono::milliseconds limit) {
    Guard g(lock(), std::defer_lock);
    if (!g.try_lock_for(limit)) return std::nullopt;
    return g;
}

uint64_t number_copy(const Guard&) { return ++last_numbered; }

bool apply_in_order(uint64_t copy, const std::function<void()>& apply) {
    Applied& a = applied();
    const std::lock_guard lock(a.mu);
    // After copy 3, copy 2 is dropped, while 3 again would run.
    if (copy < a.last) return false;
    a.last = copy;
    // Runs under a non-recursive mutex, so `apply` must not call apply_in_order itself.
    apply();
    return true;
}

}  // namespace velmont_deck::settings_lock
