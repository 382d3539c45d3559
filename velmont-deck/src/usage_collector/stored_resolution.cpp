#include "usage_collector/stored_resolution.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/bounded_step.hpp"
#include "usage_collector/post_resolver.hpp"
#include "usage_collector/stalled_places.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;
using core::usage_store::UnresolvedUsageReference;

struct StoredResolution::State : std::enable_shared_from_this<StoredResolution::State> {
    State(asio::thread_pool& p, PostResolver& r, std::shared_ptr<StalledPlaces> s, std::chrono::milliseconds b)
        : pool(p), resolver(&r), stalled(std::move(s)), bound(b) {}

    struct Pass {
        core::usage_catalog::CatalogSource catalogs;
        std::function<void()> then;
        // The rows it goes through, and the last it has read.
        int64_t upto = 0;
        int64_t after = 0;
        std::vector<UnresolvedUsageReference> refs{};
        std::size_t next = 0;
    };

    // With `mu` held: the next page in `pass->refs`; false when there is
    // none, or the store cannot be read (the next start's pass tries again).
    bool read_page() {
        auto refs = core::usage_store::UsageStore().unresolved_references(pass->after, pass->upto, page);
        if (!refs || refs->empty()) return false;
        pass->after = refs->back().row;
        pass->refs = std::move(*refs);
        pass->next = 0;
        return true;
    }

    // With `mu` held: the next reference out on the resolver, watched for
    // its bound; the pass ends when there is none, or no thread takes it.
    void next() {
        if (!pass) return;
        while (pass->next < pass->refs.size() || read_page()) {
            UnresolvedUsageReference ref = std::move(pass->refs[pass->next++]);
            std::vector<std::filesystem::path> places;
            if (ref.workspace) places.push_back(core::paths::expand_tilde(*ref.workspace));
            // Where work of the collector has been caught already.
            if (stalled->caught_at(places)) continue;
            auto step = [weak = weak_from_this(), catalogs = pass->catalogs, stalled = stalled, places = std::move(places),
                         ref = std::move(ref)](StepRace& race) mutable -> PostResolver::Then {
                const auto looking = stalled->looking_at(std::move(places));
                race.looking();
                const bool stored =
                    core::usage_catalog::reconcile_reference(core::usage_store::UsageStore(), ref, catalogs).has_value();
                // Left behind: the pass went on without this step.
                if (!race.looked()) return nullptr;
                return [weak, stored] {
                    if (auto self = weak.lock()) self->stepped(stored);
                };
            };
            auto left_behind = [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->stepped(true);
            };
            if (!resolver || !run_bounded(pool, *resolver, bound, std::move(step), std::move(left_behind)))
                return finish();
            return;
        }
        finish();
    }

    // A store that did not take the change ends the pass: the next start's
    // tries again.
    void stepped(bool stored) {
        std::lock_guard lock(mu);
        if (!stored) return finish();
        next();
    }

    // With `mu` held: the caller told, and the next pass may run.
    void finish() {
        if (!pass) return;
        if (pass->then) asio::post(pool, std::move(pass->then));
        pass.reset();
    }

    asio::thread_pool& pool;
    PostResolver* resolver;
    const std::shared_ptr<StalledPlaces> stalled;
    const std::chrono::milliseconds bound;

    std::mutex mu;
    std::shared_ptr<Pass> pass;
};

StoredResolution::StoredResolution(asio::thread_pool& pool, PostResolver& resolver,
                                   std::shared_ptr<StalledPlaces> stalled, std::chrono::milliseconds bound)
    : state_(std::make_shared<State>(pool, resolver, std::move(stalled), bound)) {}

StoredResolution::~StoredResolution() {
    std::lock_guard lock(state_->mu);
    state_->resolver = nullptr;
}

bool StoredResolution::resolve(core::usage_catalog::CatalogSource catalogs, int64_t upto, std::function<void()> then) {
    std::lock_guard lock(state_->mu);
    if (state_->pass) return false;
    state_->pass = std::make_shared<State::Pass>(State::Pass{std::move(catalogs), std::move(then), upto});
    state_->next();
    return true;
}

}  // namespace velmont_deck::usage_collector
