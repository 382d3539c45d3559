/*
 * Finds the skills, agents, rules, commands and hooks that tools keep in their folders, either in
 * one project (scan_workspace) or at user level (scan_installed_tools,
 * installed_skills_and_agents). Walker goes down a folder tree and turns matching entries into
 * Found records, while hooks and instruction files are gathered without it. The scans then make
 * items and per-tool states from the records and drop ids repeated within one tool. In a project,
 * tools that find the same id share one item; user-level ids carry the tool's name instead. A
 * folder that fails to open during a walk is added to the errors and the scan goes on.
 */
#include "library/workspace_inventory.hpp"

#include <map>
#include <set>
#include <system_error>

#include "base/ascii_text.hpp"
#include "base/file_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/tree_walk.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "library/skill_lock.hpp"

namespace velmont_core::workspace_inventory {

namespace {

using tree_walk::EntryType;
using tree_walk::Listing;

// Written in lower case and without the dot, because walk_files lowers a file's extension before
// it compares.
constexpr std::string_view md[] = {"md"};
constexpr std::string_view md_mdc[] = {"md", "mdc"};
constexpr std::string_view toml[] = {"toml"};

bool is_folder(const fs::path& p) { return tree_walk::folder_id(p).has_value(); }

// Follows links, so a link to a regular file counts. With the error code a failed lookup gives
// false instead of an exception.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The kind in front keeps apart entries of different kinds that have the same relative path.
std::string id_for(CapabilityKind kind, std::string_view relative_text) {
    return std::string(wire_name(kind)) + ":" + std::string(relative_text);
}

// What one walk takes from the folders it lists.
class Walker {
public:
    // Called for each file with its name; reports through `report`.
    using FileRule = std::function<void(Walker&, const fs::path& path, const fs::path& relative, std::string_view name)>;

    // found, errors and limits are held by reference and must outlive the walker. The default
    // limits are a temporary that ends with the full expression, so a Walker made without limits
    // has to be used in the statement that makes it, as walk_copilot_rules does.
    Walker(std::vector<Found>& found, std::vector<ScanError>& errors, bool skills, FileRule files,
           const tree_walk::Limits& limits = {})
        : found_(found), errors_(errors), skills_(skills), files_(std::move(files)), limits_(limits) {}

    // `behind_link`: the folder was reached through a link.
    void list(const fs::path& folder, const fs::path& relative, unsigned depth, bool behind_link = false) {
        // A folder at exactly max_depth is still listed; anything deeper is left out without an
        // error.
        if (depth > max_depth) return;
        auto opened = Listing::open(folder);
        if (!opened) {
            // Only this branch ends here; the caller's loop goes on with the next entry.
            errors_.push_back(ScanError{folder, opened.error().message()});
            return;
        }
        // A link back to a folder of the current path would only repeat it.
        auto step = on_path_.enter(opened->id());
        if (!step) return;
        while (auto entry = opened->next()) {
            // Asked for each entry, so a walk can stop in the middle of a folder. What was
            // reported up to then stays in the vectors.
            if (limits_.abandoned()) return;
            const std::string& name = entry->name;
            fs::path child = folder / name;
            if (!entry->utf8_name) {
                // This comes before the type is looked at, so a folder with such a name is not
                // entered either, and the error stands for all that lies below it.
                errors_.push_back(ScanError::name_not_utf8(child));
                continue;
            }
            fs::path child_relative = relative / name;
            if (entry->type == EntryType::Folder) {
                // Tested before the skill check, so a folder left out is neither reported nor
                // entered.
                if (name == "__archived__" || limits_.leaves_out(*opened, *entry, behind_link)) continue;
                // Only children are tested, so the folder a walk starts at is not itself reported
                // as a skill. A reported skill is still entered below: with a/SKILL.md and
                // a/b/SKILL.md both "a" and "a/b" are found.
                if (skills_ && opened->has_file((name + "/SKILL.md").c_str()))
                    report(CapabilityKind::Skill, json::lossy_utf8(name), child, child_relative);
                // Once a link has been crossed, everything below it counts as behind a link.
                // is_link is asked only when the limits list something to leave out there.
                list(child, child_relative, depth + 1,
                     behind_link || (!limits_.left_out_behind_links.empty() && opened->is_link(*entry)));
            } else if (entry->type == EntryType::File && files_) {
                // walk_skills passes no rule, and calling an empty std::function would throw,
                // hence the test of files_ in the condition.
                files_(*this, child, child_relative, name);
            }
        }
    }

