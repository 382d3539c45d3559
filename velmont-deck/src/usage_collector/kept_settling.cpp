#include "usage_collector/kept_settling.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "usage/usage_catalog.hpp"
#include "usage/usage_pending.hpp"
#include "usage_collector/bounded_step.hpp"
#include "usage_collector/catalog_cache.hpp"
#include "usage_collector/post_resolver.hpp"
#include "usage_collector/stalled_places.hpp"
#include "usage_collector/usage_writer.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;
using core::usage_pending::KeptPost;

struct KeptSettling::State : std::enable_shared_from_this<KeptSettling::State> {
    State(asio::thread_pool& p, PostResolver& r, std::shared_ptr<StalledPlaces> s, std::shared_ptr<CatalogCache> c,
          std::chrono::milliseconds b)
        : pool(p), resolver(&r), stalled(std::move(s)), catalogs(std::move(c)), bound(b) {}

    void mark(std::weak_ptr<UsageWriter> to, int64_t rows, std::function<void()> then, bool from_first) {
        std::lock_guard lock(mu);
        writer = std::move(to);
        upto = std::max(upto, rows);
        if (then) thens.emplace_back(rows, std::move(then));
        if (from_first) {
            ++pass;
            passed = 0;
            line.clear();
        }
        launch();
    }

    // With `mu` held: the next post, or the next chunk, unless one is out.
    void launch() {
        if (busy || !resolver) return;
        while (!line.empty()) {
            KeptPost next = std::move(line.front());
            line.pop_front();
            auto places = StalledPlaces::of(next.post.batch);
            // Its place has caught work of the collector already.
            if (stalled->caught_at(places)) continue;
            const int64_t row = next.row;
            if (attribute(std::move(next), std::move(places))) return;
            // Every resolving thread caught: this post and the rest of the
            // line are read again by the next mark, none passed over.
            passed = std::min(passed, row - 1);
            line.clear();
            return;
        }
        // Each chunk once the writer stored the last: what waits stays in
        // the database meanwhile.
        if (unreported > 0) return;
        tell_past();
        if (passed >= upto) return;
        busy = true;
        auto read = [weak = weak_from_this(), after = passed, to = upto, of = pass]() -> PostResolver::Then {
            auto posts = core::usage_pending::kept_between(core::usage_store::UsageStore(), after, to, KeptSettling::chunk);
            return [weak, to, of, posts = std::move(posts)]() mutable {
                if (auto self = weak.lock()) self->read_back(std::move(posts), to, of);
            };
        };
        // Every resolving thread caught: left for the next mark.
        if (!resolver->run(std::move(read))) busy = false;
    }

    void read_back(core::CoreResult<std::vector<KeptPost>> posts, int64_t to, uint64_t of) {
        std::lock_guard lock(mu);
        busy = false;
        // Read for a pass that began again meanwhile, or not read at all
        // (the database is held): the next mark reads it.
        if (of == pass && posts) {
            passed = posts->empty() ? to : posts->back().row;
            line.assign(std::make_move_iterator(posts->begin()), std::make_move_iterator(posts->end()));
        }
        if (of == pass && !posts) return;
        launch();
    }

    // With `mu` held: the post's attribution out on the resolver, watched
    // for its bound.
    bool attribute(KeptPost kept, std::vector<std::filesystem::path> places) {
        const std::string key = kept.post.key;
        auto work = [weak = weak_from_this(), stalled = stalled, catalogs = catalogs, places = std::move(places),
                     post = std::move(kept.post)](StepRace& race) mutable -> PostResolver::Then {
            const auto looking = stalled->looking_at(std::move(places), true);
            race.looking();
            auto part = catalogs->kept(post.source_tool);
            core::usage_catalog::Catalog fresh(part ? std::move(part)
                                                    : std::make_shared<const core::usage_catalog::GlobalCatalog>());
            fresh.add_repository_entries(post.source_tool, post.batch.workspace_roots);
            auto rows = core::usage_catalog::attribute_batch(std::move(post.batch), fresh, post.source_tool).events;
            if (!race.looked()) return nullptr;
            return [weak, key = std::move(post.key), rows = std::move(rows), fresh = std::move(fresh)]() mutable {
                if (auto self = weak.lock()) self->attributed(std::move(key), std::move(rows), std::move(fresh));
            };
        };
        auto put_last = [weak = weak_from_this(), key] {
            if (auto self = weak.lock()) self->left_behind(key);
        };
        if (!run_bounded(pool, *resolver, bound, std::move(work), std::move(put_last))) return false;
        busy = true;
        return true;
    }

    void attributed(std::string key, std::vector<core::usage_store::UsageEventInput> rows,
                    core::usage_catalog::Catalog catalog) {
        std::shared_ptr<UsageWriter> to;
        {
            std::lock_guard lock(mu);
            busy = false;
            to = writer.lock();
            if (to) ++unreported;
        }
        // Outside the lock: a writer that cannot start tells at once.
        if (to)
            to->settle(std::move(key), std::move(rows), std::move(catalog), [weak = weak_from_this()](auto) {
                if (auto self = weak.lock()) self->reported();
            });
        std::lock_guard lock(mu);
        launch();
    }

    void reported() {
        std::lock_guard lock(mu);
        --unreported;
        launch();
    }

    // Its place does not answer: it waits at the end of the line.
    void left_behind(const std::string& key) {
        std::shared_ptr<UsageWriter> to;
        {
            std::lock_guard lock(mu);
            busy = false;
            to = writer.lock();
        }
        if (to) to->put_last(key);
        std::lock_guard lock(mu);
        launch();
    }

    // With `mu` held: posted to the pool, so that no lock of ours is held
    // while they run.
    void tell_past() {
        for (auto at = thens.begin(); at != thens.end();) {
            if (at->first > passed) {
                ++at;
                continue;
            }
            asio::post(pool, std::move(at->second));
            at = thens.erase(at);
        }
    }

    asio::thread_pool& pool;
    PostResolver* resolver;
    const std::shared_ptr<StalledPlaces> stalled;
    const std::shared_ptr<CatalogCache> catalogs;
    const std::chrono::milliseconds bound;

    std::mutex mu;
    std::weak_ptr<UsageWriter> writer;
    // Rows up to `upto` had their look; this pass has taken out those up to
    // `passed`.
    int64_t upto = 0;
    int64_t passed = 0;
    uint64_t pass = 0;
    std::deque<KeptPost> line;
    // A read or a post out on the resolver.
    bool busy = false;
    // Settles the writer has not reported on yet.
    std::size_t unreported = 0;
    std::vector<std::pair<int64_t, std::function<void()>>> thens;
};

KeptSettling::KeptSettling(asio::thread_pool& pool, PostResolver& resolver, std::shared_ptr<StalledPlaces> stalled,
                           std::shared_ptr<CatalogCache> catalogs, std::chrono::milliseconds bound)
    : state_(std::make_shared<State>(pool, resolver, std::move(stalled), std::move(catalogs), bound)) {}

KeptSettling::~KeptSettling() {
    std::lock_guard lock(state_->mu);
    state_->resolver = nullptr;
}

void KeptSettling::ready(std::weak_ptr<UsageWriter> writer, int64_t upto, std::function<void()> then) {
    state_->mark(std::move(writer), upto, std::move(then), false);
}

void KeptSettling::again(std::weak_ptr<UsageWriter> writer, int64_t upto, std::function<void()> then) {
    state_->mark(std::move(writer), upto, std::move(then), true);
}

}  // namespace velmont_deck::usage_collector
