/*
 * Builds the catalog of skills and agents that usage events are matched against, and turns batches
 * of observed uses into rows that can be stored. A shared global part comes from the library and a
 * tool's installed items; a Catalog lays the entries of the active repositories over it without
 * changing it. Occurrences are looked up by canonical file path or by name, and an ambiguous name
 * stays unresolved rather than being guessed. Paths must be canonicalised before they are
 * compared, and global names must be registered before repository names, which inherit their slug
 * meanings. Resolved or kept occurrences become one row per identity, ready for a single
 * transaction.
 */
#include "usage/usage_catalog.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/file_io.hpp"
#include "base/front_matter.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "hooks/internal_hooks.hpp"
#include "json/write.hpp"
#include "library/scanner.hpp"
#include "library/workspace_inventory.hpp"
#include "projection/managed_copy_record.hpp"
#include "settings/adapter_registry.hpp"
#include "usage/usage_schema.hpp"

namespace velmont_core::usage_catalog {

namespace {

using usage_store::hash_usage_correlation;

// The documented root is depth 0, so folders up to 16 levels below it are still read. The bound
// also ends the walk when a folder link leads back to one of its own parents, because folder tests
// follow links.
constexpr unsigned max_depth = 16;

// The path must exist: a missing file or a broken link gives nullopt, not a half-resolved path.
// Callers compare results for equality, so both sides of a comparison have to come through here.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

// Follows links, so a link to a folder counts as one. An error, such as a denied parent, reads as
// "not a folder".
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string text_of(const fs::path& p) { return utf8::lossy(p.string()); }

// Ids and stored relative paths are made with this, so one item gets the same text whichever
// separator the platform uses.
std::string unix_text(const fs::path& p) {
    std::string t = text_of(p);
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
}

bool is_countable_kind(CapabilityKind k) { return k == CapabilityKind::Skill || k == CapabilityKind::Agent; }

// The file whose content stands for the item: a skill's SKILL.md, an
// agent's own file.
fs::path item_file(const CapabilityItem& item) {
    return item.kind == CapabilityKind::Skill ? item.source_path / "SKILL.md" : item.source_path;
}

// Records the name as written and its slug as known, then points the slug at the canonical item
// name. An empty slug is not recorded, since unrelated names would otherwise meet under it.
void register_into(NameIndex& index, const std::string& name, const std::string& canonical) {
    index.known_names.insert(name);
    std::string s = slug(name);
    if (s.empty()) return;
    index.known_names.insert(s);
    // A slug claimed by two different canonical names becomes nullopt and stays so. With A, then
    // B, then A again under one slug, the value goes A, nullopt, nullopt, because the test needs a
    // value to be there.
    auto [at, added] = index.slug_names.try_emplace(s, canonical);
    if (!added && at->second && *at->second != canonical) at->second.reset();
}

// The "name:" of a skill's front matter, when it differs from the item's.
std::optional<std::string> front_matter_name(const CapabilityItem& item) {
    // Agents have no second name here. For skills the text must open with "---" and a newline and
    // have a later closing "---" line; otherwise the item is known by its own name alone.
    if (item.kind != CapabilityKind::Skill) return std::nullopt;
    auto text = file_io::read_text(item.source_path / "SKILL.md");
    if (!text || !text->starts_with("---\n")) return std::nullopt;
    std::string_view body = std::string_view(*text).substr(4);
    std::size_t end = body.find("\n---");
    if (end == std::string_view::npos) return std::nullopt;
    for (std::string_view line : front_matter::lines(body.substr(0, end))) {
        auto rest = front_matter::value_of(line, "name");
        if (!rest) continue;
        // Quotes are stripped after the blanks around them, so a value written as "demo" in quotes
        // is compared as demo. A value that is empty or equal to the item's name does not end the
        // loop; a later name line may still count.
        std::string_view value = text_trim::trim(*rest);
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        if (!value.empty() && value != item.name) return std::string(value);
    }
    return std::nullopt;
}

template <class Register>
void index_item_names(const CapabilityItem& item, Register&& reg) {
    // Both names are registered against item.name, because entries are indexed by that name alone.
    // A use reported under the front matter name is led back to it through the slug.
    reg(item.name, item.name);
    if (auto other = front_matter_name(item)) reg(*other, item.name);
}

// Where a tool's installed copy or link of a library item came from.
std::optional<fs::path> installed_origin(const Settings& settings, std::string_view source_tool,
                                         const CapabilityItem& item, const std::vector<CatalogEntry>& so_far) {
    // An unknown tool name, or a tool outside the tracer set, has no configured folders to compare
    // with, so no origin is sought.
    auto tool = from_wire<ToolId>(source_tool);
    if (!tool || !internal_hooks::is_tracer_tool(*tool)) return std::nullopt;
    const ToolSettings& ts = settings.tools.get(*tool);
    const fs::path folder =
        velmont_core::settings::configured_path(item.kind == CapabilityKind::Skill ? ts.skills_path : ts.agents_path);
    const bool skill = item.kind == CapabilityKind::Skill;

    auto installed = resolved(item_file(item));
    // An installed file that resolves outside the tool's own folder was reached through a link,
    // and the link's target is itself the origin. If the folder cannot be resolved, its configured
    // path is compared as it stands.
    if (installed && !path_compare::is_at_or_under(resolved(folder).value_or(folder), *installed)) return installed;
    // A copy's record names its origin only while the copy's file is what
    // the program wrote there, and only for the library item of the copy's
    // own kind and name: a file of the user's at the copy's place, or
    // another copy put there by hand, is no use of the record's item.
    auto record = managed_copy::read_entry(folder, item.source_path);
    if (!record || record->source_hash.empty()) return std::nullopt;
    auto written = managed_copy::written_hash(*record, skill ? "SKILL.md" : "");
    if (!written || managed_copy::content_hash(item_file(item)) != *written) return std::nullopt;
    auto same_item = [&](const CatalogEntry& e) {
        return e.scope == CapabilityScope::Global && e.item.kind == item.kind && e.item.name == item.name;
    };
    // The recorded source path is tried first, but is accepted only if a global entry of the same
    // kind and name sits at that very file. A record pointing at something no longer in the
    // catalog falls through to the content check.
    if (installed)
        if (auto origin = resolved(skill ? record->source_path / "SKILL.md" : record->source_path))
            for (const CatalogEntry& e : so_far)
                if (same_item(e) && e.canonical_path == *origin) return origin;
    // By content: the one library entry of the kind and name whose source
    // hashes as the record says the copy's source did.
    std::set<fs::path> matches;
    // A set of canonical paths counts one file once even if several entries lead to it. Two
    // different files with the same content leave two matches, and then no origin is given rather
    // than an arbitrary one.
    for (const CatalogEntry& e : so_far)
        if (same_item(e) && managed_copy::content_hash(e.item.source_path) == record->source_hash)
            matches.insert(e.canonical_path);
    if (matches.size() != 1) return std::nullopt;
    return *matches.begin();
}

// Keeps the first entry per (scope, workspace root, canonical path); the
// paths are canonical, so their texts compare as the paths do.
void dedupe_entries(std::vector<CatalogEntry>& entries) {
    // The set lives outside the predicate and is captured by reference, so what has been seen
    // survives even if the algorithm copies the predicate.
    std::unordered_set<std::string> seen;
    std::erase_if(entries, [&](const CatalogEntry& e) {
        // The zero bytes keep neighbouring parts from running together, so a root ending in some
        // text cannot match a path beginning with it. An entry without a root simply leaves that
        // part out.
        std::string key(wire_name(e.scope));
        key.push_back('\0');
        if (e.workspace_root) key.append(*e.workspace_root).push_back('\0');
        key.push_back('\0');
        key.append(e.canonical_path.native());
        return !seen.insert(std::move(key)).second;
    });
}

CapabilityItem repository_item(CapabilityKind kind, std::string id, std::string name, const fs::path& source,
                               const fs::path& relative, const fs::path& repo_root) {
    CapabilityItem item;
    item.id = std::move(id);
    item.kind = kind;
    item.name = std::move(name);
    item.source_path = source;
    item.relative_path = relative;
    item.source_id = "workspace";
    item.source_label = "Workspace";
    item.source = {paths::tildify(repo_root), text_of(repo_root.filename())};
    item.valid = true;
    return item;
}

std::optional<CapabilityItem> repository_agent_item(const fs::path& repo_root, const fs::path& documented_root,
                                                    const fs::path& file) {
    // The id keeps the path and extension while the name is just the stem: team/reviewer.md below
    // the root gives the id "agent:team/reviewer.md" and the name "reviewer". A file outside the
    // documented root gives no item.
    fs::path relative = file.lexically_relative(documented_root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    std::string stem = text_of(file.stem());
    if (stem.empty()) return std::nullopt;
    return repository_item(CapabilityKind::Agent, "agent:" + unix_text(relative), std::move(stem), file, relative,
                           repo_root);
}

// Skill folders (or agent files) below a documented root, as repository
// entries; "__archived__" folders hide what they hold.
void collect_root(CapabilityKind kind, const fs::path& repo_root, const fs::path& documented_root,
                  const fs::path& folder, unsigned depth, std::vector<CatalogEntry>& out) {
    // A documented root need not exist; most repositories have few of them, so a missing one adds
    // nothing and is no error.
    if (depth > max_depth || !is_folder(folder)) return;
    // The root is resolved again at each level because the files found are compared in resolved
    // form. A link inside the root that leads to a file outside it is thereby left out.
    auto root = resolved(documented_root);
    if (!root) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    const std::string workspace_root = paths::tildify(repo_root);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (is_folder(p)) {
            if (p.filename() == "__archived__") continue;
            if (kind == CapabilityKind::Skill) {
                // A folder is a skill only if its SKILL.md exists and resolves inside the root.
                // For team/lint below the root the id is "skill:team/lint" and the name "lint". A
                // SKILL.md lying directly in the documented root makes no entry, as only its
                // subfolders are tested.
                auto file = resolved(p / "SKILL.md");
                fs::path relative = p.lexically_relative(documented_root);
                if (file && path_compare::is_at_or_under(*root, *file) && !relative.filename().empty())
                    out.push_back({repository_item(CapabilityKind::Skill, "skill:" + unix_text(relative),
                                                   text_of(p.filename()), p, relative, repo_root),
                                   *file, workspace_root, CapabilityScope::Workspace});
            }
            // The walk goes on below a skill folder too, so a skill nested in another gets its own
            // entry, with the longer relative path in its id.
            collect_root(kind, repo_root, documented_root, p, depth + 1, out);
            continue;
        }
        if (kind != CapabilityKind::Agent) continue;
        std::error_code fe;
        if (!fs::is_regular_file(p, fe)) continue;
        // The comparison is case-sensitive: reviewer.md is taken, reviewer.MD is not.
        const std::string ext = p.extension().string();
        if (ext != ".md" && ext != ".toml") continue;
        auto file = resolved(p);
        if (!file || !path_compare::is_at_or_under(*root, *file)) continue;
        if (auto item = repository_agent_item(repo_root, documented_root, p))
            out.push_back({std::move(*item), *file, workspace_root, CapabilityScope::Workspace});
    }
}

// Tells rows apart within a batch and feeds the hashes made from them. Scope and workspace root go
// in beside the item id because two repositories may both hold "skill:lint"; an unresolved use is
// told apart by the workspace hint and its name instead.
std::string identity_of(const usage_store::UsageEventInput& row, const CatalogEntry* entry,
                        const std::optional<std::string>& hint) {
    std::string id;
    if (entry) {
        id = std::string(wire_name(entry->scope));
        id.push_back('\0');
        id.append(entry->workspace_root.value_or(""));
        id.push_back('\0');
        id.append(entry->item.id);
    } else {
        id = "unresolved";
        id.push_back('\0');
        id.append(hint.value_or(""));
        id.push_back('\0');
        id.append(row.skill_name.value_or(""));
    }
    return id;
}

// Several entries of one name: the one the tool's own installed copy or
// link came from settles it.
const CatalogEntry* resolve_scope(const std::vector<const CatalogEntry*>& candidates, const Catalog& catalog,
                                  const std::string& name) {
    if (candidates.empty()) return nullptr;
    // Counts files, not entries: candidates reached by different routes but resolving to one file
    // are not ambiguous, and the first of them is returned.
    auto distinct_paths = [](const std::vector<const CatalogEntry*>& list) {
        std::set<fs::path> paths;
        for (const CatalogEntry* e : list) paths.insert(e->canonical_path);
        return paths.size();
    };
    if (distinct_paths(candidates) == 1) return candidates.front();
    // There are two ways to have no answer: a null pointer means nothing was noted under this
    // name, an empty optional means the origin is unknown or disputed. Either leaves the ambiguity
    // standing.
    const std::optional<fs::path>* origin = catalog.installed_origin(name);
    if (!origin || !*origin) return nullptr;
    std::vector<const CatalogEntry*> matching;
    for (const CatalogEntry* e : candidates)
        if (e->canonical_path == **origin) matching.push_back(e);
    return !matching.empty() && distinct_paths(matching) == 1 ? matching.front() : nullptr;
}

// Whether an occurrence by path names what a catalog can hold.
bool names_catalog_file(const fs::path& p) {
    // The name is taken from the last non-empty part, so a trailing separator does not hide it.
    // This looks at text alone and does not touch the disk.
    if (p.is_relative()) return false;
    std::string last;
    for (const auto& part : p)
        if (!part.empty() && part != "/") last = part.string();
    return last == "SKILL.md" || usage_attribution::agent_name_from_path(p);
}

const CatalogEntry* resolve_occurrence(const usage_attribution::NormalizedOccurrence& o, const Catalog& catalog,
                                       std::string_view source_tool) {
    // A path outranks a name. When the path matches no entry the name is not tried, since a file
    // known to lie elsewhere must not be credited to an item that happens to share its name.
    if (o.path) {
        if (!names_catalog_file(*o.path)) return nullptr;
        auto file = resolved(*o.path);
        return file ? catalog.entry_at(*file) : nullptr;
    }
    if (!o.event.skill_name) return nullptr;
    const std::string& name = *o.event.skill_name;
    // The slug leads to the canonical name that entries are indexed by. If the slug is unknown or
    // ambiguous, the name is looked up exactly as reported.
    const std::string lookup = catalog.slug_target(slug(name)).value_or(name);
    auto workspace = catalog.named(lookup, CapabilityScope::Workspace);
    auto global = catalog.named(lookup, CapabilityScope::Global);
    // Claude Code reads the user's own skills before a project's.
    const bool global_first = source_tool == "claude";
    // The second scope is asked not only when the first holds nothing, but also when the first is
    // ambiguous and resolve_scope gives null.
    const CatalogEntry* first = resolve_scope(global_first ? global : workspace, catalog, lookup);
    return first ? first : resolve_scope(global_first ? workspace : global, catalog, lookup);
}

}  // namespace

// Uses the store's own normalisation, so names compared here agree with those it compares.
std::string slug(std::string_view text) { return usage_store::normalize_skill_name(text); }

// Relative roots are dropped because they would depend on the process's working directory.
// Resolving comes before the duplicate test, so a folder and a link to it count once; the order of
// first appearance is kept.
std::vector<fs::path> canonical_active_roots(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (const fs::path& r : roots) {
        if (!r.is_absolute()) continue;
        auto c = resolved(r);
        if (!c || !is_folder(*c) || std::find(out.begin(), out.end(), *c) != out.end()) continue;
        out.push_back(std::move(*c));
    }
    return out;
}

std::optional<fs::path> find_repository_root(const fs::path& p) {
    // Any kind of .git entry marks the root, including the plain file that a linked worktree has.
    // The folder itself is tested before its parents, so the innermost repository wins.
    for (fs::path at = p;; at = at.parent_path()) {
        std::error_code ec;
        (void)fs::symlink_status(at / ".git", ec);
        if (!ec) return at;
        // The parent of a filesystem root is that root, and a relative path shrinks to empty;
        // without these two tests the loop would never end.
        if (at == at.parent_path() || at.empty()) return std::nullopt;
    }
}

namespace {

// The active root and its ancestors up to and including the repository root.
std::vector<fs::path> ancestor_chain(const fs::path& workspace_root, const fs::path& repo_root) {
    std::vector<fs::path> chain;
    // For the repository /r and the workspace /r/a/b this gives /r/a/b, /r/a, /r, nearest first. A
    // workspace outside the repository gives an empty list.
    for (fs::path at = workspace_root; path_compare::is_at_or_under(repo_root, at); at = at.parent_path()) {
        chain.push_back(at);
        // Needed when the repository root is the filesystem root, where the loop condition would
        // hold for ever.
        if (at == at.parent_path()) break;
    }
    return chain;
}

// Bases vary slowest: bases x, y with folders f, g give x/f, x/g, y/f, y/g. Nearer folders
// therefore come first, and deduplication keeps the earliest entry.
std::vector<fs::path> each(const std::vector<fs::path>& bases, std::initializer_list<const char*> folders) {
    std::vector<fs::path> out;
    for (const fs::path& b : bases)
        for (const char* f : folders) out.push_back(b / f);
    return out;
}

}  // namespace

// The roots are candidates and may not exist on disk. Cursor is looked up at the repository root
// alone, the other listed tools at each level of the chain; an unlisted tool has none, so its
// catalog gets no repository skills.
std::vector<fs::path> documented_skill_roots(ToolId tool, const fs::path& workspace_root, const fs::path& repo_root) {
    const auto chain = ancestor_chain(workspace_root, repo_root);
    switch (tool) {
        case ToolId::Codex: return each(chain, {".agents/skills"});
        case ToolId::Claude: return each(chain, {".claude/skills"});
        case ToolId::Cursor:
            return each({repo_root}, {".agents/skills", ".cursor/skills", ".claude/skills", ".codex/skills"});
        case ToolId::Kiro: return each(chain, {".kiro/skills"});
        case ToolId::Grok: return each(chain, {".grok/skills", ".agents/skills"});
        default: return {};
    }
}

// Chosen separately from the skill roots, as a tool's agent folders need not mirror them: Codex
// has two per level here but one for skills.
std::vector<fs::path> documented_agent_roots(ToolId tool, const fs::path& workspace_root, const fs::path& repo_root) {
    const auto chain = ancestor_chain(workspace_root, repo_root);
    switch (tool) {
        case ToolId::Codex: return each(chain, {".codex/agents", ".agents/agents"});
        case ToolId::Claude: return each(chain, {".claude/agents"});
        case ToolId::Cursor: return each({repo_root}, {".cursor/agents", ".agents/agents"});
        case ToolId::Kiro: return each(chain, {".kiro/agents"});
        case ToolId::Grok: return each(chain, {".grok/agents", ".agents/agents"});
        default: return {};
    }
}

std::optional<CatalogEntry> global_entry(const CapabilityItem& item) {
    auto file = resolved(item_file(item));
    if (!file) return std::nullopt;
    return CatalogEntry{item, std::move(*file), std::nullopt, CapabilityScope::Global};
}

GlobalSources scan_global_sources(const Settings& settings, const ScanOptions& options) {
    scanner::Options scan;
    scan.kinds = {CapabilityKind::Skill, CapabilityKind::Agent};
    // The state folder is kept out of the scan, so what the program stores there is not taken for
    // library items.
    scan.limits = tree_walk::Limits::leaving_out({paths::state_dir()}, options.links_left_out, options.abandon);
    GlobalSources sources;
    for (CapabilityItem& item : scanner::scan_all(settings.resolve_sources(), scan).items) {
        // An abandoned scan returns what it has so far, without the installed items, so its result
        // must not be kept as a full catalog source.
        if (scan.limits.abandoned()) return sources;
        // Both values are read from the item before it is moved into the list; moving it first
        // would leave them reading an emptied path.
        std::optional<fs::path> canonical = resolved(item_file(item));
        std::optional<std::string> other = front_matter_name(item);
        sources.library.push_back({std::move(item), std::move(canonical), std::move(other)});
    }
    sources.installed = workspace_inventory::installed_skills_and_agents(settings, internal_hooks::tracer_tools, scan.limits);
    return sources;
}

// Watches the folders the global catalog is drawn from: the skill and agent folders of the library
// sources, then those of the enabled tracer tools. A new input to the scan needs a matching root
// here, or its changes go unnoticed.
status_trail::Trail record_library_trail(const Settings& settings, status_trail::Options options) {
    const status_trail::Rules skills{{"SKILL.md", std::string(managed_copy::record_file_name)}, {}, {"SKILL.md"}};
    const status_trail::Rules agents{{std::string(managed_copy::record_file_name)}, {"md", "toml"}, {}};
    std::vector<status_trail::Root> roots;
    for (const SourceConfig& source : settings.resolve_sources()) {
        roots.push_back({source.path / library_folder(CapabilityKind::Skill), skills});
        roots.push_back({source.path / library_folder(CapabilityKind::Agent), agents});
    }
    for (ToolId tool : internal_hooks::tracer_tools) {
        const ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
        if (!adapter.enabled) continue;
        roots.push_back({adapter.skills, skills});
        roots.push_back({adapter.agents, agents});
    }
    options.left_out.push_back(paths::state_dir());
    options.skipped_names.push_back("__archived__");
    return status_trail::Trail::record(std::move(roots), std::move(options));
}

// A text that changes when the settings behind a global catalog change. Sources are written in
// order, so reordering them also changes the key, and the home folder is included because
// shortened and configured paths depend on it.
std::string catalog_settings_key(const Settings& settings) {
    json::Value key = json::Value::object();
    json::Value sources = json::Value::array();
    for (const SourceConfig& source : settings.resolve_sources()) {
        json::Value s = json::Value::object();
        s.push("id", source.id);
        s.push("label", source.label);
        s.push("path", text_of(source.path));
        sources.push_back(std::move(s));
    }
    key.push("sources", std::move(sources));
    key.push("tools", json::to_value(settings.tools));
    key.push("home", text_of(paths::home_dir()));
    return json::to_text(key).value_or("");
}

std::shared_ptr<const GlobalCatalog> build_global_catalog(const Settings& settings, std::string_view source_tool) {
    return build_global_catalog(settings, scan_global_sources(settings), source_tool);
}

std::shared_ptr<const GlobalCatalog> build_global_catalog(const Settings& settings, const GlobalSources& sources,
                                                          std::string_view source_tool) {
    auto g = std::make_shared<GlobalCatalog>();
    auto reg = [&g](const std::string& name, const std::string& canonical) { register_into(g->names, name, canonical); };

    // Kind and name go together, so an installed agent is not mistaken for a library skill of the
    // same name.
    std::set<std::pair<CapabilityKind, std::string>> library_names;
    for (const GlobalSources::LibraryItem& l : sources.library) {
        library_names.emplace(l.item.kind, l.item.name);
        reg(l.item.name, l.item.name);
        // An item whose file cannot be resolved still has its names registered here, but gets no
        // entry: its name is known while nothing can be matched to it.
        if (l.front_matter_name) reg(*l.front_matter_name, l.item.name);
        if (l.canonical_path)
            g->entries.push_back(CatalogEntry{l.item, *l.canonical_path, std::nullopt, CapabilityScope::Global});
    }

    // For the tool claude the prefix is "installed::claude::", which singles out that tool's items
    // from the combined list of all tracer tools.
    const std::string prefix = "installed::" + std::string(source_tool) + "::";
    // The tool's own copies of library items, each with the library file it
    // was made from: reading the copy is a use of that item.
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const CapabilityItem& item : sources.installed) {
        if (!item.id.starts_with(prefix) || !is_countable_kind(item.kind)) continue;
        index_item_names(item, reg);
        // An installed item with no library counterpart is an entry in its own right. One that has
        // a counterpart adds no entry, as that would make the name ambiguous with its own copy.
        if (!library_names.contains({item.kind, item.name})) {
            if (auto e = global_entry(item)) g->entries.push_back(std::move(*e));
            continue;
        }
        // The library loop above has to be finished by now, because the origin is searched for
        // among the entries gathered so far.
        std::optional<fs::path> origin = installed_origin(settings, source_tool, item, g->entries);
        if (origin)
            if (auto installed = resolved(item_file(item)); installed && *installed != *origin)
                copies.emplace_back(std::move(*installed), *origin);
        // Origins are kept by name alone, so a skill and an agent, or two copies, may share one.
        // If their origins differ or one is unknown, the value becomes nullopt and stays so.
        auto [at, added] = g->installed_origins.try_emplace(item.name, origin);
        if (!added && at->second && (!origin || *origin != *at->second)) at->second.reset();
    }

