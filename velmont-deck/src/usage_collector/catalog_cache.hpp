#pragma once
// The global parts of the tools' usage catalogs, kept between the
// collector's requests: building one takes a library scan and an inventory
// of the tool's folders, far more than the collector may spend on a post
// that the tracer script waits for. A part is built again once the library
// sources, the traced tools' skills and agents folders or the settings file
// change (a watch on each), and after ten minutes at the latest, for what no
// watch sees (the target of a link inside them). When the watches cannot be
// set up, every catalog is built afresh.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "usage/usage_catalog.hpp"

namespace velmont_deck::fs_watch {
class FsWatcher;
}

namespace velmont_deck::usage_collector {

class CatalogCache {
public:
    CatalogCache();
    ~CatalogCache();
    CatalogCache(const CatalogCache&) = delete;
    CatalogCache& operator=(const CatalogCache&) = delete;

    // Catalogs on these settings: the kept global part of the tool (built
    // when missing or out of date) with the batch's repository part.
    velmont_core::usage_catalog::CatalogSource source(const velmont_core::Settings& settings);

    // Drops every kept part; the next request builds its own.
    void invalidate();

private:
    struct Kept {
        std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> global;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point built;
    };

    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> global_for(
        const velmont_core::Settings& settings, std::string_view tool);
    // Watches what the catalogs are built from; false when that fails.
    bool watch(const velmont_core::Settings& settings);

    std::mutex mu_;
    std::map<std::string, Kept, std::less<>> kept_;
    // Moved on by every change the watches report.
    std::shared_ptr<std::atomic<uint64_t>> generation_;
    std::unique_ptr<fs_watch::FsWatcher> watcher_;
    // The generation the watches were set up at: a change of the settings
    // file can change what is to be watched.
    uint64_t watched_at_ = 0;
    bool watching_ = false;
};

}  // namespace velmont_deck::usage_collector
