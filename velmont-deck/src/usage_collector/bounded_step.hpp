#pragma once
// One step of a run of the collector's own (settling kept posts, replaying
// the spool) whose look at the file system is bounded as a post's own is:
// the thread that takes the step and a watch on the pool race for it. The
// watch wins once the step has looked for longer than the bound; the run
// then goes on with its next step on another thread of the resolver, and
// what the caught step makes once its file system answers is dropped. A
// run so takes one thread at a time, whatever its steps catch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "usage_collector/post_resolver.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class StepRace {
public:
    using Clock = std::chrono::steady_clock;

    // On the step's thread, as its look begins.
    void looking();
    // On the step's thread once it has looked, or when it ends without a
    // look: whether it goes on (false once it was left behind).
    bool looked();
    // Whether the watch left it behind.
    bool left_behind() const { return state_.load() == left; }

    // On the watch: true when it is left behind now, for it has looked for
    // `bound`. `over` once it has looked or was left behind.
    bool leave_behind(std::chrono::milliseconds bound, bool& over);

private:
    // Before the look 0, during it the time it began, then one of these.
    static constexpr int64_t done = -1, left = -2;
    std::atomic<int64_t> state_{0};
};

// `step` out on `resolver` with the race its look runs, watched on `pool`
// from now until it has looked or ended: `left_behind` runs there once,
// should the watch win. False, and nothing run, when the resolver does not
// take it.
bool run_bounded(boost::asio::thread_pool& pool, PostResolver& resolver, std::chrono::milliseconds bound,
                 std::function<PostResolver::Then(StepRace& race)> step, std::function<void()> left_behind);

}  // namespace velmont_deck::usage_collector