    // Must come before the indexes are filled: by_name and by_path hold positions in entries, and
    // a later removal would shift them.
    dedupe_entries(g->entries);
    for (std::size_t i = 0; i < g->entries.size(); ++i) {
        const CatalogEntry& e = g->entries[i];
        g->items.push_back(e.item);
        g->by_name[e.item.name].push_back(i);
        g->by_path.try_emplace(e.canonical_path.string(), i);
    }
    // Copies are added after the real entries, and try_emplace leaves an existing path alone, so a
    // copy's path cannot displace an entry that owns it. A copy whose origin has no entry is
    // skipped.
    for (const auto& [copy, origin] : copies)
        if (auto at = g->by_path.find(origin.string()); at != g->by_path.end())
            g->by_path.try_emplace(copy.string(), at->second);
    g->index = usage_store::ItemIndex(g->items);
    return g;
}

Catalog::Catalog(std::shared_ptr<const GlobalCatalog> global) : global_(std::move(global)) {}

// Positions run through the global entries first and then the repository ones: with 10 global
// entries, 12 is the third repository entry. The index must be below the combined count.
const CatalogEntry& Catalog::entry(std::size_t i) const {
    const auto& g = global_->entries;
    return i < g.size() ? g[i] : repository_[i - g.size()];
}

