#pragma once
// What the tools would find in a project folder, and in each tool's own
// folders under the home folder: skills, agents, rules, hook files,
// commands and instruction files, whoever put them there. Read only;
// everything found counts as present ("enabled") in the tool whose folder
// holds it, and nothing is compared with the library.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tree_walk.hpp"
#include "json/read.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "model/plan.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"

namespace velmont_core::workspace_inventory {

namespace fs = std::filesystem;

// A project skill that the project's skills-lock.json records.
struct LockedSkill {
    std::string item_id;
    std::string name;
    std::string source;
    std::string source_type;
    bool operator==(const LockedSkill&) const = default;
};

struct WorkspaceInventory {
    // One per distinct id, sorted by id.
    std::vector<CapabilityItem> items;
    // Per tool in the order asked, within a tool in the order found.
    std::vector<ToolCapabilityState> states;
    std::vector<ScanError> errors;
    std::vector<LockedSkill> locked_skills;
    bool operator==(const WorkspaceInventory&) const = default;
};

struct InstalledToolInventory {
    // One per tool and id ("installed::<tool>::<id>"), sorted by id.
    std::vector<CapabilityItem> items;
    std::vector<ToolCapabilityState> states;
    std::vector<ScanError> errors;
    bool operator==(const InstalledToolInventory&) const = default;
};

// One entry a walker found.
struct Found {
    // The kind's wire name, ":" and the path relative to the walk's root.
    std::string id;
    std::string name;
    fs::path relative;
    fs::path path;
    CapabilityKind kind = CapabilityKind::Skill;
};

// Walks go at most this many folders below the kind folder (depth 0).
inline constexpr unsigned max_depth = 16;

// The relative path with "/" between components, invalid UTF-8 replaced.
std::string rel_unix(const fs::path& relative);

// Each walker lists `folder` (links followed, "__archived__" folders left
// out, a folder already on the walk's path not entered again) and appends
// to `found`; ids and relative paths are taken against `root`. A folder
// that cannot be listed adds one ScanError. `limits` leaves folders out
// and ends the walk early.
//
// Folders holding a SKILL.md file.
void walk_skills(const fs::path& root, const fs::path& folder, unsigned depth, std::vector<Found>& found,
                 std::vector<ScanError>& errors, const tree_walk::Limits& limits = {});
// Files of one kind whose extension, ASCII lower-cased, is in `extensions`.
void walk_files(const fs::path& root, const fs::path& folder, CapabilityKind kind,
                std::span<const std::string_view> extensions, unsigned depth, std::vector<Found>& found,
                std::vector<ScanError>& errors, const tree_walk::Limits& limits = {});
// "<name>.instructions.md" files, as rules.
void walk_copilot_rules(const fs::path& root, const fs::path& folder, unsigned depth, std::vector<Found>& found,
                        std::vector<ScanError>& errors);
// "<name>.agent.md" files, as agents.
void walk_copilot_agents(const fs::path& root, const fs::path& folder, unsigned depth, std::vector<Found>& found,
                         std::vector<ScanError>& errors, const tree_walk::Limits& limits = {});
// The ".json" files directly in the adapter's hooks folder, each named by
// the first hook it declares, else by its stem.
void collect_kiro_hooks(const ResolvedAdapter& adapter, std::vector<Found>& found, std::vector<ScanError>& errors);
// The same files, always named by their stem; none is read.
void collect_copilot_hooks(const ResolvedAdapter& adapter, std::vector<Found>& found, std::vector<ScanError>& errors);

// The project folder's tool folders for each tool (once per occurrence);
// tools whose project adapter is disabled are passed over. Never fails.
WorkspaceInventory scan_workspace(const fs::path& project, std::span<const ToolId> tools);

// The user-level folders of every enabled tool. Never fails.
InstalledToolInventory scan_installed_tools(const Settings& settings);
// Only the skills and agents of those folders, for the enabled ones of
// `tools`: the items scan_installed_tools gives for them, the walks kept to
// `limits`.
std::vector<CapabilityItem> installed_skills_and_agents(const Settings& settings, std::span<const ToolId> tools,
                                                        const tree_walk::Limits& limits = {});

}  // namespace velmont_core::workspace_inventory

namespace velmont_core::json {

template <>
struct Codec<workspace_inventory::LockedSkill> {
    static Value write(const workspace_inventory::LockedSkill& x);
};

template <>
struct Codec<workspace_inventory::WorkspaceInventory> {
    static Value write(const workspace_inventory::WorkspaceInventory& x);
};

template <>
struct Codec<workspace_inventory::InstalledToolInventory> {
    static Value write(const workspace_inventory::InstalledToolInventory& x);
};

}  // namespace velmont_core::json
