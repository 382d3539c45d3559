#include "usage_collector/catalog_cache.hpp"

#include <algorithm>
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
    Kept fresh{core::usage_catalog::build_global_catalog(settings, *sources_, tool), watched_at_, clock_now, {}};
    auto global = fresh.global;
    kept_.insert_or_assign(std::string(tool), std::move(fresh));
    return global;
}

void CatalogCache::prepare(const core::Settings& settings, const std::vector<std::string>& tools) {
    for (const std::string& tool : tools) (void)global_for(settings, tool);
}

std::optional<Catalog> CatalogCache::look_afresh(const core::Settings& settings, std::string_view tool,
                                                const std::vector<fs::path>& roots,
                                                const std::vector<std::string>& unmatched) {
    std::shared_ptr<const GlobalCatalog> global;
    {
        std::lock_guard lock(mu_);
        auto kept = kept_.find(tool);
        // Without a kept part, every catalog was built afresh already.
        if (kept == kept_.end() || !watching_) return std::nullopt;
        const bool new_name = std::any_of(unmatched.begin(), unmatched.end(), [&](const std::string& name) {
            return !kept->second.looked_for.contains(name);
        });
        const auto now = std::chrono::steady_clock::now();
        auto last = last_fresh_look_.find(tool);
        if (!new_name || (last != last_fresh_look_.end() && now - last->second < fresh_look_interval))
            return std::nullopt;
        last_fresh_look_.insert_or_assign(std::string(tool), now);
        sources_ = std::make_shared<const GlobalSources>(core::usage_catalog::scan_global_sources(settings));
        sources_generation_ = watched_at_;
        sources_taken_ = now;
        Kept fresh{core::usage_catalog::build_global_catalog(settings, *sources_, tool), watched_at_, now, {}};
        fresh.looked_for.insert(unmatched.begin(), unmatched.end());
        global = fresh.global;
        kept->second = std::move(fresh);
    }
    Catalog catalog(std::move(global));
    catalog.add_repository_entries(tool, roots);
    return catalog;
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

}  // namespace velmont_deck::usage_collector