// The global part is shared and constant, so repository names go into this catalog's own sets,
// which are laid over it.
void Catalog::register_lookup(const std::string& name, const std::string& canonical) {
    known_.insert(name);
    std::string s = slug(name);
    if (s.empty()) return;
    known_.insert(s);
    auto [at, added] = slugs_.try_emplace(s);
    // A slug first seen here starts from its global meaning, so a clash across the two parts is
    // noticed. If the global slug stands for A and the repository brings B, the local value starts
    // as A and is then reset; a slug already ambiguous globally stays ambiguous.
    if (added) {
        // The slug's meaning so far, from the global part.
        auto g = global_->names.slug_names.find(s);
        at->second = g == global_->names.slug_names.end() ? std::optional<std::string>(canonical) : g->second;
        if (g == global_->names.slug_names.end()) return;
    }
    if (at->second && *at->second != canonical) at->second.reset();
}

bool Catalog::is_known(const std::string& name) const {
    return global_->names.known_names.contains(name) || known_.contains(name);
}

std::optional<std::string> Catalog::slug_target(const std::string& s) const {
    // The local value is returned even when it is nullopt. Falling through to the global part
    // would bring back a meaning that a repository item has made ambiguous.
    if (auto at = slugs_.find(s); at != slugs_.end()) return at->second;
    if (auto at = global_->names.slug_names.find(s); at != global_->names.slug_names.end()) return at->second;
    return std::nullopt;
}

