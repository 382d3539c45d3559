#pragma once
// The spool replayed as the collector runs it (usage_spool.hpp): one pair
// after another on a thread of the resolver, one drain at a time. A drain
// asked for while one runs skips its turn, and holds no thread. Each
// pair's attribution looks at its paths and its project, so it is bounded
// as a post's own work is (bounded_step.hpp): a pair whose look does not
// answer in time is left to the thread it caught and set aside for a later
// drain (no failed replay counted), and the drain goes on with the next
// pair on another thread; one whose places have caught work
// (stalled_places.hpp) is set aside without a thread.

#include <chrono>
#include <functional>
#include <memory>

#include "usage/usage_attribution.hpp"
#include "usage/usage_catalog.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class PostResolver;
class StalledPlaces;

class SpoolReplay {
public:
    SpoolReplay(boost::asio::thread_pool& pool, PostResolver& resolver, std::shared_ptr<StalledPlaces> stalled,
                std::chrono::milliseconds bound);
    // The resolver goes after it; a drain that runs stops at its next pair.
    ~SpoolReplay();
    SpoolReplay(const SpoolReplay&) = delete;
    SpoolReplay& operator=(const SpoolReplay&) = delete;

    // Replays what the spool holds, attributing against `catalogs`; `then`
    // runs on the pool once it is done. False, and nothing run, while
    // another drain of this process runs: this one skips its turn.
    bool drain(std::shared_ptr<velmont_core::usage_attribution::AttributionState> attribution,
               velmont_core::usage_catalog::CatalogSource catalogs, std::function<void()> then = {});

private:
    struct State;
    const std::shared_ptr<State> state_;
};

}  // namespace velmont_deck::usage_collector
