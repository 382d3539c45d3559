/*
 * Collects the capabilities of all sources into one sorted list, with the problems met on the way.
 * scan_all calls walk for each source and kind, and walk starts a Walker that lists folders
 * recursively and appends to the shared item and error lists. scan_all then merges the items by
 * shadow key, where the first source to provide a key wins, so the sources must come in priority
 * order.
 */
#include "library/scanner.hpp"

#include <algorithm>
#include <map>

#include "base/ascii_text.hpp"
#include "base/tree_walk.hpp"
#include "json/write.hpp"
#include "library/hook_manifest.hpp"
#include "library/mcp.hpp"

namespace velmont_core::scanner {

namespace {

using tree_walk::EntryType;
using tree_walk::Listing;

// The marker file that makes a folder an item, or none for file kinds.
const char* marker_for(CapabilityKind kind) {
    switch (kind) {
        case CapabilityKind::Skill: return "SKILL.md";
        case CapabilityKind::Hook: return "hook.json";
        case CapabilityKind::Mcp: return "mcp.json";
        // Without a marker the walker makes no items from folders and looks only at file names.
        default: return nullptr;
    }
}

bool is_file_item(CapabilityKind kind, std::string_view name) {
    std::string_view ext = ascii_text::extension_of(name);
    if (kind == CapabilityKind::Rule) return ascii_text::iequals(ext, "md") || ascii_text::iequals(ext, "mdc");
    return (kind == CapabilityKind::Agent || kind == CapabilityKind::Command) && ascii_text::iequals(ext, "md");
}

std::string key_text(CapabilityKind kind, std::string_view relative) {
    std::string key(wire_name(kind));
    key += ':';
    key += json::lossy_utf8(relative);
    // The result reads like "hook:a/b", with the path relative to the kind folder.
    return key;
}

// The key under which sources hide each other's items: kind and path, so a
// hook shadows by folder even after its manifest gave it another id.
std::string shadow_key(const CapabilityItem& item) { return key_text(item.kind, item.relative_path.native()); }

class Walker {
public:
    // The source, both lists and the limits are held by reference, so they must outlive the
    // walker.
    Walker(CapabilityKind kind, const SourceConfig& source, std::vector<CapabilityItem>& items,
           std::vector<ScanError>& errors, const Options& options)
        : kind_(kind),
          marker_(marker_for(kind)),
          source_(source),
          ref_(source.portable_ref()),
          items_(items),
          errors_(errors),
          limits_(options.limits),
          listed_(options.listed) {}

    // `behind_link`: the folder was reached through a link.
    void list(const fs::path& folder, const std::string& relative, unsigned depth, CoreResult<Listing> opened,
              bool behind_link = false) {
        // The caller opens the folder and hands over the outcome, so a failure is recorded in one
        // place, against the folder itself, and its siblings are still walked.
        if (!opened) {
            errors_.push_back(ScanError{folder, opened.error().message()});
            return;
        }
        Listing& listing = *opened;
        // Held until the call returns, so that the folder counts as being on the path while its
        // sub-folders are walked.
        auto step = on_path_.enter(listing.id());
        if (!step) return;
        std::vector<tree_walk::Entry> seen;
        while (auto entry = listing.next()) {
            // Leaves before keep is reached, so a half-read listing is not handed on as complete.
            if (limits_.abandoned()) return;
            // Recorded before any filter, so the kept listing also has the entries that give no
            // item.
            if (listed_) seen.push_back(*entry);
            const std::string& name = entry->name;
            if (!entry->utf8_name) {
                errors_.push_back(ScanError::name_not_utf8(folder / name));
                // Such an entry gives no item, and if it is a folder it is not entered.
                continue;
            }
            if (entry->type == EntryType::Folder) {
                if (name == "__archived__" || limits_.leaves_out(listing, *entry, behind_link)) continue;
                std::string child_relative = relative.empty() ? name : relative + "/" + name;
                fs::path child = folder / name;
                // An item folder is still walked below, so items may lie inside one another. Since
                // only children are tested, the kind folder itself does not become an item.
                if (marker_ && listing.has_file((name + "/" + marker_).c_str())) add_folder_item(child, child_relative, name);
                // At depth 15 a child is listed at 16. At depth 16 the child's marker is still
                // tested above, but the child is not listed.
                if (depth + 1 <= max_depth)
                    list(child, child_relative, depth + 1, Listing::open(child),
                         behind_link || (!limits_.left_out_behind_links.empty() && listing.is_link(*entry)));
            } else if (entry->type == EntryType::File && is_file_item(kind_, name)) {
                std::string child_relative = relative.empty() ? name : relative + "/" + name;
                add_file_item(folder / name, child_relative, name);
            }
        }
        if (listed_) listed_->keep(folder, std::move(seen));
    }

private:
    // Gives every item its path-based id and marks it valid; the callers then override what a
    // manifest says differently.
    CapabilityItem make_item(fs::path full, const std::string& relative, std::string name) {
        CapabilityItem item;
        item.id = key_text(kind_, relative);
        item.kind = kind_;
        item.name = std::move(name);
        item.source_path = std::move(full);
        item.relative_path = relative;
        item.source_id = source_.id;
        item.source_label = source_.label;
        item.source = ref_;
        item.valid = true;
        return item;
    }

