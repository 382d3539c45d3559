/*
 * Keeps a counter, a phase and a restore target under one mutex, so comparing a generation and
 * acting on it cannot be split by another request. A request raises the counter, which makes
 * earlier numbers stale. The steps then hand their number to start, resume or complete, and
 * complete returns what start or resume stored.
 */
#include "palette/presentation_state.hpp"

namespace velmont_deck::palette {

uint64_t PalettePresentationState::request_show() {
    std::lock_guard lock(mu_);
    // Presenting is kept, so a toggle of an open palette still finds its target in complete.
    if (phase_ == Phase::Idle) phase_ = Phase::Requested;
    return ++generation_;
}

uint64_t PalettePresentationState::request_hide() {
    std::lock_guard lock(mu_);
    return ++generation_;
}

void PalettePresentationState::cancel() {
    std::lock_guard lock(mu_);
    ++generation_;
    phase_ = Phase::Idle;
}

bool PalettePresentationState::start(uint64_t generation, RestoreTarget target) {
    std::lock_guard lock(mu_);
    if (generation != generation_ || phase_ == Phase::Idle) return false;
    phase_ = Phase::Presenting;
    target_ = target;
    return true;
}

bool PalettePresentationState::resume(uint64_t generation, RestoreTarget target) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return false;
    switch (phase_) {
        case Phase::Idle:
            return false;
        case Phase::Requested:
            phase_ = Phase::Presenting;
            target_ = target;
            return true;
        case Phase::Presenting:
            return true;
    }
    return false;
}

std::optional<RestoreTarget> PalettePresentationState::complete(uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return std::nullopt;
    // From Idle, if show takes 1 and hide takes 2 before either step runs, complete(2) finds
    // Requested and restores Nothing, as no target was stored.
    RestoreTarget restore = phase_ == Phase::Presenting ? target_ : RestoreTarget::Nothing;
    phase_ = Phase::Idle;
    target_ = RestoreTarget::Nothing;
    return restore;
}

bool PalettePresentationState::active() const {
    std::lock_guard lock(mu_);
    return phase_ != Phase::Idle;
}

PalettePresentationState::Phase PalettePresentationState::phase() const {
    std::lock_guard lock(mu_);
    return phase_;
}

uint64_t PalettePresentationState::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

}  // namespace velmont_deck::palette
