#pragma once
// Orders the palette's show, hide and toggle requests. Every request and
// every cancellation takes the next generation number, and a main-thread
// step acts only while its number is still the current one, so the latest
// request wins and there is no queue of pending presentations. The phase
// remembers what to give back to the user when the palette goes away.

#include <cstdint>
#include <mutex>
#include <optional>

namespace velmont_deck::palette {

// What dismissing the palette restores.
enum class RestoreTarget {
    // The application was hidden: show the main window, then hide the app.
    HideApp,
    // The main window had the focus: give it back.
    FocusMain,
    Nothing,
};

class PalettePresentationState {
public:
    enum class Phase { Idle, Requested, Presenting };

    // A show or toggle: Idle becomes Requested. Returns the new generation.
    uint64_t request_show();
    // Leaves the phase as it is. Returns the new generation.
    uint64_t request_hide();
    // Back to Idle; no pending step can start after this.
    void cancel();
    // With the current generation and a phase other than Idle: Presenting.
    bool start(uint64_t generation, RestoreTarget target);
    // With the current generation: Requested becomes Presenting, Presenting
    // keeps its first target. False for a stale generation or Idle.
    bool resume(uint64_t generation, RestoreTarget target);
    // With the current generation: back to Idle, giving the target to
    // restore (Nothing unless Presenting). None for a stale generation, and
    // then nothing changes.
    std::optional<RestoreTarget> complete(uint64_t generation);
    // Requested counts as active.
    bool active() const;

    // For tests and diagnostics.
    Phase phase() const;
    uint64_t generation() const;

private:
    mutable std::mutex mu_;
    uint64_t generation_ = 0;
    Phase phase_ = Phase::Idle;
    RestoreTarget target_ = RestoreTarget::Nothing;
};

}  // namespace velmont_deck::palette
