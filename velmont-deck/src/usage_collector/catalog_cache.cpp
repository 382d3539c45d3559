#include "usage_collector/catalog_cache.hpp"

#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "hooks/internal_hooks.hpp"
#include "watcher/fs_watcher.hpp"

namespace velmont_deck::usage_collector {

namespace core = velmont_core;
namespace fs = std::filesystem;
using core::usage_catalog::Catalog;
using core::usage_catalog::GlobalCatalog;
using core::usage_catalog::GlobalSources;

namespace {

constexpr std::chrono::minutes longest_kept{10};
// Scans of one look, when the library keeps changing while they run.
constexpr int most_scans_per_look = 3;

// How one path the catalogs are made from is watched: a folder as a tree;
// a file by itself, and something missing through the folder it would
// appear in, both through `files`. A link is watched as well as where it
// leads, so that a link made to lead elsewhere counts.
struct Watched {
    std::vector<fs::path> trees;
    std::vector<fs::path> files;
};

void plan_watch(const fs::path& p, Watched& w) {
    std::error_code ec;
    const bool link = fs::is_symlink(p, ec);
    if (link) w.files.push_back(p);
    if (fs::is_directory(p, ec)) return w.trees.push_back(p);
    if (link) {
        if (fs::path target = fs::canonical(p, ec); !ec) w.files.push_back(target);
        return;
    }
    fs::path missing = p;
    while (!fs::exists(missing, ec)) {
        fs::path parent = missing.parent_path();
        if (parent.empty() || parent == missing) return;
        if (fs::exists(parent, ec)) break;
        missing = parent;
    }
    w.files.push_back(missing);
}

}  // namespace

CatalogCache::CatalogCache(core::usage_catalog::LibraryScan scan)
    : scan_(std::move(scan)),
      generation_(std::make_shared<std::atomic<uint64_t>>(1)),
      rewatch_(std::make_shared<std::atomic<bool>>(false)) {}

CatalogCache::~CatalogCache() = default;

void CatalogCache::invalidate() {
    std::lock_guard lock(mu_);
    kept_.clear();
    sources_.reset();
    watcher_.reset();
}

std::unique_ptr<fs_watch::FsWatcher> CatalogCache::watch(const core::Settings& settings) {
    std::vector<fs::path> paths{core::Settings::config_path()};
    for (const auto& source : settings.resolve_sources()) paths.push_back(source.path);
    for (core::ToolId tool : core::internal_hooks::tracer_tools) {
        paths.push_back(core::settings::configured_path(settings.tools.get(tool).skills_path));
        paths.push_back(core::settings::configured_path(settings.tools.get(tool).agents_path));
    }
    Watched planned;
    for (const fs::path& p : paths) plan_watch(p, planned);
    // Folders below the trees, and where their links lead, are followed as
    // they come and go; what changes the set of them is a change of one of
    // the files (the settings, a folder that was missing), or a watch lost.
    auto files = std::make_shared<const std::set<fs::path>>(planned.files.begin(), planned.files.end());
    auto watcher = fs_watch::FsWatcher::create(
        [generation = generation_, rewatch = rewatch_, files](const fs_watch::FsEvent& e) {
            if (e.kind == fs_watch::FsEvent::Kind::Synced) return;
            if (e.kind != fs_watch::FsEvent::Kind::Changed || files->contains(e.path)) *rewatch = true;
            generation->fetch_add(1);
        },
        {.link_targets = true});
    if (!watcher) return nullptr;
    for (const fs::path& p : planned.trees)
        if (!(*watcher)->watch_tree(p)) return nullptr;
    for (const fs::path& p : planned.files)
        if (!(*watcher)->watch_file(p)) return nullptr;
    return std::move(*watcher);
}

std::optional<uint64_t> CatalogCache::seen_locked() const {
    if (!watcher_ || !watcher_->settled()) return std::nullopt;
    return generation_->load();
}

bool CatalogCache::holds_all(const Kept& k, std::optional<uint64_t> seen, Clock::time_point at) {
    return seen && k.generation == seen && at - k.scanned < longest_kept;
}

CatalogCache::Now CatalogCache::now(std::string_view tool) {
    std::lock_guard lock(mu_);
    Now out{nullptr, seen_locked()};
    auto kept = kept_.find(tool);
    if (kept != kept_.end() && holds_all(kept->second, out.seen, Clock::now())) out.current = kept->second.global;
    return out;
}

std::shared_ptr<const GlobalCatalog> CatalogCache::kept_since(std::string_view tool, Clock::time_point since,
                                                              std::optional<uint64_t> seen) {
    std::lock_guard lock(mu_);
    auto kept = kept_.find(tool);
    if (kept == kept_.end()) return nullptr;
    const Kept& k = kept->second;
    if (k.holds_until >= since) return k.global;
    if (holds_all(k, seen, since)) return k.global;
    return nullptr;
}

void CatalogCache::let_changes_in() {
    // A change made just before the look is counted first, so that the
    // look is not taken for out of date by the very change it holds.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mu_);
            if (!watcher_ || watcher_->settled()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::shared_ptr<const GlobalCatalog> CatalogCache::rebuild(const core::Settings& settings, std::string_view tool) {
    std::lock_guard one_look(looking_);
    std::shared_ptr<const GlobalSources> sources;
    Kept look;
    for (int scan = 1; !sources; ++scan) {
        bool rewatch = false;
        {
            std::lock_guard lock(mu_);
            rewatch = rewatch_->exchange(false) || !watcher_;
        }
        if (rewatch) {
            // Outside the lock: the walk takes a while, and posts go on
            // against the old watches meanwhile.
            auto watcher = watch(settings);
            std::lock_guard lock(mu_);
            watcher_ = std::move(watcher);
        }
        let_changes_in();
        {
            std::lock_guard lock(mu_);
            const Clock::time_point began = Clock::now();
            if (sources_ && holds_all(sources_look_, seen_locked(), began)) {
                // No change since the last scan: it holds everything a new
                // one would find.
                sources = sources_;
                look = sources_look_;
                look.holds_until = began;
                break;
            }
            look = Kept{nullptr, seen_locked(), began, began};
        }
        ++scans_;
        auto scanned = std::make_shared<const GlobalSources>(scan_(settings));
        std::lock_guard lock(mu_);
        // A change while it ran may have torn the scan (a folder renamed
        // under it is listed twice, or not at all): it is taken again.
        if (scan < most_scans_per_look && look.generation && seen_locked() != look.generation) continue;
        sources = std::move(scanned);
        if (!sources_ || sources_look_.holds_until <= look.holds_until) {
            sources_ = sources;
            sources_look_ = look;
        }
    }
    look.global = core::usage_catalog::build_global_catalog(settings, *sources, tool);
    std::lock_guard lock(mu_);
    Kept& kept = kept_[std::string(tool)];
    if (!kept.global || kept.holds_until <= look.holds_until) kept = look;
    return look.global;
}

std::shared_ptr<const GlobalCatalog> CatalogCache::global_for(const core::Settings& settings, std::string_view tool) {
    if (auto current = now(tool).current) return current;
    return rebuild(settings, tool);
}

core::usage_catalog::CatalogSource CatalogCache::drain_source(const core::Settings& settings) {
    auto taken = std::make_shared<std::map<std::string, std::shared_ptr<const GlobalCatalog>, std::less<>>>();
    return [this, settings, taken](std::string_view tool, const std::vector<fs::path>& roots) {
        auto at = taken->find(tool);
        if (at == taken->end()) at = taken->emplace(std::string(tool), global_for(settings, tool)).first;
        Catalog catalog(at->second);
        catalog.add_repository_entries(tool, roots);
        return catalog;
    };
}

}  // namespace velmont_deck::usage_collector
