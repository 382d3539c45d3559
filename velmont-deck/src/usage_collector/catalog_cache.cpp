#include "usage_collector/catalog_cache.hpp"

#include <algorithm>
#include <vector>

#include "base/read_cache.hpp"

namespace velmont_deck::usage_collector {

namespace core = velmont_core;
using core::status_trail::Verdict;
using core::usage_catalog::GlobalCatalog;
using core::usage_catalog::GlobalSources;

namespace {

// Scans of one look, when the library keeps changing while they run.
constexpr int most_scans_per_look = 3;
// How long after a check that found the statuses unchanged it vouches for
// the parts.
constexpr std::chrono::seconds vouched_for{1};

bool abandoned(const std::atomic<bool>* abandon) { return abandon && abandon->load(); }

// Counts a look from before it waits for its turn to after it ends.
class Running {
public:
    explicit Running(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Running() { --n_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    std::atomic<int>& n_;
};

}  // namespace

CatalogCache::CatalogCache(core::usage_catalog::LibraryScan scan, core::status_trail::Options trail,
                           std::chrono::milliseconds longest_kept)
    : scan_(std::move(scan)), trail_options_(std::move(trail)), longest_kept_(longest_kept) {}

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

bool CatalogCache::check_trail(const std::atomic<bool>* abandon) {
    ++checks_;
    if (trail_.check(abandon) == Verdict::Unchanged) return true;
    trail_ = {};
    return false;
}

bool CatalogCache::still_current(const std::string& key, Clock::time_point now, const std::atomic<bool>* abandon) {
    {
        std::lock_guard state(state_mu_);
        if (!scanned_ || key != key_ || now - *scanned_ >= longest_kept_) return false;
    }
    return check_trail(abandon);
}

CatalogCache::SettingsFile CatalogCache::settings_file_now() {
    auto bytes = core::read_cache::read_shared(core::Settings::config_path());
    return bytes ? std::move(*bytes) : nullptr;
}

bool CatalogCache::vouches_for(const GlobalCatalog& part, const core::usage_catalog::SplitBatch& hits,
                               Clock::time_point now) {
    if (looks_running_ > 0) return false;
    const SettingsFile file = settings_file_now();
    {
        std::lock_guard state(state_mu_);
        if (!scanned_ || (saved_key_ && *saved_key_ != key_) || now - *scanned_ >= longest_kept_) return false;
        // A file read just after its change is not kept, and read anew
        // each time: the same bytes are the same settings.
        if (file != settings_file_ && !(file && settings_file_ && *file == *settings_file_)) return false;
    }
    std::shared_lock one_look(looking_, std::try_to_lock);
    if (!one_look || looks_running_ > 0) return false;
    {
        // Taken before the look that made another part: what the hits
        // resolved to may not be there now.
        std::lock_guard lock(mu_);
        if (std::none_of(parts_.begin(), parts_.end(), [&](const auto& kept) { return kept.second.get() == &part; }))
            return false;
    }
    {
        std::lock_guard state(state_mu_);
        if (checked_ && now <= *checked_ + vouched_for) return true;
    }
    ++hit_checks_;
    return trail_.check_parts(hits.hit_files, hits.hit_by_name) == Verdict::Unchanged;
}

void CatalogCache::settings_saved(const core::Settings& settings) {
    std::string key = core::usage_catalog::catalog_settings_key(settings);
    std::lock_guard state(state_mu_);
    saved_key_ = std::move(key);
}

void CatalogCache::look(const core::Settings& settings, const std::atomic<bool>* abandon) {
    const Running running(looks_running_);
    std::unique_lock one_look(looking_);
    look_with(settings, settings_file_now(), abandon);
}

void CatalogCache::look_at_saved(const core::Settings& fallback, const std::atomic<bool>* abandon) {
    const Running running(looks_running_);
    std::unique_lock one_look(looking_);
    // The file's status first: a change after it shows at the next hit.
    SettingsFile file = settings_file_now();
    auto saved = core::Settings::load();
    look_with(saved ? *saved : fallback, std::move(file), abandon);
}

void CatalogCache::look_with(const core::Settings& settings, SettingsFile file, const std::atomic<bool>* abandon) {
    const Clock::time_point began = Clock::now();
    std::string key = core::usage_catalog::catalog_settings_key(settings);
    if (still_current(key, began, abandon)) {
        std::lock_guard state(state_mu_);
        checked_ = began;
        settings_file_ = std::move(file);
        return;
    }
    trail_ = {};
    {
        std::lock_guard state(state_mu_);
        checked_.reset();
    }
    if (abandoned(abandon)) return;
    if (left_out_since_ && began - *left_out_since_ >= longest_kept_) {
        links_left_out_.clear();
        left_out_since_.reset();
    }
    core::status_trail::Options options = trail_options_;
    options.abandon = abandon;
    options.links_left_out = links_left_out_;
    std::shared_ptr<const GlobalSources> sources;
    core::status_trail::Trail trail;
    std::vector<std::filesystem::path> left_out;
    std::optional<Clock::time_point> verified;
    for (int scan = 1; scan <= most_scans_per_look; ++scan) {
        // Recorded before the scan reads: a change while it runs shows in
        // the next check.
        trail = core::usage_catalog::record_library_trail(settings, options);
        if (abandoned(abandon) || trail.entries() >= trail_options_.max_entries) return;
        ++scans_;
        // What the trail left out, the scan leaves out: the catalog is what
        // the trail watches.
        left_out = trail.links_left_out();
        sources = std::make_shared<const GlobalSources>(scan_(settings, {.links_left_out = left_out, .abandon = abandon}));
        if (abandoned(abandon)) return;
        if (!trail.vouches()) break;
        // A change while it ran may have torn the scan (a folder renamed
        // under it is listed twice, or not at all): it is taken again.
        const Clock::time_point checking = Clock::now();
        ++checks_;
        if (trail.check(abandon) == Verdict::Unchanged) {
            verified = checking;
            break;
        }
        if (abandoned(abandon)) return;
        trail = {};
        // Taken again without walking what this one left out.
        options.links_left_out = left_out;
    }
    std::vector<std::string> tools;
    {
        std::lock_guard lock(mu_);
        tools.assign(asked_.begin(), asked_.end());
    }
    std::map<std::string, Part, std::less<>> parts;
    for (const std::string& tool : tools) {
        if (abandoned(abandon)) return;
        parts.emplace(tool, core::usage_catalog::build_global_catalog(settings, *sources, tool));
    }
    if (left_out.empty()) left_out_since_.reset();
    else if (!left_out_since_) left_out_since_ = began;
    links_left_out_ = std::move(left_out);
    trail_ = std::move(trail);
    {
        std::lock_guard state(state_mu_);
        key_ = std::move(key);
        scanned_ = began;
        checked_ = verified;
        settings_file_ = std::move(file);
    }
    std::lock_guard lock(mu_);
    sources_ = std::move(sources);
    settings_ = settings;
    parts_ = std::move(parts);
    ++generation_;
}

}  // namespace velmont_deck::usage_collector
