#pragma once
// The kept catalog of a tool built again for the posts that named what it
// did not know: a skill renamed behind a link in the library, which no
// watch sees, costs no post. Such a post waits for the next rebuild of its
// tool's global part, and only what that rebuild still does not know goes
// unresolved. However many posts miss, the rebuilds of one tool start at
// least `interval` apart, and every post that missed before one starts
// takes its part; the interval leaves a waiting post well inside the one
// second that the tracer script gives it.
//
// A waiting post is a handler under a timer of the collector's pool, not a
// thread: the rebuilds run one at a time on a strand of the pool, and a
// post goes on with the fresh part on any of the pool's threads. Made with
// the pool and ended before it, so that what still waits goes with the
// connections it belongs to.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "settings/settings.hpp"
#include "usage/usage_catalog.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class CatalogCache;

class CatalogRebuilds {
public:
    using Fresh = std::function<void(std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog>)>;

    CatalogRebuilds(boost::asio::thread_pool& pool, CatalogCache& cache);
    ~CatalogRebuilds();
    CatalogRebuilds(const CatalogRebuilds&) = delete;
    CatalogRebuilds& operator=(const CatalogRebuilds&) = delete;

    // Calls `then`, on the pool, with a global part of `tool` whose look at
    // the library began at or after `since`: the kept one when it is that
    // recent, else the next rebuild's (on the newest settings handed in).
    void after(const velmont_core::Settings& settings, std::string_view tool,
               std::chrono::steady_clock::time_point since, Fresh then);

    static constexpr std::chrono::milliseconds interval{500};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmont_deck::usage_collector