const std::optional<fs::path>* Catalog::installed_origin(const std::string& name) const {
    auto at = global_->installed_origins.find(name);
    return at == global_->installed_origins.end() ? nullptr : &at->second;
}

// The path must already be canonical, as it is compared as it stands. If the global part and a
// repository both hold the file, the global entry is returned.
const CatalogEntry* Catalog::entry_at(const fs::path& p) const {
    if (auto at = global_->by_path.find(p.string()); at != global_->by_path.end()) return &global_->entries[at->second];
    for (const CatalogEntry& e : repository_)
        if (e.canonical_path == p) return &e;
    return nullptr;
}

// The pointers lead into this catalog and its shared global part, so they must not outlive them.
// No match gives an empty list.
std::vector<const CatalogEntry*> Catalog::named(const std::string& name, CapabilityScope scope) const {
    std::vector<const CatalogEntry*> out;
    if (scope == CapabilityScope::Global) {
        if (auto at = global_->by_name.find(name); at != global_->by_name.end())
            for (std::size_t i : at->second) out.push_back(&global_->entries[i]);
    }
    for (const CatalogEntry& e : repository_)
        if (e.scope == scope && e.item.name == name) out.push_back(&e);
    return out;
}

void Catalog::add_repository_entries(std::string_view source_tool, const std::vector<fs::path>& workspace_roots) {
    auto tool = from_wire<ToolId>(source_tool);
    if (!tool || !internal_hooks::is_tracer_tool(*tool)) return;
    std::vector<CatalogEntry> found;
    for (const fs::path& active : canonical_active_roots(workspace_roots)) {
        // A folder outside any repository serves as its own root, so its documented folders are
        // still read, though none of its parents' are.
        const fs::path repo = find_repository_root(active).value_or(active);
        for (const fs::path& root : documented_skill_roots(*tool, active, repo))
            collect_root(CapabilityKind::Skill, repo, root, root, 0, found);
        for (const fs::path& root : documented_agent_roots(*tool, active, repo))
            collect_root(CapabilityKind::Agent, repo, root, root, 0, found);
    }
    // Names are registered before duplicates are dropped, so an alternative name carried by a
    // dropped entry is still known.
    for (const CatalogEntry& e : found)
        index_item_names(e.item, [this](const std::string& n, const std::string& c) { register_lookup(n, c); });
    // Active roots /r/a and /r/b in the repository /r both read the folders of /r, so shared items
    // turn up twice. The check covers this call's finds, not entries added by an earlier call.
    dedupe_entries(found);
    for (CatalogEntry& e : found) {
        repository_items_.push_back(e.item);
        repository_.push_back(std::move(e));
    }
}

