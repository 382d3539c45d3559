#include "usage_collector/catalog_cache.hpp"

#include <vector>

namespace velmont_deck::usage_collector {

namespace core = velmont_core;
using core::status_trail::Verdict;
using core::usage_catalog::GlobalCatalog;
using core::usage_catalog::GlobalSources;

namespace {

constexpr std::chrono::minutes longest_kept{10};
// Scans of one look, when the library keeps changing while they run.
constexpr int most_scans_per_look = 3;

}  // namespace

CatalogCache::CatalogCache(core::usage_catalog::LibraryScan scan, core::status_trail::Options trail)
    : scan_(std::move(scan)), trail_options_(std::move(trail)) {}

void CatalogCache::invalidate() {
    std::lock_guard one_look(looking_);
    trail_ = {};
    key_.clear();
    scanned_.reset();
    std::lock_guard lock(mu_);
    sources_.reset();
    parts_.clear();
    asked_.clear();
    ++generation_;
}

std::shared_ptr<const GlobalCatalog> CatalogCache::kept(std::string_view tool) {
    {
        std::lock_guard lock(mu_);
        asked_.emplace(tool);
        if (auto at = parts_.find(tool); at != parts_.end()) return at->second;
        if (!sources_) return nullptr;
    }
    // One build at a time, so that the posts that come meanwhile take the
    // part once it is built instead of each building its own; the posts of
    // tools whose parts are there go on.
    std::lock_guard one_build(building_);
    std::shared_ptr<const GlobalSources> sources;
    core::Settings settings;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        if (auto at = parts_.find(tool); at != parts_.end()) return at->second;
        sources = sources_;
        settings = settings_;
        generation = generation_;
    }
    Part part = core::usage_catalog::build_global_catalog(settings, *sources, tool);
    std::lock_guard lock(mu_);
    if (generation == generation_) parts_.emplace(std::string(tool), part);
    return part;
}

bool CatalogCache::still_current(const std::string& key, Clock::time_point now) {
    if (!scanned_ || key != key_ || now - *scanned_ >= longest_kept) return false;
    ++checks_;
    return trail_.check() == Verdict::Unchanged;
}

void CatalogCache::look(const core::Settings& settings) {
    std::lock_guard one_look(looking_);
    const Clock::time_point began = Clock::now();
    std::string key = core::usage_catalog::catalog_settings_key(settings);
    if (still_current(key, began)) return;
    trail_ = {};
    std::shared_ptr<const GlobalSources> sources;
    core::status_trail::Trail trail;
    for (int scan = 1; scan <= most_scans_per_look; ++scan) {
        // Recorded before the scan reads: a change while it runs shows in
        // the next check.
        trail = core::usage_catalog::record_library_trail(settings, trail_options_);
        if (trail.entries() >= trail_options_.max_entries) return;
        ++scans_;
        sources = std::make_shared<const GlobalSources>(scan_(settings));
        // A change while it ran may have torn the scan (a folder renamed
        // under it is listed twice, or not at all): it is taken again.
        if (!trail.vouches() || trail.check() == Verdict::Unchanged) break;
        trail = {};
    }
    std::vector<std::string> tools;
    {
        std::lock_guard lock(mu_);
        tools.assign(asked_.begin(), asked_.end());
    }
    std::map<std::string, Part, std::less<>> parts;
    for (const std::string& tool : tools) parts.emplace(tool, core::usage_catalog::build_global_catalog(settings, *sources, tool));
    trail_ = std::move(trail);
    key_ = std::move(key);
    scanned_ = began;
    std::lock_guard lock(mu_);
    sources_ = std::move(sources);
    settings_ = settings;
    parts_ = std::move(parts);
    ++generation_;
}

}  // namespace velmont_deck::usage_collector
