/*
 * Drains the usage spool one entry at a time on the resolver's threads, each step under a time
 * bound. `drain` takes the turn and sends the first step; each step that ends or is left behind
 * comes back through `stepped`, which sends the next one or finishes. Finishing gives the turn
 * back and posts the caller's callback to the pool. Steps reach the state only weakly but share
 * the drain itself, so a caught one can still use it after the drain has ended.
 */
#include "usage_collector/spool_replay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "usage/usage_spool.hpp"
#include "usage_collector/bounded_step.hpp"
#include "usage_collector/post_resolver.hpp"
#include "usage_collector/stalled_places.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;

struct SpoolReplay::State : std::enable_shared_from_this<SpoolReplay::State> {
    State(asio::thread_pool& p, PostResolver& r, std::shared_ptr<StalledPlaces> s, std::chrono::milliseconds b)
        : pool(p), resolver(&r), stalled(std::move(s)), bound(b) {}

    // What one drain goes through; each pair is read by the one thread
    // whose step it is.
    struct Drain {
        std::shared_ptr<core::usage_attribution::AttributionState> attribution;
        core::usage_catalog::CatalogSource catalogs;
        std::function<void()> then;
        // Carries the place in the spool from one step to the next, as the steps of a drain share
        // this object.
        core::usage_spool::SpoolReading reading{};
    };

    // With `mu` held: the next pair out on the resolver, watched for its
    // bound; the drain ends when there is none, or no thread takes it.
    void next() {
        // A step may report after the drain has finished; there is nothing left to send then.
        if (!drain) return;
        auto step = [weak = weak_from_this(), drain = drain, stalled = stalled](StepRace& race) -> PostResolver::Then {
            auto body = drain->reading.next_body();
            if (body) {
                auto attribute = [&](const core::json::Value& payload, std::string_view tool,
                                     const std::optional<std::string>& received_at,
                                     const std::optional<core::post_receipts::PostIdentity>& post)
                    -> std::optional<core::usage_catalog::AttributedPayload> {
                    auto batch = drain->attribution->normalize(payload, tool, received_at, post);
                    auto places = StalledPlaces::of(batch);
                    // Asked before the look is announced, so that an entry whose places already
                    // hold caught work does not get another thread caught there.
                    if (stalled->caught_at(places)) return std::nullopt;
                    // Held until the lambda returns, so that it covers both the catalog and the
                    // attribution below.
                    const auto looking = stalled->looking_at(std::move(places), true);
                    race.looking();
                    // Read before the batch is moved away on the next statement, since it needs
                    // the batch's workspace folders.
                    core::usage_catalog::Catalog catalog = drain->catalogs(tool, batch.workspace_roots);
                    auto rows = core::usage_catalog::attribute_batch(std::move(batch), catalog, tool).events;
                    if (!race.looked()) return std::nullopt;
                    return core::usage_catalog::AttributedPayload{std::move(rows), std::move(catalog)};
                };
                (void)core::usage_spool::process_spool_entry(*body, core::usage_store::UsageStore(), attribute);
            }
            // Left behind: the drain went on without this step.
            if (!race.looked()) return nullptr;
            return [weak, last = !body] {
                if (auto self = weak.lock()) self->stepped(last);
            };
        };
        // Reported as not the last, so that the drain goes on with the entry after the one that
        // did not answer.
        auto left_behind = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stepped(false);
        };
        if (!resolver || !run_bounded(pool, *resolver, bound, std::move(step), std::move(left_behind))) finish();
    }

    void stepped(bool last) {
        std::lock_guard lock(mu);
        if (last) return finish();
        next();
    }

    // With `mu` held: the turn given back, and the caller told. A step
    // still caught holds its drain, never the turn.
    void finish() {
        if (!drain) return;
        // Posted rather than called, because `mu` is held: a callback that starts another drain
        // would lock it again. It tells that the drain ended, not that the spool is empty, since a
        // drain that gets no thread ends here too.
        if (drain->then) asio::post(pool, std::move(drain->then));
        drain.reset();
        turn.reset();
    }

    asio::thread_pool& pool;
    PostResolver* resolver;
    const std::shared_ptr<StalledPlaces> stalled;
    const std::chrono::milliseconds bound;

    std::mutex mu;
    // Kept beside the drain rather than in it, so that a caught step sharing the drain cannot hold
    // the turn back.
    std::optional<core::usage_spool::DrainTurn> turn;
    std::shared_ptr<Drain> drain;
};

SpoolReplay::SpoolReplay(asio::thread_pool& pool, PostResolver& resolver, std::shared_ptr<StalledPlaces> stalled,
                         std::chrono::milliseconds bound)
    : state_(std::make_shared<State>(pool, resolver, std::move(stalled), bound)) {}

SpoolReplay::~SpoolReplay() {
    // Under the lock, so that no step is being sent meanwhile; one that reports later finds no
    // resolver and finishes the drain.
    std::lock_guard lock(state_->mu);
    state_->resolver = nullptr;
}

bool SpoolReplay::drain(std::shared_ptr<core::usage_attribution::AttributionState> attribution,
                        core::usage_catalog::CatalogSource catalogs, std::function<void()> then) {
    auto turn = core::usage_spool::DrainTurn::take();
    // The turn is held elsewhere: `then` is dropped without being called.
    if (!turn) return false;
    std::lock_guard lock(state_->mu);
    state_->turn.emplace(std::move(*turn));
    state_->drain = std::make_shared<State::Drain>(
        State::Drain{std::move(attribution), std::move(catalogs), std::move(then)});
    // May finish at once when no thread takes the step; the answer is still true, and `then` still
    // runs on the pool.
    state_->next();
    return true;
}

}  // namespace velmont_deck::usage_collector