Catalog build_catalog(const Settings& settings, std::string_view source_tool,
                      const std::vector<fs::path>& workspace_roots) {
    Catalog c(build_global_catalog(settings, source_tool));
    c.add_repository_entries(source_tool, workspace_roots);
    return c;
}

CatalogSource fresh_catalogs(const Settings& settings) {
    // The settings are captured by value, so the returned function may outlive the caller's
    // object. Each call scans anew, which makes it current but costly.
    return [settings](std::string_view tool, const std::vector<fs::path>& roots) {
        return build_catalog(settings, tool, roots);
    };
}

std::optional<std::string> unique_workspace_root(const std::vector<fs::path>& active_roots) {
    std::set<std::string> repos;
    // Several active folders of one repository collapse to one value, while two repositories or no
    // roots at all give nullopt. The text is shortened the same way as an entry's workspace root,
    // so the two can be compared.
    for (const fs::path& r : active_roots) repos.insert(paths::tildify(find_repository_root(r).value_or(r)));
    if (repos.size() != 1) return std::nullopt;
    return *repos.begin();
}

SplitBatch split_misses(usage_attribution::NormalizedBatch batch, const Catalog& catalog, std::string_view source_tool) {
    SplitBatch out;
    // Both halves need the workspace roots to be attributed on their own, so they are copied once
    // before being moved.
    out.resolved.workspace_roots = batch.workspace_roots;
    out.missed.workspace_roots = std::move(batch.workspace_roots);
    for (usage_attribution::NormalizedOccurrence& o : batch.occurrences) {
        // Separates a miss from something no catalog could match, such as a path to an ordinary
        // source file. The latter goes to the resolved half, because trying it against another
        // catalog would change nothing.
        const bool may_resolve = o.path ? names_catalog_file(*o.path) : o.event.skill_name.has_value();
        const CatalogEntry* entry = may_resolve ? resolve_occurrence(o, catalog, source_tool) : nullptr;
        if (entry) {
            ++out.hits;
            out.hit_by_name = out.hit_by_name || !o.path;
            // A repository entry is found anew for each batch; a global one
            // is as the library was when the part was made.
            if (entry->scope == CapabilityScope::Global) {
                out.hit_files.push_back(item_file(entry->item));
                // A tool's copy read in the library item's stead.
                if (o.path)
                    if (auto read = resolved(*o.path); read && *read != entry->canonical_path)
                        out.hit_files.push_back(std::move(*read));
            }
        }
        (may_resolve && !entry ? out.missed : out.resolved).occurrences.push_back(std::move(o));
    }
    return out;
}

