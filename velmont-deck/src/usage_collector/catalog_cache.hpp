#pragma once
// The global parts of the tools' usage catalogs, kept between the
// collector's requests: building one takes a library scan and an inventory
// of the tool's folders, far more than the collector may spend on a post
// that the tracer script waits for.
//
// A post whose names all hit its tool's kept part is attributed against it
// at once while the part is vouched for (`vouches_now`); what the part
// misses, or a hit it cannot vouch for, waits for the next look
// (catalog_looks.hpp). A look first checks the status of everything the
// last scan read (status_trail.hpp): a few thousand stats when nothing that
// counts changed, and a new scan only when something did, when the settings
// the parts were made on changed, when the statuses cannot vouch (past
// their bound, a network file system), or when the last scan is ten minutes
// old, for what no status shows. It holds no watch and no open file, so
// what it costs follows the library's size, never what a link in it leads
// to.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/status_trail.hpp"
#include "settings/settings.hpp"
#include "usage/usage_catalog.hpp"

namespace velmont_deck::usage_collector {

class CatalogCache {
public:
    using Clock = std::chrono::steady_clock;

    // `scan` is the look at the library; `trail` bounds what its statuses
    // are kept for.
    explicit CatalogCache(
        velmont_core::usage_catalog::LibraryScan scan = velmont_core::usage_catalog::scan_global_sources,
        velmont_core::status_trail::Options trail = {});
    CatalogCache(const CatalogCache&) = delete;
    CatalogCache& operator=(const CatalogCache&) = delete;

    // The tool's part from the last scan, built from it on the first ask;
    // null before any scan. Every tool asked for once has its part built by
    // each scan from then on.
    std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog> kept(std::string_view tool);

    // Whether a post whose names all hit the kept parts may be attributed
    // against them now: true when their statuses were checked and found
    // unchanged within about a second of `now`, or when a check now (taken
    // only when no look runs; a few ms) finds them unchanged. False when no
    // scan was made yet, a look runs, the settings changed (settings_saved),
    // the last scan is ten minutes old, the statuses cannot vouch, or
    // something changed: the post then waits for a look as a miss does.
    // Never blocks on a running look; concurrent calls share one check.
    bool vouches_now(Clock::time_point now = Clock::now());

    // The settings were saved: when what the parts are built from changed
    // (catalog_settings_key), nothing is vouched for until a look on the new
    // settings has run. Cheap; never waits for a look.
    void settings_saved(const velmont_core::Settings& settings);

    // A look that begins now: afterwards the kept parts hold what it found,
    // unless the library is past the trail's bound (then they stay as they
    // were: a scan of it might never end). Blocks; one at a time. Returns
    // early, keeping the parts as they were, once `*abandon` is true
    // (checked between the entries the trail records or checks and the
    // folders the scan lists).
    void look(const velmont_core::Settings& settings, const std::atomic<bool>* abandon = nullptr);

    // How many times the library was scanned, and its statuses checked.
    uint64_t scans() const { return scans_; }
    uint64_t checks() const { return checks_; }

    // Drops every kept part and the statuses; the next look scans.
    void invalidate();

private:
    using Part = std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog>;

    // With `looking_` held: whether the kept parts still hold what a scan
    // on these settings would find.
    bool still_current(const std::string& key, Clock::time_point now, const std::atomic<bool>* abandon);
    // With `looking_` held: whether the statuses are unchanged now; any
    // other answer spends the trail.
    bool check_trail(const std::atomic<bool>* abandon);

    const velmont_core::usage_catalog::LibraryScan scan_;
    const velmont_core::status_trail::Options trail_options_;

    // One look or check at a time; the trail is only touched under it.
    std::mutex looking_;
    // The looks that run or wait for `looking_`.
    std::atomic<int> looks_running_{0};
    // One check of `vouches_now` at a time: the calls that come meanwhile
    // take its answer.
    std::mutex checking_;
    velmont_core::status_trail::Trail trail_;

    // What identifies the last scan and the last check that found its
    // statuses unchanged.
    mutable std::mutex state_mu_;
    std::string key_;
    std::optional<std::string> saved_key_;
    std::optional<Clock::time_point> scanned_;
    std::optional<Clock::time_point> checked_;

    std::mutex building_;
    mutable std::mutex mu_;
    std::shared_ptr<const velmont_core::usage_catalog::GlobalSources> sources_;
    velmont_core::Settings settings_;
    // Moved on by every scan, so that a part built from older sources is
    // not kept.
    uint64_t generation_ = 0;
    std::map<std::string, Part, std::less<>> parts_;
    // The tools asked for so far: a scan builds their parts at once.
    std::set<std::string, std::less<>> asked_;

    std::atomic<uint64_t> scans_{0};
    std::atomic<uint64_t> checks_{0};
};

}  // namespace velmont_deck::usage_collector
