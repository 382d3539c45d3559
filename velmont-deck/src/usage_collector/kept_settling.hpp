#pragma once
// Kept posts attributed once the look they waited for has come, and
// settled (usage_pending): read back from the database in line, a chunk at
// a time, and each attributed on the resolver, one after another. What
// waits is in the database alone: the settling remembers only up to which
// row the posts had their look and how far it has gone, so that however
// many wait (every post waits while every resolving thread is caught) and
// however often they are handed over again, memory holds a chunk.
//
// A post's attribution looks at its paths and its project, so it is
// bounded as a post's own work is (bounded_step.hpp): one whose look does
// not answer in time is left to the thread it caught, stays kept, and is
// put at the end of the line, and the settling goes on with the next on
// another thread; one whose places have caught work (stalled_places.hpp)
// is passed over without a thread. Both are tried again by the next pass
// from the first post, once the rest of the line has gone by: a spool
// drain's, a start's, or the one begun when caught work comes back (its
// file system answered).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class CatalogCache;
class PostResolver;
class StalledPlaces;
class UsageWriter;

class KeptSettling {
public:
    KeptSettling(boost::asio::thread_pool& pool, PostResolver& resolver, std::shared_ptr<StalledPlaces> stalled,
                 std::shared_ptr<CatalogCache> catalogs, std::chrono::milliseconds bound);
    // The resolver goes after it; what comes back afterwards launches
    // nothing.
    ~KeptSettling();
    KeptSettling(const KeptSettling&) = delete;
    KeptSettling& operator=(const KeptSettling&) = delete;

    // The kept posts in rows up to `upto` had the look they waited for:
    // each is attributed against its tool's kept part and handed to
    // `writer`, after those before it; one no longer kept is passed, and
    // one whose store fails or whose writer is gone stays kept. `then`,
    // when given, runs on the pool once the settling has gone past `upto`.
    void ready(std::weak_ptr<UsageWriter> writer, int64_t upto, std::function<void()> then = {});
    // The same, from the first post in line: what was passed over before
    // is tried again.
    void again(std::weak_ptr<UsageWriter> writer, int64_t upto, std::function<void()> then = {});

    // Read back at once.
    static constexpr std::size_t chunk = 256;

private:
    struct State;
    const std::shared_ptr<State> state_;
};

}  // namespace velmont_deck::usage_collector
