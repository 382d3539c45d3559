#pragma once
// The global parts of the tools' usage catalogs, kept between the
// collector's requests: building one takes a library scan and an inventory
// of the tool's folders, far more than the collector may spend on a post
// that the tracer script waits for. A part is built again once the library
// sources, the traced tools' skills and agents folders or the settings file
// change (a watch on each), and after ten minutes at the latest, for what no
// watch sees (the target of a link inside them). A post that names what the
// kept part does not know has it built afresh (catalog_rebuilds.hpp), so
// that a change behind a link costs no post. When the watches cannot be
// set up, every catalog is built afresh.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

    // The catalog on these settings: the kept global part of the tool
    // (built when missing or out of date) with the batch's repository part.
    velmont_core::usage_catalog::Catalog catalog(const velmont_core::Settings& settings, std::string_view tool,
                                                 const std::vector<std::filesystem::path>& roots);
    // The same as a source of catalogs for the store's callers.
    velmont_core::usage_catalog::CatalogSource source(const velmont_core::Settings& settings);
    // The catalogs of one spool drain: each tool's global part rebuilt when
    // the drain's first pair of the tool asks, and kept for the rest of it.
    // A spooled event may name what came after the kept part was built, and
    // the drain is its one replay.
    velmont_core::usage_catalog::CatalogSource drain_source(const velmont_core::Settings& settings);

    // The kept global part of the tool when its look at the library began
    // at or after `since` and no change was seen since; null otherwise.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> kept_since(
        std::string_view tool, std::chrono::steady_clock::time_point since);
    // The tool's global part from a new look at the library and the tools'
    // folders, kept when the watches run.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> rebuild(const velmont_core::Settings& settings,
                                                                              std::string_view tool);

    // Builds the global parts of these tools ahead of their first posts.
    void prepare(const velmont_core::Settings& settings, const std::vector<std::string>& tools);

    // Drops every kept part and the watches; the next request builds its own.
    void invalidate();

private:
    struct Kept {
        std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> global;
        uint64_t generation = 0;
        // When the look at the library it was built from began.
        std::chrono::steady_clock::time_point built;
    };

    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> global_for(
        const velmont_core::Settings& settings, std::string_view tool);
    // Watches what the catalogs are built from; false when that fails.
    bool watch(const velmont_core::Settings& settings);

    std::mutex mu_;
    std::map<std::string, Kept, std::less<>> kept_;
    // What the parts are built from, kept as the parts are.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalSources> sources_;
    uint64_t sources_generation_ = 0;
    std::chrono::steady_clock::time_point sources_taken_;
    // Moved on by every change the watches report.
    std::shared_ptr<std::atomic<uint64_t>> generation_;
    std::unique_ptr<fs_watch::FsWatcher> watcher_;
    // The generation the watches were set up at: a change of the settings
    // file can change what is to be watched.
    uint64_t watched_at_ = 0;
    bool watching_ = false;
};

}  // namespace velmont_deck::usage_collector
