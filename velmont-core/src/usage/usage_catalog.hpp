#pragma once
// The skills and agents that one tool's usage events can be attributed to,
// with the name look-ups that resolve a mention, and the attribution of a
// normalised batch (usage_attribution.hpp) to them.
//
// A catalog has two parts: the global one (the library's skills and agents,
// and the tool's own installed ones that are no copy or link of a library
// item) and the repository one (what the repositories around the batch's
// workspace folders keep in the folders the tool reads). The global part is
// the expensive one (a library scan and an inventory of the tool's
// folders) and the same for every batch of a tool, so a caller may keep it
// between batches; the repository part is found for each batch.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/status_trail.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "settings/settings.hpp"
#include "usage/post_receipts.hpp"
#include "usage/usage_attribution.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_catalog {

namespace fs = std::filesystem;

struct CatalogEntry {
    CapabilityItem item;
    // The skill's SKILL.md or the agent's file, every link followed.
    fs::path canonical_path;
    // Repository entries only: the repository root in "~/" form.
    std::optional<std::string> workspace_root;
    CapabilityScope scope = CapabilityScope::Global;
};

// Registered names and the one name each slug stands for (none when two
// different names share it).
struct NameIndex {
    std::unordered_set<std::string> known_names;
    std::unordered_map<std::string, std::optional<std::string>> slug_names;
};

// The global part of one tool's catalog, never changed once built.
struct GlobalCatalog {
    std::vector<CatalogEntry> entries;
    // The entries' items, in entry order, for the store's resolution, and
    // its look-ups over them.
    std::vector<CapabilityItem> items;
    usage_store::ItemIndex index;
    // For an installed item of the tool that has the kind and name of a
    // library item: the library file it came from, or none when that cannot
    // be told or two installed items of the name disagree.
    std::unordered_map<std::string, std::optional<fs::path>> installed_origins;
    NameIndex names;
    // Entry positions by item name, and the first entry of each canonical
    // path, for the look-ups of every event.
    std::unordered_map<std::string, std::vector<std::size_t>> by_name;
    std::unordered_map<std::string, std::size_t> by_path;
};

class Catalog {
public:
    explicit Catalog(std::shared_ptr<const GlobalCatalog> global);

    // Global entries first, then the repository ones.
    std::size_t size() const { return global_->entries.size() + repository_.size(); }
    const CatalogEntry& entry(std::size_t i) const;
    const std::vector<CatalogEntry>& repository_entries() const { return repository_; }
    const GlobalCatalog& global() const { return *global_; }

    bool is_known(const std::string& name) const;
    // The name a slug stands for; none when it is unknown or ambiguous.
    std::optional<std::string> slug_target(const std::string& slug) const;
    // Absent: no installed item of the name shadows a library item.
    const std::optional<fs::path>* installed_origin(const std::string& name) const;
    // The first entry whose canonical path is `p`.
    const CatalogEntry* entry_at(const fs::path& p) const;
    // Entries named exactly `name`, in catalog order.
    std::vector<const CatalogEntry*> named(const std::string& name, CapabilityScope scope) const;

    usage_store::CapabilityItems items() const { return {global_->items, repository_items_, &global_->index}; }

    // The repository part; see build_catalog.
    void add_repository_entries(std::string_view source_tool, const std::vector<fs::path>& workspace_roots);

    // Registers a name and the slug of it (NameIndex).
    void register_lookup(const std::string& name, const std::string& canonical);

private:
    std::shared_ptr<const GlobalCatalog> global_;
    std::vector<CatalogEntry> repository_;
    std::vector<CapabilityItem> repository_items_;
    // Names registered by the repository part, over the global ones.
    std::unordered_set<std::string> known_;
    std::unordered_map<std::string, std::optional<std::string>> slugs_;
};

// Where attribution takes the catalog of a tool and a batch's workspace
// roots from: built afresh, or from a global part kept between batches.
using CatalogSource = std::function<Catalog(std::string_view source_tool, const std::vector<fs::path>& roots)>;

// What every tool's global part is made from: the library's skills and
// agents, each with its file resolved and read once, and the items
// installed in the tools' own folders. One look serves every tool.
struct GlobalSources {
    struct LibraryItem {
        CapabilityItem item;
        // None when the item's file does not resolve.
        std::optional<fs::path> canonical_path;
        // The "name:" of a skill's front matter, when it differs.
        std::optional<std::string> front_matter_name;
    };
    std::vector<LibraryItem> library;
    std::vector<CapabilityItem> installed;
};
// What a look at the library leaves out besides the program's own folder,
// and when it stops.
struct ScanOptions {
    // The trees that the look's trail left out for its bound
    // (status_trail::Trail::links_left_out): not entered where a link
    // leads to them.
    std::vector<fs::path> links_left_out;
    // Once it holds true, the scan returns early with what it found so far,
    // which the caller drops.
    const std::atomic<bool>* abandon = nullptr;
};
// Only the traced tools' folders are looked at, for only skills and agents
// count.
GlobalSources scan_global_sources(const Settings& settings, const ScanOptions& options = {});
// What a look at the library is, for its callers: scan_global_sources.
using LibraryScan = std::function<GlobalSources(const Settings& settings, const ScanOptions& options)>;