    void add_folder_item(fs::path full, const std::string& relative, const std::string& name) {
        CapabilityItem item = make_item(std::move(full), relative, json::lossy_utf8(name));
        if (kind_ == CapabilityKind::Hook) {
            // A manifest that fails leaves the folder's id; the validation
            // step marks the item afterwards.
            if (auto m = hook_sync::load_manifest(item.source_path)) {
                // The manifest's id replaces the path in the item's id, while relative_path stays,
                // which is what shadow_key relies on.
                item.id = "hook:" + m->id;
                item.name = m->name ? *m->name : m->id;
            }
        } else if (kind_ == CapabilityKind::Mcp) {
            auto m = mcp::load_manifest(item.source_path);
            if (m) {
                item.name = std::move(m->name);
            } else {
                // A refused manifest still yields an item, under its folder's name and with the
                // reason attached, so the fault can be shown.
                item.valid = false;
                item.validation_errors.push_back(std::move(m.error().message));
            }
        }
        items_.push_back(std::move(item));
    }

    void add_file_item(fs::path full, const std::string& relative, std::string_view file_name) {
        // Only the last extension is cut: "a.b.md" is named "a.b", while its id keeps the full
        // file name.
        std::string_view stem = file_name.substr(0, file_name.rfind('.'));
        items_.push_back(make_item(std::move(full), relative, json::lossy_utf8(stem)));
    }

    CapabilityKind kind_;
    const char* marker_;
    const SourceConfig& source_;
    SourceRef ref_;
    std::vector<CapabilityItem>& items_;
    std::vector<ScanError>& errors_;
    const tree_walk::Limits& limits_;
    tree_walk::Listings* listed_;
    tree_walk::WalkPath on_path_;
};

bool is_folder(const fs::path& p) { return tree_walk::folder_id(p).has_value(); }

}  // namespace

void walk(const fs::path& kind_folder, const fs::path& folder, CapabilityKind kind, const SourceConfig& source,
          unsigned depth, std::vector<CapabilityItem>& items, std::vector<ScanError>& errors,
          const Options& options) {
    if (depth > max_depth) return;
    std::string relative;
    if (folder != kind_folder) {
        // Two spellings of the same folder, such as one with a trailing slash, compare unequal but
        // give ".", which must count as the empty path or ids would start with "./".
        fs::path rel = folder.lexically_relative(kind_folder);
        if (rel != ".") relative = rel.generic_string();
    }
    Walker(kind, source, items, errors, options).list(folder, relative, depth, Listing::open(folder));
}

ScanResult scan_all(const std::vector<SourceConfig>& sources, const Options& options) {
    ScanResult result;
    struct Provided {
        CapabilityItem item;
        std::string label;
    };
    std::map<std::string, Provided> by_key;
    // Remembers the order of discovery, which the map loses by sorting its keys. Map iterators
    // stay valid when more entries are inserted.
    std::vector<std::map<std::string, Provided>::iterator> first_seen;

    for (const SourceConfig& source : sources) {
        if (!is_folder(source.path)) {
            result.errors.push_back(ScanError{source.path, "source folder is missing or not a directory"});
            continue;
        }
        std::vector<CapabilityItem> items;
        for (CapabilityKind kind : options.kinds) {
            fs::path kind_folder = source.path / library_folder(kind);
            // A source need not have a folder for each kind, so a missing one is passed over
            // without an error, unlike a missing source.
            if (!is_folder(kind_folder) || options.limits.leaves_out_root(kind_folder)) continue;
            walk(kind_folder, kind_folder, kind, source, 0, items, result.errors, options);
        }
        for (CapabilityItem& item : items) {
            // Computed before the item is moved into the map.
            std::string key = shadow_key(item);
            auto found = by_key.find(key);
            if (found != by_key.end()) {
                result.errors.push_back(ScanError{item.source_path, "shadowed by higher-priority source \"" +
                                                                        found->second.label +
                                                                        "\", which already provides " + key});
                continue;
            }
            auto [it, _] = by_key.emplace(std::move(key), Provided{std::move(item), source.label});
            first_seen.push_back(it);
        }
    }

    result.items.reserve(first_seen.size());
    for (auto it : first_seen) result.items.push_back(std::move(it->second.item));
    // Hooks at different paths may carry the same manifest id and then both remain. The stable
    // sort keeps them in order of discovery, so the higher-priority source comes first.
    std::stable_sort(result.items.begin(), result.items.end(),
                     [](const CapabilityItem& a, const CapabilityItem& b) { return a.id < b.id; });
    return result;
}

}  // namespace velmont_core::scanner
