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
// the parts were made on changed, when the statuses cannot vouch (the
// library's own folders past their bound, a network file system), or when
// the last scan is ten minutes old, for what no status shows. A link's tree
// that would take the trail past its bound is left out of the trail and the
// scan, and stays left out for ten minutes. It holds no watch and no open
// file, so what it costs follows the library's size, never what a link in
// it leads to.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status_trail.hpp"
#include "settings/settings.hpp"
#include "usage/usage_catalog.hpp"

namespace velmont_deck::usage_collector {

class CatalogCache {
public:
    using Clock = std::chrono::steady_clock;

    // `scan` is the look at the library; `trail` bounds what its statuses
    // are kept for; `longest_kept` is how long a scan is kept at most, and
    // how long a link's tree that the trail left out for its bound stays
    // left out before a look walks it again.
    explicit CatalogCache(
        velmont_core::usage_catalog::LibraryScan scan = velmont_core::usage_catalog::scan_global_sources,
        velmont_core::status_trail::Options trail = {},
        std::chrono::milliseconds longest_kept = std::chrono::minutes(10));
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
    // unless the library's own folders (and the tools') are past the
    // trail's bound (then they stay as they were: a scan of them might never
    // end). A link's tree that would take the trail past it is left out of
    // the trail and the scan alike. Blocks; one at a time. Returns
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
    const std::chrono::milliseconds longest_kept_;

    // One look or check at a time; the trail is only touched under it.
    std::mutex looking_;
    // The looks that run or wait for `looking_`.
    std::atomic<int> looks_running_{0};
    // One check of `vouches_now` at a time: the calls that come meanwhile
    // take its answer.
    std::mutex checking_;
    velmont_core::status_trail::Trail trail_;
    // The trees of links the trail left out for its bound, handed to each
    // record from when the first was left out until `longest_kept_` after.
    std::vector<std::filesystem::path> links_left_out_;
    std::optional<Clock::time_point> left_out_since_;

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
