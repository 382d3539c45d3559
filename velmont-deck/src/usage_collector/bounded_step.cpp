/*
 * Races a step on the resolver against a timer on the pool through one shared atomic state. The
 * step marks when its look begins and claims the end with looked(); the timer claims it instead
 * once the bound has passed. Compare-and-swap lets only one claim win.
 */
#include "usage_collector/bounded_step.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(StepRace::Clock::now().time_since_epoch()).count();
}

struct Watch : std::enable_shared_from_this<Watch> {
    Watch(asio::thread_pool& pool, std::shared_ptr<StepRace> r, std::chrono::milliseconds b, std::function<void()> l)
        : timer(pool.get_executor()), race(std::move(r)), bound(b), left_behind(std::move(l)) {}

    // Asked again every half bound: a step is left behind at most half a
    // bound late.
    void arm() {
        // With a bound of 200 ms, a look begun 10 ms after arming is about 90, then 190 ms old
        // when asked, and is left behind at 300.
        timer.expires_after(bound / 2);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            bool over = false;
            if (self->race->leave_behind(self->bound, over)) return self->left_behind();
            if (!over) self->arm();
        });
    }

    asio::steady_timer timer;
    const std::shared_ptr<StepRace> race;
    const std::chrono::milliseconds bound;
    const std::function<void()> left_behind;
};

}  // namespace

void StepRace::looking() {
    int64_t before = 0;
    // Takes effect only from 0, so a second call does not restart the time.
    state_.compare_exchange_strong(before, now_ns());
}

bool StepRace::looked() {
    for (int64_t now = state_.load();;) {
        if (now == left) return false;
        // A failed exchange reloads `now`, so the next turn sees whether the watch won.
        if (now == done || state_.compare_exchange_weak(now, done)) return true;
    }
}

bool StepRace::leave_behind(std::chrono::milliseconds bound, bool& over) {
    int64_t began = state_.load();
    over = began < 0;
    if (began <= 0 || now_ns() - began < std::chrono::nanoseconds(bound).count()) return false;
    // Fails when the step reached `done` since the load: over, but not left behind.
    if (state_.compare_exchange_strong(began, left)) return over = true;
    over = true;
    return false;
}

bool run_bounded(asio::thread_pool& pool, PostResolver& resolver, std::chrono::milliseconds bound,
                 std::function<PostResolver::Then(StepRace& race)> step, std::function<void()> left_behind) {
    auto race = std::make_shared<StepRace>();
    // Step and watch share the race, so it outlives whichever ends first.
    if (!resolver.run([race, step = std::move(step)] { return step(*race); })) return false;
    std::make_shared<Watch>(pool, std::move(race), bound, std::move(left_behind))->arm();
    return true;
}

}  // namespace velmont_deck::usage_collector
