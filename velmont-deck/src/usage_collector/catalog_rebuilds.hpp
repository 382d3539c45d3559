#pragma once
// The kept catalog of a tool built again for the posts that came after a
// change of the library: such a post is answered and kept (usage_pending),
// and attributed once a look at the library that holds every change made
// before it has run. However many posts wait, the rebuilds of one tool
// start at least `interval` apart; every post that came before one starts,
// or while it runs with no change since it began, takes its part.
//
// A waiting post is a handler under a timer of the collector's pool, not a
// thread: the rebuilds, and the posts that go on with a fresh part, run one
// at a time on a strand of the pool, so that hundreds waiting on one look
// take one thread and the others go on answering. Made with
// the pool and ended before it: what still waits is kept in the database,
// and the next start or spool drain attributes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

class CatalogRebuilds {
public:
    using Fresh = std::function<void(std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog>)>;

    CatalogRebuilds(boost::asio::thread_pool& pool, CatalogCache& cache);
    ~CatalogRebuilds();
    CatalogRebuilds(const CatalogRebuilds&) = delete;
    CatalogRebuilds& operator=(const CatalogRebuilds&) = delete;

    // Calls `then`, on the strand, with a global part of `tool` that holds
    // every change made before a post that came at `since`, having seen
    // `seen` changes (CatalogCache::kept_since): the kept one when it does,
    // else the next rebuild's (on the newest settings handed in).
    void after(const velmont_core::Settings& settings, std::string_view tool,
               std::chrono::steady_clock::time_point since, std::optional<uint64_t> seen, Fresh then);
    // Builds the global parts of these tools ahead of their first posts.
    void prepare(const velmont_core::Settings& settings, const std::vector<std::string>& tools);

    static constexpr std::chrono::milliseconds interval{500};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmont_deck::usage_collector
