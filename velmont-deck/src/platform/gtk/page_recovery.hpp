#pragma once
// When the windows' pages come back after their web process has ended. Every
// end brings them back, however soon after the last; a page that ends its
// process on every load would be loaded again without a rest, so the pages
// wait first: a short pause, doubled at each end that comes before the pages
// have stayed up a while, back to the short one once they have. Only the
// decisions live here; the platform loads the pages and keeps the timer.

#include <chrono>
#include <optional>

namespace velmont_deck::gtk {

class PageRecovery {
public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        // The pause before the first load after an end.
        Clock::duration first_pause = std::chrono::milliseconds(500);
        // The pause grows no further than this.
        Clock::duration longest_pause = std::chrono::seconds(30);
        // Pages up this long since they came back end no loop: the next end
        // waits the first pause again.
        Clock::duration steady = std::chrono::seconds(10);
    };

    PageRecovery() = default;
    explicit PageRecovery(Timing timing) : timing_(timing) {}

    // A page's web process has ended at `now`: the pause before the pages are
    // loaded again, or none when their load is already due (the windows'
    // pages share one process, and each tells of its end).
    std::optional<Clock::duration> page_ended(Clock::time_point now);
    // The pause is over: the pages are loading again.
    void reloading();
    // The main page's load has come through at `now`.
    void page_back(Clock::time_point now);

private:
    Timing timing_;
    Clock::duration next_pause_ = timing_.first_pause;
    std::optional<Clock::time_point> up_since_;
    bool due_ = false;
};

}  // namespace velmont_deck::gtk
