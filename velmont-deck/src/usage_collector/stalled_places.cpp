/*
 * Keeps, under one mutex, a list of the work that is out looking at folders, each entry with its
 * start time. The guard from looking_at takes its entry out when it ends, and caught_at compares
 * new places with the entries that have reached the bound. A match marks the entry, which is how
 * the guard's end knows to run the listener.
 */
#include "usage_collector/stalled_places.hpp"

#include <algorithm>

#include "base/path_compare.hpp"

namespace velmont_deck::usage_collector {

namespace fs = std::filesystem;
namespace core = velmont_core;

std::vector<fs::path> StalledPlaces::of(const core::usage_attribution::NormalizedBatch& batch) {
    std::vector<fs::path> places;
    for (const fs::path& root : batch.workspace_roots)
        if (root.is_absolute()) places.push_back(root);
    for (const auto& o : batch.occurrences)
        if (o.path && o.path->is_absolute()) places.push_back(o.path->parent_path());
    return places;
}

StalledPlaces::Looking StalledPlaces::looking_at(std::vector<fs::path> places, bool sets_aside) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_id_;
    if (!places.empty()) out_.push_back(Work{id, Clock::now(), std::move(places), sets_aside});
    return Looking(shared_from_this(), id);
}

StalledPlaces::Looking::~Looking() {
    // A moved-from guard holds a null pointer, so only the last holder ends the work.
    if (!places_) return;
    std::shared_ptr<const std::function<void()>> told;
    {
        std::lock_guard lock(places_->mu_);
        const auto at = std::ranges::find(places_->out_, id_, &Work::id);
        // Work begun with no places was never listed.
        if (at == places_->out_.end()) return;
        if (at->sets_aside && Clock::now() - at->began >= places_->bound_) told = places_->told_;
        places_->out_.erase(at);
    }
    // Called after the lock is released: mu_ is not recursive, and the listener may call back in
    // here.
    if (told) (*told)();
}

std::size_t StalledPlaces::caught(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(out_, [&](const Work& w) { return now - w.began >= bound_; }));
}

void StalledPlaces::when_answered(std::function<void()> told) {
    std::lock_guard lock(mu_);
    told_ = std::make_shared<const std::function<void()>>(std::move(told));
}

bool StalledPlaces::caught_at(const std::vector<fs::path>& places, Clock::time_point now) {
    std::lock_guard lock(mu_);
    for (Work& w : out_) {
        if (now - w.began < bound_) continue;
        for (const fs::path& stalled : w.places)
            for (const fs::path& p : places)
                if (core::path_compare::is_at_or_under(stalled, p)) {
                    // Only the first match is marked; a retry still blocked by another entry marks
                    // that one in turn.
                    w.sets_aside = true;
                    return true;
                }
    }
    return false;
}

}  // namespace velmont_deck::usage_collector
