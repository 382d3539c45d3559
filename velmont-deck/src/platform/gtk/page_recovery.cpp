#include "platform/gtk/page_recovery.hpp"

#include <algorithm>

namespace velmont_deck::gtk {

std::optional<PageRecovery::Clock::duration> PageRecovery::page_ended(Clock::time_point now) {
    if (due_) return std::nullopt;
    due_ = true;
    if (up_since_ && now - *up_since_ >= timing_.steady) next_pause_ = timing_.first_pause;
    // A load that never came through leaves no time up: the end is one more of a loop.
    up_since_.reset();
    const Clock::duration pause = next_pause_;
    next_pause_ = std::min(next_pause_ * 2, timing_.longest_pause);
    return pause;
}

void PageRecovery::reloading() { due_ = false; }

void PageRecovery::page_back(Clock::time_point now) { up_since_ = now; }

}  // namespace velmont_deck::gtk