AttributedBatch attribute_batch(usage_attribution::NormalizedBatch batch, const Catalog& catalog,
                                std::string_view source_tool) {
    // The hint is set only when all active roots belong to one repository; otherwise an unresolved
    // use could not be pinned to either.
    const std::optional<std::string> hint = unique_workspace_root(canonical_active_roots(batch.workspace_roots));
    std::map<std::string, usage_store::UsageEventInput> rows;
    AttributedBatch out;
    for (usage_attribution::NormalizedOccurrence& o : batch.occurrences) {
        const CatalogEntry* entry = resolve_occurrence(o, catalog, source_tool);
        // An occurrence that needs the catalog's confirmation survives without an entry only if
        // its name is known, as when two items share it. An unmatched path is dropped, since it
        // proves no use.
        if (!entry && o.needs_catalog_match) {
            const bool named = !o.path && o.event.skill_name &&
                               (catalog.is_known(*o.event.skill_name) || catalog.is_known(slug(*o.event.skill_name)));
            if (!named) continue;
        }
        usage_store::UsageEventInput row = std::move(o.event);
        const std::string identity = identity_of(row, entry, hint);
        if (entry) {
            row.capability_id = entry->item.id;
            row.capability_scope = entry->scope;
            row.workspace_root = entry->workspace_root;
            row.capability_relative_path = unix_text(entry->item.relative_path);
        } else {
            // An unresolved row still takes a scope, from the hint: workspace when there is a
            // single repository, global otherwise. Its capability id is not set here, which is how
            // reconcile_reference recognises it.
            row.capability_scope = hint ? CapabilityScope::Workspace : CapabilityScope::Global;
            row.workspace_root = hint;
        }
        if (row.workspace_root) row.workspace = row.workspace_root;
        // Tool, correlation id and identity make the key, so the same use reported twice hashes
        // alike, while two items used under one correlation id stay distinct.
        std::string key(source_tool);
        for (std::string_view part : {std::string_view(o.correlation_id), std::string_view(identity)}) {
            key.push_back('\0');
            key.append(part);
        }
        row.invocation_key = hash_usage_correlation(key);
        // One payload can yield several rows carrying the same hash; mixing in the identity keeps
        // the store from taking them for duplicates of each other.
        if (row.dedupe_hash) row.dedupe_hash = hash_usage_correlation(*row.dedupe_hash + '\0' + identity);

        // The row is copied into the map, not moved, because its rank is compared on the next
        // line. A higher rank replaces the stored row and an equal one leaves the first in place.
        auto [at, added] = rows.try_emplace(identity, row);
        if (!added && row.attribution_rank > at->second.attribution_rank) at->second = std::move(row);
    }
    // Events come out in the order of their identities, not in the order of the occurrences.
    for (auto& [identity, row] : rows) out.events.push_back(std::move(row));
    return out;
}

