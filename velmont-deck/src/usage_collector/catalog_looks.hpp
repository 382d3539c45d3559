#pragma once
// The looks at the library that the collector's misses wait for. What a
// post names that its tool's kept catalog misses is kept (usage_pending)
// and answered, then attributed once a look that began after the post came
// has run. However many wait, looks run one at a time, at least `interval`
// apart, and after a look that kept the processor busy, four times the
// processor time it took: a library that is large, or busy with changes,
// never takes more than a fifth of a core. A look that only waited (on a
// file system slow to answer) costs no pause, and no pause runs past what
// the oldest waiting post's bound leaves for a look as long as the last
// one. A look that cannot finish holds no post for ever: a post that has
// waited `LookBounds::wait` is attributed against the kept catalog as it is
// (the stored events that name no capability are resolved again at the
// next start). Only time bounds the waiting, never their number, so that
// posts no look can resolve never push out one that a look could.
//
// A waiting post is a row of the database (where its batch is) on a strand
// of the collector's pool, not a thread: the kept posts that wait for the
// same look wait as one, with one bound, the oldest one's, and are handed
// on as the last of their rows. A look runs on a thread of its own, whose end nobody waits for:
// closing tells it to give up as soon as it can, and one stuck in a file
// system that no longer answers is left behind, sharing the cache, so that
// neither a quit nor a switch-off waits for it. Made with the pool and
// closed before it stops: what still waits then is kept in the database,
// and the next start or spool drain attributes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"
#include "usage/usage_catalog.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class CatalogCache;

struct LookBounds {
    // How long a post waits for a look at most.
    std::chrono::milliseconds wait{60'000};
};

class CatalogLooks {
public:
    using Clock = std::chrono::steady_clock;
    // What the kept posts that waited together are handed: the last of
    // their rows (usage_pending), which every row before it is kept before.
    using Then = std::function<void(int64_t upto)>;

    CatalogLooks(boost::asio::thread_pool& pool, std::shared_ptr<CatalogCache> cache, LookBounds bounds = {});
    ~CatalogLooks();
    CatalogLooks(const CatalogLooks&) = delete;
    CatalogLooks& operator=(const CatalogLooks&) = delete;

    // Hands the post kept in `row`, which came at `since`, to `then` on the
    // strand once a look that began after it has run, or the bound has
    // passed; the look on the settings as their file has them when it
    // begins, on the newest handed in while it does not read. Posts that
    // wait for the same look go to the first one's `then` together: the
    // callers of one collector hand in the same.
    void after(std::shared_ptr<const velmont_core::Settings> settings, Clock::time_point since, int64_t row,
               Then then);

    // Whether a look that began now has run, waited for here (at most
    // `LookBounds::wait`): false once closed or past the bound, and what
    // waited for it (a drain's kept posts) is left for the next try rather
    // than attributed against parts that did not look.
    bool look_now(const velmont_core::Settings& settings);
    // The kept parts (empty ones before any scan), with each batch's
    // repository part.
    velmont_core::usage_catalog::CatalogSource kept_source();

    // A look ahead of the first posts.
    void prepare(const velmont_core::Settings& settings);

    // Ends every wait of `look_now` at once and tells a running look to
    // give up; nothing more is looked for.
    void close();

    static constexpr std::chrono::milliseconds interval{500};

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmont_deck::usage_collector
