/*
 * Both ways in share one mutex, built at first use, and return a guard that unlocks when it is
 * destroyed.
 */
#include "settings_lock.hpp"

namespace velmont_deck::settings_lock {

namespace {

std::recursive_timed_mutex& lock() {
    static std::recursive_timed_mutex mu;
    return mu;
}

}  // namespace

Guard hold() { return Guard(lock()); }

std::optional<Guard> try_hold_for(std::chrono::milliseconds limit) {
    Guard g(lock(), std::defer_lock);
    if (!g.try_lock_for(limit)) return std::nullopt;
    return g;
}

}  // namespace velmont_deck::settings_lock