// Tries again to resolve a stored use by passing it through the same attribution as a new batch of
// one. False means that nothing was changed; an error text comes from the store.
std::expected<bool, std::string> reconcile_reference(const usage_store::UsageStore& store,
                                                     const usage_store::UnresolvedUsageReference& ref,
                                                     const CatalogSource& catalogs) {
    std::vector<fs::path> roots;
    if (ref.workspace) {
        fs::path folder = paths::expand_tilde(*ref.workspace);
        // With the workspace gone its repository items cannot be seen, and the name might then be
        // credited to a global item instead. The row is left as it is.
        if (!is_folder(folder)) return false;
        roots.push_back(std::move(folder));
    }
    usage_attribution::NormalizedBatch batch;
    batch.workspace_roots = roots;
    usage_attribution::NormalizedOccurrence o;
    o.event.source_tool = ref.source_tool;
    // Neither the attribution nor the update below reads the event type, so it has no effect on
    // the stored row.
    o.event.event_type = "PostSkillUse";
    o.event.skill_name = ref.skill_name;
    batch.occurrences.push_back(std::move(o));
    const Catalog catalog = catalogs(ref.source_tool, roots);
    AttributedBatch attributed = attribute_batch(std::move(batch), catalog, ref.source_tool);
    // An unmatched name may still give an event, so the capability id has to be checked as well as
    // the list.
    if (attributed.events.empty() || !attributed.events.front().capability_id) return false;
    const auto& row = attributed.events.front();
    // The reference's own hash is passed to find the stored row; the row built here carries none
    // and supplies just the resolution.
    auto changed = store.reconcile_resolution(ref.dedupe_hash, *row.capability_id, row.capability_scope,
                                              row.workspace_root, row.capability_relative_path);
    if (!changed) return std::unexpected(changed.error().message());
    return *changed;
}

std::expected<bool, std::string> store_attributed(const usage_store::UsageStore& store,
                                                  const AttributedPayload& attributed,
                                                  const std::optional<post_receipts::PostIdentity>& post) {
    auto failed = [](const CoreError& e) { return std::unexpected(e.message()); };
    auto db = usage_store::schema::connect(store.path());
    if (!db) return failed(db.error());
    auto tx = sqlite_db::Transaction::begin(*db);
    if (!tx) return failed(tx.error());
    // The receipt is noted in the same transaction as the rows. Committed apart, a failure between
    // the two could mark a post as handled with its rows lost, or store the rows twice on a
    // repeat.
    if (post) {
        auto first = post_receipts::note_on(*db, *post);
        if (!first) return failed(first.error());
        // A post already noted is reported as false, before any rows are inserted, so a repeated
        // delivery adds nothing.
        if (!*first) return false;
    }
    if (auto st = usage_store::insert_events_on(*db, attributed.rows, attributed.catalog.items()); !st)
        return failed(st.error());
    if (auto st = tx->commit(); !st) return failed(st.error());
    return true;
}

}  // namespace velmont_core::usage_catalog
