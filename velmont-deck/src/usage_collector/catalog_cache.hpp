#pragma once
// The global parts of the tools' usage catalogs, kept between the
// collector's requests: building one takes a library scan and an inventory
// of the tool's folders, far more than the collector may spend on a post
// that the tracer script waits for.
//
// A watch on the library sources, the traced tools' skills and agents
// folders, the settings file and wherever a link inside them leads (a
// skill renamed behind a link is a change too) counts the changes. A kept
// part that no change has come to since its look at the library began
// holds what a new look would find, so a post is attributed against it at
// once, whatever its names miss; after a change, or after ten minutes at
// the latest (for what a watch cannot see), the next look is awaited
// (catalog_rebuilds.hpp). When the watches cannot be set up, no kept part
// is ever taken as it stands.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    using Clock = std::chrono::steady_clock;

    explicit CatalogCache(
        velmont_core::usage_catalog::LibraryScan scan = velmont_core::usage_catalog::scan_global_sources);
    ~CatalogCache();
    CatalogCache(const CatalogCache&) = delete;
    CatalogCache& operator=(const CatalogCache&) = delete;

    // What a post that comes now can be attributed against, without waiting.
    struct Now {
        // The kept part of the tool when it holds every change made so
        // far; null when there is none, or a change came since its look.
        std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> current;
        // The count of changes seen so far, when every change made before
        // now has been counted; none without watches.
        std::optional<uint64_t> seen;
    };
    Now now(std::string_view tool);

    // The kept part of the tool when it holds every change made before a
    // post that came at `since` (having seen `seen` changes): its look
    // began later, or no change came between the two. Null otherwise.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> kept_since(std::string_view tool,
                                                                                 Clock::time_point since,
                                                                                 std::optional<uint64_t> seen);
    // The tool's global part from a new look, kept: the watches set up
    // anew when what they watch may have changed, and the library scanned
    // unless the last scan still holds every change.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> rebuild(const velmont_core::Settings& settings,
                                                                              std::string_view tool);

    // The catalogs of one spool drain or start, on these settings: each
    // tool's global part taken once, when the drain's first pair of the tool
    // asks (the kept one when it holds every change made so far, else a new
    // look), and kept for the rest; with each batch's repository part.
    velmont_core::usage_catalog::CatalogSource drain_source(const velmont_core::Settings& settings);

    // How many times the library was scanned.
    uint64_t scans() const { return scans_; }

    // Drops every kept part and the watches; the next request builds its own.
    void invalidate();

private:
    struct Kept {
        std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> global;
        // The count of changes when its look began; none without watches.
        std::optional<uint64_t> generation;
        // Every change made before then is in it.
        Clock::time_point holds_until;
        // When the scan it was made from began.
        Clock::time_point scanned;
    };

    // With `mu_` held: the changes counted, when every one made so far is.
    std::optional<uint64_t> seen_locked() const;
    // Whether `k` holds every change made before `at`, when `seen` changes
    // had been counted then.
    static bool holds_all(const Kept& k, std::optional<uint64_t> seen, Clock::time_point at);
    // The kept part when it holds every change made so far, else a new look.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> global_for(
        const velmont_core::Settings& settings, std::string_view tool);
    // A watcher over what the catalogs are built from; null when that fails.
    std::unique_ptr<fs_watch::FsWatcher> watch(const velmont_core::Settings& settings);
    // Waits a moment for the changes already made to be counted.
    void let_changes_in();

    const velmont_core::usage_catalog::LibraryScan scan_;
    // One look at a time: a second one at once would only repeat it.
    std::mutex looking_;
    mutable std::mutex mu_;
    std::map<std::string, Kept, std::less<>> kept_;
    // What the parts are made from, shared by every tool's part.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalSources> sources_;
    Kept sources_look_;
    // Moved on by every change the watches report.
    std::shared_ptr<std::atomic<uint64_t>> generation_;
    // Set by a change that can change what is to be watched: the next look
    // sets the watches up anew.
    std::shared_ptr<std::atomic<bool>> rewatch_;
    std::unique_ptr<fs_watch::FsWatcher> watcher_;
    std::atomic<uint64_t> scans_{0};
};

}  // namespace velmont_deck::usage_collector