    // The id is made from the relative path with its extension, while the name comes without it:
    // "a.md" and "a.mdc" in one folder share the name "a" but have two ids.
    void report(CapabilityKind kind, std::string name, const fs::path& path, const fs::path& relative) {
        found_.push_back(Found{id_for(kind, rel_unix(relative)), std::move(name), relative, path, kind});
    }

private:
    std::vector<Found>& found_;
    std::vector<ScanError>& errors_;
    bool skills_;
    FileRule files_;
    const tree_walk::Limits& limits_;
    tree_walk::WalkPath on_path_;
};

// The walk's relative path of `folder` under `root` (empty at the root).
fs::path relative_start(const fs::path& root, const fs::path& folder) {
    // Equal paths are settled first because the plain text form of "same folder" is ".", which
    // would put "./" in front of every relative path of the walk.
    if (path_compare::same_path(root, folder)) return {};
    auto rel = path_compare::relative_under(root, folder);
    return rel ? fs::path(*rel) : folder.lexically_relative(root);
}

// The suffix is captured as a view, so it must refer to text that outlives the walk, as a string
// literal does. The match is case sensitive, unlike the one in walk_files. With ".agent.md" (9
// characters), "review.agent.md" (15) is reported as "review".
Walker::FileRule by_suffix(CapabilityKind kind, std::string_view suffix) {
    return [kind, suffix](Walker& w, const fs::path& path, const fs::path& relative, std::string_view name) {
        if (!json::is_valid_utf8(name) || !name.ends_with(suffix)) return;
        w.report(kind, std::string(name.substr(0, name.size() - suffix.size())), path, relative);
    };
}

// Looks at the direct children of the hooks folder only. The files are opened only when read_names
// is set.
void collect_hooks(const ResolvedAdapter& adapter, bool read_names, std::vector<Found>& found,
                   std::vector<ScanError>& errors) {
    if (!adapter.hooks_dir || !is_folder(*adapter.hooks_dir)) return;
    const fs::path& dir = *adapter.hooks_dir;
    auto listing = Listing::open(dir);
    if (!listing) {
        errors.push_back(ScanError{dir, listing.error().message()});
        return;
    }
    while (auto entry = listing->next()) {
        const std::string& name = entry->name;
        // The extension is tested first, so a file of another type whose name is not UTF-8 adds no
        // error.
        if (entry->type != EntryType::File || ascii_text::extension_of(name) != "json") continue;
        if (!entry->utf8_name) {
            errors.push_back(ScanError::name_not_utf8(dir / name));
            continue;
        }
        fs::path path = dir / name;
        // Takes off ".json": "lint.json" has 9 characters, so the first 4 stay and the hook is
        // shown as "lint" unless a name is read below.
        std::string display = json::lossy_utf8(std::string_view(name).substr(0, name.size() - 5));
        if (read_names) {
            // The Kiro form: {"hooks": [{"name": ...}, ...]}. Anything else
            // keeps the stem.
            if (auto text = file_io::read_text(path)) {
                if (auto doc = json::parse(*text)) {
                    const json::Value* hooks = doc->is_object() ? doc->find("hooks") : nullptr;
                    if (hooks && hooks->is_array() && !hooks->as_array().empty()) {
                        const json::Value& first = hooks->as_array().front();
                        const json::Value* n = first.is_object() ? first.find("name") : nullptr;
                        // Only the display name changes. The id below keeps the file name, so
                        // editing the name inside the file does not give the hook a new id.
                        if (n && n->is_string()) display = n->as_string();
                    }
                }
            }
        }
        found.push_back(Found{"hook:" + json::lossy_utf8(name), std::move(display), name, path, CapabilityKind::Hook});
    }
}

// An instruction file counts as a rule named by its whole file name.
void report_instruction_file(const fs::path& file, std::vector<Found>& found) {
    std::string name = file.filename().string();
    // A tool without its instruction file is normal, so nothing is added to any error list.
    if (name.empty() || !is_file(file) || !json::is_valid_utf8(name)) return;
    // The relative path is the bare file name wherever the file lies. Two instruction files called
    // AGENTS.md in different folders therefore get the same id, and within one tool the scan keeps
    // the first.
    found.push_back(Found{"rule:" + name, name, name, file, CapabilityKind::Rule});
}

// Each folder is the root of its own walk, so a skill with the same relative path in two of them
// gets the same id. The order of `folders` then decides which one the scan keeps.
void walk_skill_folders(const std::vector<fs::path>& folders, std::vector<Found>& found, std::vector<ScanError>& errors) {
    for (const fs::path& f : folders)
        if (is_folder(f)) walk_skills(f, f, 0, found, errors);
}

void walk_rule_files(const fs::path& folder, std::vector<Found>& found, std::vector<ScanError>& errors) {
    if (is_folder(folder)) walk_files(folder, folder, CapabilityKind::Rule, md_mdc, 0, found, errors);
}

void walk_commands(const ResolvedAdapter& adapter, std::vector<Found>& found, std::vector<ScanError>& errors) {
    if (adapter.commands && is_folder(*adapter.commands))
        walk_files(*adapter.commands, *adapter.commands, CapabilityKind::Command, md, 0, found, errors);
}

// The id is passed in because the user-level scan puts a prefix before f.id. The same text must go
// to state_of, or the state would point to no item.
CapabilityItem item_of(const Found& f, std::string id, std::string source_id, std::string source_label,
                       const SourceRef& ref) {
    CapabilityItem item;
    item.id = std::move(id);
    item.kind = f.kind;
    item.name = f.name;
    item.source_path = f.path;
    item.relative_path = f.relative;
    item.source_id = std::move(source_id);
    item.source_label = std::move(source_label);
    item.source = ref;
    item.valid = true;
    return item;
}

// The state holds the path this tool found, which can differ from the path of the item when
// several tools share it.
ToolCapabilityState state_of(ToolId tool, std::string item_id, const Found& f) {
    return ToolCapabilityState{tool, std::move(item_id), f.path, LinkState::Enabled, std::nullopt};
}

// Everything a tool's project folders hold, in the order of the walks.
std::vector<Found> project_entries(ToolId tool, const ResolvedAdapter& a, const fs::path& project,
                                   std::vector<ScanError>& errors) {
    std::vector<Found> found;
    const fs::path shared_skills = project / ".agents" / "skills";

    std::vector<fs::path> skills{a.skills};
    // Added after the tool's own folder, so that a skill there wins over one with the same
    // relative path here.
    if (tool == ToolId::Cursor || tool == ToolId::Copilot || tool == ToolId::Grok) skills.push_back(shared_skills);
    if (tool == ToolId::Antigravity) skills.push_back(project / ".agent" / "skills");
    walk_skill_folders(skills, found, errors);

    std::vector<fs::path> agents{a.agents};
    if (tool == ToolId::Cursor) agents.push_back(project / ".agents" / "agents");
    for (const fs::path& f : agents) {
        if (!is_folder(f)) continue;
        // The extension lists chosen between below both have one element, which gives the two
        // spans the same type. A list of another length would need the dynamic span type written
        // out to compile.
        if (tool == ToolId::Copilot) walk_copilot_agents(f, f, 0, found, errors);
        else walk_files(f, f, CapabilityKind::Agent, tool == ToolId::Codex ? std::span(toml) : std::span(md), 0, found,
                        errors);
    }

    // For a tool that falls to the default, neither rules nor hooks are looked for in a project;
    // its commands and instruction file still are, further down.
    switch (tool) {
        case ToolId::Cursor: walk_rule_files(a.rules, found, errors); break;
        case ToolId::Kiro:
        case ToolId::Grok:
            walk_rule_files(a.rules, found, errors);
            collect_kiro_hooks(a, found, errors);
            break;
        case ToolId::Copilot:
            if (is_folder(a.rules)) walk_copilot_rules(a.rules, a.rules, 0, found, errors);
            collect_copilot_hooks(a, found, errors);
            break;
        case ToolId::Antigravity:
            walk_rule_files(a.rules, found, errors);
            walk_rule_files(project / ".agent" / "rules", found, errors);
            break;
        default: break;
    }

    walk_commands(a, found, errors);

    std::vector<fs::path> instructions;
    if (a.instructions) instructions.push_back(*a.instructions);
    // Compares paths, so a file the adapter already names is not reported a second time.
    auto add_unique = [&](const fs::path& p) {
        for (const fs::path& q : instructions)
            if (path_compare::same_path(p, q)) return;
        instructions.push_back(p);
    };
    if (tool == ToolId::Copilot) add_unique(project / "AGENTS.md");
    if (tool == ToolId::Antigravity) add_unique(project / ".agents" / "AGENTS.md");
    for (const fs::path& f : instructions) report_instruction_file(f, found);
    return found;
}

// The skills and agents of a tool's user-level folders.
std::vector<Found> installed_skills_and_agents_of(ToolId tool, const ResolvedAdapter& a, std::vector<ScanError>& errors,
                                                  const tree_walk::Limits& limits) {
    std::vector<Found> found;
    // The start folder needs its own test against the limits, since the walk applies them only to
    // the children it meets.
    if (is_folder(a.skills) && !limits.leaves_out_root(a.skills)) walk_skills(a.skills, a.skills, 0, found, errors, limits);
    // Antigravity's agents folder is passed over at user level, though project_entries does walk
    // it.
    if (tool != ToolId::Antigravity && is_folder(a.agents) && !limits.leaves_out_root(a.agents)) {
        if (tool == ToolId::Copilot) walk_copilot_agents(a.agents, a.agents, 0, found, errors, limits);
        else walk_files(a.agents, a.agents, CapabilityKind::Agent, tool == ToolId::Codex ? std::span(toml) : std::span(md),
                        0, found, errors, limits);
    }
    return found;
}

// Everything a tool's user-level folders hold.
std::vector<Found> installed_entries(ToolId tool, const ResolvedAdapter& a, std::vector<ScanError>& errors) {
    std::vector<Found> found = installed_skills_and_agents_of(tool, a, errors, {});

    switch (tool) {
        case ToolId::Codex:
        case ToolId::Openclaw: break;
        case ToolId::Copilot:
            if (is_folder(a.rules)) walk_copilot_rules(a.rules, a.rules, 0, found, errors);
            break;
        // The default here walks the rules, while the one in project_entries does not. A tool
        // added to the enum without a case of its own gets its rules scanned at user level only.
        default: walk_rule_files(a.rules, found, errors); break;
    }

    if (tool == ToolId::Kiro || tool == ToolId::Grok) collect_kiro_hooks(a, found, errors);
    if (tool == ToolId::Copilot) collect_copilot_hooks(a, found, errors);

    walk_commands(a, found, errors);
    if (a.instructions) report_instruction_file(*a.instructions, found);
    return found;
}

// The items of what `entries(tool, adapter, errors)` finds in each enabled
// one of `tools`.
template <class Entries>
InstalledToolInventory installed_in(const Settings& settings, std::span<const ToolId> tools, Entries&& entries) {
    // Being a sorted map, this puts the items out in id order, while the states keep the order of
    // tools and walks.
    std::map<std::string, CapabilityItem> items;
    InstalledToolInventory out;
    for (ToolId tool : tools) {
        ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
        if (!adapter.enabled) continue;
        std::vector<Found> found = entries(tool, adapter, out.errors);
        const fs::path& skills = adapter.skills;
        // The items' source is the folder that holds the skills folder: for "/home/u/.tool/skills"
        // it is "/home/u/.tool". A path without a parent stands for itself.
        const SourceRef ref = SourceConfig{"", "", skills.has_parent_path() ? skills.parent_path() : skills}.portable_ref();
        const std::string wire(wire_name(tool));
        std::set<std::string> seen;
        for (const Found& f : found) {
            // The tool's wire name in the id keeps the entries of two tools apart even when kind
            // and relative path are equal.
            std::string id = "installed::" + wire + "::" + f.id;
            // The first find wins, and a repeat adds neither a state nor an item.
            if (!seen.insert(id).second) continue;
            out.states.push_back(state_of(tool, id, f));
            items.emplace(id, item_of(f, id, "installed:" + wire, std::string(display_name(tool)), ref));
        }
    }
    for (auto& [id, item] : items) out.items.push_back(std::move(item));
    return out;
}

}  // namespace

// On a POSIX system generic_string leaves a "\" inside a name as it is, so such a name keeps it in
// the id.
std::string rel_unix(const fs::path& relative) { return json::lossy_utf8(relative.generic_string()); }

// The listing starts at `folder`, but relative paths count from `root`: with root /p and folder
// /p/x, a skill folder y found there has the relative path "x/y". The depth passed in counts
// towards the limit.
void walk_skills(const fs::path& root, const fs::path& folder, unsigned depth, std::vector<Found>& found,
                 std::vector<ScanError>& errors, const tree_walk::Limits& limits) {
    Walker(found, errors, true, nullptr, limits).list(folder, relative_start(root, folder), depth);
}

void walk_files(const fs::path& root, const fs::path& folder, CapabilityKind kind,
                std::span<const std::string_view> extensions, unsigned depth, std::vector<Found>& found,
                std::vector<ScanError>& errors, const tree_walk::Limits& limits) {
    auto rule = [kind, extensions](Walker& w, const fs::path& path, const fs::path& relative, std::string_view name) {
        const std::string_view ext = ascii_text::extension_of(name);
        if (ext.empty() || !json::is_valid_utf8(ext)) return;
        std::string lower = ascii_text::lower(ext);
        for (std::string_view want : extensions) {
            if (lower != want) continue;
            // The length of the extension as written plus one for the dot comes off the end:
            // "style.mdc" has 9 characters, 9 - 3 - 1 leaves 5, so the name is "style".
            w.report(kind, json::lossy_utf8(name.substr(0, name.size() - ext.size() - 1)), path, relative);
            return;
        }
    };
    Walker(found, errors, false, rule, limits).list(folder, relative_start(root, folder), depth);
}

void walk_copilot_rules(const fs::path& root, const fs::path& folder, unsigned depth, std::vector<Found>& found,
                        std::vector<ScanError>& errors) {
    // The whole double suffix is required, so a plain "notes.md" in the same folder is not taken
    // as a rule.
    Walker(found, errors, false, by_suffix(CapabilityKind::Rule, ".instructions.md"))
        .list(folder, relative_start(root, folder), depth);
}

void walk_copilot_agents(const fs::path& root, const fs::path& folder, unsigned depth, std::vector<Found>& found,
                         std::vector<ScanError>& errors, const tree_walk::Limits& limits) {
    Walker(found, errors, false, by_suffix(CapabilityKind::Agent, ".agent.md"), limits)
        .list(folder, relative_start(root, folder), depth);
}

void collect_kiro_hooks(const ResolvedAdapter& adapter, std::vector<Found>& found, std::vector<ScanError>& errors) {
    collect_hooks(adapter, true, found, errors);
}

// The files are not opened, so a hook is listed under its file's stem whatever the file contains.
void collect_copilot_hooks(const ResolvedAdapter& adapter, std::vector<Found>& found, std::vector<ScanError>& errors) {
    collect_hooks(adapter, false, found, errors);
}

WorkspaceInventory scan_workspace(const fs::path& given, std::span<const ToolId> tools) {
    WorkspaceInventory out;
    // In its plain spelling, as the adapters take it.
    const fs::path project(path_compare::normal_text(given));
    const SourceRef ref = SourceConfig{"", "", project}.portable_ref();
    std::map<std::string, CapabilityItem> items;
    for (ToolId tool : tools) {
        ResolvedAdapter adapter = adapter_registry::create_workspace_adapter(tool, project);
        // The same for every tool: a project folder that is not absolute.
        if (adapter.unusable) {
            // Returning on the first tool keeps the same error from being added once for each of
            // them. It names the path as the caller gave it.
            out.errors.push_back(ScanError{given, *adapter.unusable});
            return out;
        }
        if (!adapter.enabled) continue;
        // `seen` starts anew for each tool while `items` spans them all. An id found by two tools
        // thus gives two states but one item, built from the find of the tool that comes first in
        // `tools`.
        std::set<std::string> seen;
        for (const Found& f : project_entries(tool, adapter, project, out.errors)) {
            if (!seen.insert(f.id).second) continue;
            out.states.push_back(state_of(tool, f.id, f));
            if (!items.contains(f.id)) items.emplace(f.id, item_of(f, f.id, "workspace", "Workspace", ref));
        }
    }
    for (auto& [id, item] : items) out.items.push_back(std::move(item));

    // When no lock can be had, locked_skills stays empty and the rest of the inventory is returned
    // without an error for it.
    if (auto lock = skill_lock::read_local_lock(project)) {
        for (const CapabilityItem& item : out.items) {
            if (item.kind != CapabilityKind::Skill) continue;
            // A skill's name is that of its own folder without the parents, so a skill at "a/b" is
            // looked up as "b", and two skills with the same folder name both match one entry.
            auto entry = lock->skills.find(item.name);
            if (entry == lock->skills.end()) continue;
            out.locked_skills.push_back(LockedSkill{item.id, item.name, entry->second.source, entry->second.source_type});
        }
    }
    return out;
}

InstalledToolInventory scan_installed_tools(const Settings& settings) {
    return installed_in(settings, all_tools, installed_entries);
}

// Only the items are handed on; the states and errors gathered on the way are dropped. The lambda
// may hold `limits` by reference because it is used only during this call.
std::vector<CapabilityItem> installed_skills_and_agents(const Settings& settings, std::span<const ToolId> tools,
                                                        const tree_walk::Limits& limits) {
    return installed_in(settings, tools,
                        [&limits](ToolId tool, const ResolvedAdapter& a, std::vector<ScanError>& errors) {
                            return installed_skills_and_agents_of(tool, a, errors, limits);
                        })
        .items;
}

}  // namespace velmont_core::workspace_inventory

namespace velmont_core::json {

using namespace workspace_inventory;

Value Codec<LockedSkill>::write(const LockedSkill& x) {
    Value o = Value::object();
    // This is the id of one of the "items" in the same inventory, and it ties the lock's details
    // to that item.
    o.push("itemId", x.item_id);
    o.push("name", x.name);
    o.push("source", x.source);
    o.push("sourceType", x.source_type);
    return o;
}

Value Codec<WorkspaceInventory>::write(const WorkspaceInventory& x) {
    Value o = Value::object();
    o.push("items", to_value(x.items));
    o.push("states", to_value(x.states));
    o.push("errors", to_value(x.errors));
    o.push("lockedSkills", to_value(x.locked_skills));
    return o;
}

// Uses the same three keys as the workspace inventory, so a reader can handle those parts of both
// alike.
Value Codec<InstalledToolInventory>::write(const InstalledToolInventory& x) {
    Value o = Value::object();
    o.push("items", to_value(x.items));
    o.push("states", to_value(x.states));
    o.push("errors", to_value(x.errors));
    return o;
}

}  // namespace velmont_core::json