// The status of everything a library scan and the tools' inventories read
// for the global parts (the library's skills and agents folders, the traced
// tools' skills and agents folders with their records of copies), recorded
// before they read it: a later check tells whether a look now would find
// the same. The program's own folder is left out.
status_trail::Trail record_library_trail(const Settings& settings, status_trail::Options options = {});
// What the global parts take from the settings, as one text: parts made on
// settings of another text may not hold what a look on these would find.
std::string catalog_settings_key(const Settings& settings);

// The global part of `source_tool`'s catalog from a library scan and the
// inventory of the tool's folders, or from those already made.
std::shared_ptr<const GlobalCatalog> build_global_catalog(const Settings& settings, std::string_view source_tool);
std::shared_ptr<const GlobalCatalog> build_global_catalog(const Settings& settings, const GlobalSources& sources,
                                                          std::string_view source_tool);
// A whole catalog, built afresh.
Catalog build_catalog(const Settings& settings, std::string_view source_tool,
                      const std::vector<fs::path>& workspace_roots);
// Builds every catalog afresh.
CatalogSource fresh_catalogs(const Settings& settings);

// ASCII letters lower-cased, digits kept, every run of anything else one
// "-", none at either end (usage_store::normalize_skill_name).
std::string slug(std::string_view text);
// Absolute paths that resolve to existing folders, resolved, without
// repeats, in input order.
std::vector<fs::path> canonical_active_roots(const std::vector<fs::path>& roots);
// The nearest of `p` and its ancestors holding an entry named ".git".
std::optional<fs::path> find_repository_root(const fs::path& p);
// The folders of a repository that `tool` reads skills and agents from,
// for a workspace folder inside it.
std::vector<fs::path> documented_skill_roots(ToolId tool, const fs::path& workspace_root, const fs::path& repo_root);
std::vector<fs::path> documented_agent_roots(ToolId tool, const fs::path& workspace_root, const fs::path& repo_root);
// The entry of a library or installed item: its SKILL.md (or file)
// resolved; none when that does not resolve.
std::optional<CatalogEntry> global_entry(const CapabilityItem& item);

// --- attribution ----------------------------------------------------------

struct AttributedBatch {
    // At most one per attribution identity, in identity order.
    std::vector<usage_store::UsageEventInput> events;
};

// Resolves every occurrence against a catalog built for the batch's
// workspace roots, fills the rows' capability fields and invocation keys,
// and keeps the strongest occurrence per capability. The rows go to the
// store with the catalog's items, which its own resolution picks from.
AttributedBatch attribute_batch(usage_attribution::NormalizedBatch batch, const Catalog& catalog,
                                std::string_view source_tool);

// A batch's occurrences that the catalog resolves, and those it misses that
// a look at the library might resolve: a name, or the path of a SKILL.md
// or of an agent's file. The rest stay with the resolved ones, as do the
// workspace roots with both.
struct SplitBatch {
    usage_attribution::NormalizedBatch resolved;
    usage_attribution::NormalizedBatch missed;
    // How many of the resolved ones the catalog resolved: the others name
    // nothing it is asked about.
    std::size_t hits = 0;
    // What the hits lean on in the global part, for a check that the
    // library still holds it: the files they resolved through (each
    // entry's own, as the library's walk names it, and a tool's copy read
    // in its stead, by where it resolves to), and whether one was looked up
    // by name, so that an entry of that name standing anew elsewhere would
    // change it.
    std::vector<fs::path> hit_files;
    bool hit_by_name = false;
};
SplitBatch split_misses(usage_attribution::NormalizedBatch batch, const Catalog& catalog,
                        std::string_view source_tool);

// The workspace hint: the "~/" form of the one repository that every
// active root lies in; none for no root or several repositories.
std::optional<std::string> unique_workspace_root(const std::vector<fs::path>& active_roots);

// Resolves again the stored rows of one reference that have no capability
// but name a skill (usage_store::UsageStore::unresolved_references): whether
// they changed, or the store's error text. It looks at the reference's
// workspace, if it has one, and at what the catalogs look at there.
std::expected<bool, std::string> reconcile_reference(const usage_store::UsageStore& store,
                                                     const usage_store::UnresolvedUsageReference& ref,
                                                     const CatalogSource& catalogs);

// One payload normalised and attributed as a collected event is, with the
// catalog its rows were resolved against.
struct AttributedPayload {
    std::vector<usage_store::UsageEventInput> rows;
    Catalog catalog;
};
// Its rows in one transaction, with the receipt of `post` when it has an
// identity: the receipt is there exactly when the rows are. False, and
// nothing stored, when that post was stored already; the store's error
// text on failure.
std::expected<bool, std::string> store_attributed(const usage_store::UsageStore& store,
                                                  const AttributedPayload& attributed,
                                                  const std::optional<post_receipts::PostIdentity>& post);

}  // namespace velmont_core::usage_catalog
