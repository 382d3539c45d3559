/*
 * Hands callers one shared mutex, already locked.
 */
#include "watcher/projection_lock.hpp"

namespace velmont_deck::watcher {

ProjectionGuard projection_transaction_guard() {
    // Built once, even when first calls race.
    static std::mutex lock;
    return ProjectionGuard(lock);
}

}  // namespace velmont_deck::watcher
