#pragma once
// The stored events that name a skill and no capability, resolved again at
// a start (usage_catalog::reconcile_reference): one reference after another
// on a thread of the resolver, one pass at a time, read from the store a
// page at a time so that memory holds a page however many wait. Each looks at its
// workspace and the repository around it, so it is bounded as a post's own
// work is (bounded_step.hpp): one whose look does not answer in time is
// left to the thread it caught and stays as it is, and the pass goes on
// with the next on another thread; one whose workspace has caught work
// (stalled_places.hpp) is passed over without a thread. What was passed
// over is tried again by the next start's pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "usage/usage_catalog.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class PostResolver;
class StalledPlaces;

class StoredResolution {
public:
    StoredResolution(boost::asio::thread_pool& pool, PostResolver& resolver, std::shared_ptr<StalledPlaces> stalled,
                     std::chrono::milliseconds bound);
    // The resolver goes after it; a pass that runs stops at its next
    // reference.
    ~StoredResolution();
    StoredResolution(const StoredResolution&) = delete;
    StoredResolution& operator=(const StoredResolution&) = delete;

    // Resolves again what the store holds without a capability in rows up
    // to `upto` (usage_store::UsageStore::unresolved_upto), against
    // `catalogs`; `then` runs on the pool once every reference was tried or
    // passed over. False, and nothing run, while another pass runs.
    bool resolve(velmont_core::usage_catalog::CatalogSource catalogs, int64_t upto, std::function<void()> then);

    // Read back at once.
    static constexpr std::size_t page = 256;

private:
    struct State;
    const std::shared_ptr<State> state_;
};

}  // namespace velmont_deck::usage_collector
