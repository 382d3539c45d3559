#pragma once
// The global parts of the tools' usage catalogs, kept between the
// collector's requests: building one takes a library scan and an inventory
// of the tool's folders, far more than the collector may spend on a post
// that the tracer script waits for.
//
// A post whose names hit its tool's kept part is attributed against it at
// once while the part is vouched for (`vouches_for`): a check of what the
// hits lean on, a few stats whatever the library holds. What the part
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
#include <shared_mutex>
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

    // Whether a post whose names hit `part` (a kept part, as `kept` handed
    // it out) may be attributed against it now: true when `part` is still
    // the kept one, the settings file is as the last look found it, and a
    // check of what the hits lean on (split_misses: the files they
    // resolved through, with the links and folders on their way, and, for
    // a hit by name, the library's folders where an entry of that name
    // could now stand) finds it as the last scan read it, or the last look
    // found nothing changed a moment ago (about a second). Never the tree a
    // link leads to beyond a way, and never the whole trail: that is the
    // looks' work. False when no scan was made yet, a look runs, the
    // settings changed (settings_saved), the last scan is ten minutes old,
    // the statuses cannot vouch, or something changed: the post then waits
    // for a look as a miss does. Never blocks on a look; calls run side by
    // side.
    bool vouches_for(const velmont_core::usage_catalog::GlobalCatalog& part,
                     const velmont_core::usage_catalog::SplitBatch& hits, Clock::time_point now = Clock::now());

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
    // A look on the settings as their file has them now (on `fallback`
    // while it does not read), so that the file's status that vouches for
    // a hit afterwards is never newer than what the look went by.
    void look_at_saved(const velmont_core::Settings& fallback, const std::atomic<bool>* abandon = nullptr);

    // How many times the library was scanned, its statuses checked, and
    // what hits lean on checked.
    uint64_t scans() const { return scans_; }
    uint64_t checks() const { return checks_; }
    uint64_t hit_checks() const { return hit_checks_; }

private:
    using Part = std::shared_ptr<const velmont_core::usage_catalog::GlobalCatalog>;

    // The settings file's bytes as read_cache hands them out: the same
    // object while the file is unchanged and kept; null while it does not
    // read.
    using SettingsFile = std::shared_ptr<const std::string>;
    static SettingsFile settings_file_now();

    // With `looking_` held.
    void look_with(const velmont_core::Settings& settings, SettingsFile file, const std::atomic<bool>* abandon);
    // With `looking_` held: whether the kept parts still hold what a scan
    // on these settings would find.
    bool still_current(const std::string& key, Clock::time_point now, const std::atomic<bool>* abandon);
    // With `looking_` held: whether the statuses are unchanged now; any
    // other answer spends the trail.
    bool check_trail(const std::atomic<bool>* abandon);

    const velmont_core::usage_catalog::LibraryScan scan_;
    const velmont_core::status_trail::Options trail_options_;
    const std::chrono::milliseconds longest_kept_;

    // One look at a time, which alone changes the trail; the checks of
    // what hits lean on share it, and never wait for it.
    std::shared_mutex looking_;
    // The looks that run or wait for `looking_`.
    std::atomic<int> looks_running_{0};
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
    // The settings file as it was when the last look began.
    SettingsFile settings_file_;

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
    std::atomic<uint64_t> hit_checks_{0};
};

}  // namespace velmont_deck::usage_collector
