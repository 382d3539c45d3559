#include "usage_collector/catalog_cache.hpp"

#include <system_error>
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

// A folder as a tree, a file by itself, and something missing through the
// folder it would appear in.
bool watch_path(fs_watch::FsWatcher& w, const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return w.watch_tree(p).has_value();
    fs::path missing = p;
    while (!fs::exists(missing, ec)) {
        fs::path parent = missing.parent_path();
        if (parent.empty() || parent == missing) return true;
        if (fs::exists(parent, ec)) break;
        missing = parent;
    }
    return w.watch_file(missing).has_value();
}

}  // namespace

CatalogCache::CatalogCache() : generation_(std::make_shared<std::atomic<uint64_t>>(1)) {}

CatalogCache::~CatalogCache() = default;

void CatalogCache::invalidate() {
    std::lock_guard lock(mu_);
    kept_.clear();
    sources_.reset();
    watcher_.reset();
    watching_ = false;
}

bool CatalogCache::watch(const core::Settings& settings) {
    watcher_.reset();
    auto watcher = fs_watch::FsWatcher::create([generation = generation_](const fs_watch::FsEvent& e) {
        if (e.kind != fs_watch::FsEvent::Kind::Synced) generation->fetch_add(1);
    });
    if (!watcher) return false;
    std::vector<fs::path> watched{core::Settings::config_path()};
    for (const auto& source : settings.resolve_sources()) watched.push_back(source.path);
    for (core::ToolId tool : core::internal_hooks::tracer_tools) {
        watched.push_back(core::settings::configured_path(settings.tools.get(tool).skills_path));
        watched.push_back(core::settings::configured_path(settings.tools.get(tool).agents_path));
    }
    for (const fs::path& p : watched)
        if (!watch_path(**watcher, p)) return false;
    watcher_ = std::move(*watcher);
    return true;
}

std::shared_ptr<const GlobalCatalog> CatalogCache::global_for(const core::Settings& settings, std::string_view tool) {
    std::lock_guard lock(mu_);
    const uint64_t now = generation_->load();
    if (!watching_ || watched_at_ != now) {
        // What is watched follows the settings, so the watches are set up
        // again along with the catalogs after any change.
        kept_.clear();
        watching_ = watch(settings);
        watched_at_ = generation_->load();
    }
    if (!watching_) return core::usage_catalog::build_global_catalog(settings, tool);
    const auto clock_now = std::chrono::steady_clock::now();
    auto current = [&](std::string_view t) {
        auto it = kept_.find(t);
        return it != kept_.end() && it->second.generation == watched_at_ && clock_now - it->second.built < longest_kept;
    };
    if (current(tool)) return kept_.find(tool)->second.global;
    // Every tool's part is made from the same look at the library and the
    // tools' folders, taken once per change.
    if (!sources_ || sources_generation_ != watched_at_ || clock_now - sources_taken_ >= longest_kept) {
        sources_ = std::make_shared<const GlobalSources>(core::usage_catalog::scan_global_sources(settings));
        sources_generation_ = watched_at_;
        sources_taken_ = clock_now;
    }
    Kept fresh{core::usage_catalog::build_global_catalog(settings, *sources_, tool), watched_at_, clock_now};
    auto global = fresh.global;
    kept_.insert_or_assign(std::string(tool), std::move(fresh));
    return global;
}

void CatalogCache::prepare(const core::Settings& settings, const std::vector<std::string>& tools) {
    for (const std::string& tool : tools) (void)global_for(settings, tool);
}

std::shared_ptr<const GlobalCatalog> CatalogCache::kept_since(std::string_view tool,
                                                              std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mu_);
    auto kept = kept_.find(tool);
    if (!watching_ || watched_at_ != generation_->load() || kept == kept_.end() ||
        kept->second.generation != watched_at_ || kept->second.built < since)
        return nullptr;
    return kept->second.global;
}

std::shared_ptr<const GlobalCatalog> CatalogCache::rebuild(const core::Settings& settings, std::string_view tool) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        generation = watched_at_;
    }
    // Outside the lock: the posts that know what they name go on meanwhile.
    const auto started = std::chrono::steady_clock::now();
    auto sources = std::make_shared<const GlobalSources>(core::usage_catalog::scan_global_sources(settings));
    auto global = core::usage_catalog::build_global_catalog(settings, *sources, tool);
    std::lock_guard lock(mu_);
    // A change seen meanwhile has the next catalog built anew anyway.
    if (!watching_ || generation != watched_at_) return global;
    if (!sources_ || sources_generation_ != generation || sources_taken_ <= started) {
        sources_ = std::move(sources);
        sources_generation_ = generation;
        sources_taken_ = started;
    }
    auto kept = kept_.find(tool);
    if (kept == kept_.end()) kept_.emplace(std::string(tool), Kept{global, generation, started});
    else if (kept->second.built <= started) kept->second = Kept{global, generation, started};
    return global;
}

Catalog CatalogCache::catalog(const core::Settings& settings, std::string_view tool,
                              const std::vector<fs::path>& roots) {
    Catalog catalog(global_for(settings, tool));
    catalog.add_repository_entries(tool, roots);
    return catalog;
}

core::usage_catalog::CatalogSource CatalogCache::source(const core::Settings& settings) {
    return [this, settings](std::string_view tool, const std::vector<fs::path>& roots) {
        return catalog(settings, tool, roots);
    };
}

core::usage_catalog::CatalogSource CatalogCache::drain_source(const core::Settings& settings) {
    auto rebuilt = std::make_shared<std::map<std::string, std::shared_ptr<const GlobalCatalog>, std::less<>>>();
    return [this, settings, rebuilt](std::string_view tool, const std::vector<fs::path>& roots) {
        auto at = rebuilt->find(tool);
        if (at == rebuilt->end()) at = rebuilt->emplace(std::string(tool), rebuild(settings, tool)).first;
        Catalog catalog(at->second);
        catalog.add_repository_entries(tool, roots);
        return catalog;
    };
}

}  // namespace velmont_deck::usage_collector
