#pragma once
// The projection calls of the core API for the Manager's commands: plan,
// inspect and the rules sync, and the checks that keep what comes back
// from the UI inside the library and the tools' folders.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/link_way.hpp"
#include "json/read.hpp"
#include "model/capability.hpp"
#include "model/plan.hpp"
#include "projection/applier.hpp"
#include "projection/planner.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"

namespace velmont_core::api {

namespace fs = std::filesystem;

struct AdapterStatus {
    ToolId tool = ToolId::Codex;
    bool available = false;
    std::optional<std::string> unavailable_reason;
    bool operator==(const AdapterStatus&) const = default;
};

struct InspectResult {
    std::vector<ToolCapabilityState> states;
    std::vector<AdapterStatus> adapter_statuses;
    bool operator==(const InspectResult&) const = default;
};

// The tool's link and managed-copy operations for the desired map.
std::vector<PlannedOperation> plan(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                   const planner::DesiredMap& desired, bool force);

// Every enabled tool's item and hook states, the built-in tracer hooks
// included, with one status per tool.
InspectResult inspect(std::vector<CapabilityItem> items, const Settings& settings);

// The tool's managed rules block from the desired rules. Cursor, Copilot
// and Grok link their rule files and get no block.
SyncRulesResult sync_rules(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                           const planner::DesiredMap& desired);

// At the start of each round of a tool: tends the record of each of the
// adapter's folders (managed_copy's RecordBook::tend). The finished copies
// the user deleted are forgotten, so that what they later put at such a
// path is theirs, and an entry of the earlier form whose copy is what a
// copy writes now is written file by file. A record that fails to write
// keeps its entries, as before the round.
void tend_copy_records(const ResolvedAdapter& adapter);

// Where items may come from: a resolved source's folder for their kind, or
// the built-in tracer folder for the built-in tracer items.
class LibraryScope {
public:
    explicit LibraryScope(const Settings& settings);
    bool holds(const CapabilityItem& item) const;
    // Whether a path (from an operation) lies inside the kind's folder of a
    // source, or inside the tracer folder.
    bool holds_source(CapabilityKind kind, const fs::path& source) const;
    // Whether the place a target names, its folder followed through its
    // links, lies in a kind's folder of a source: a tool's folder that the
    // user linked into the library has the library's own entries at the
    // tool's targets.
    bool holds_place(const fs::path& target) const;
    // The library item that, followed through its links, meets the place
    // `target` names, and where: `source` when given, else the item at
    // `relative` in the kind's folder of any source (a switch-off names no
    // source, and removes what the item leads to all the same).
    std::optional<std::pair<fs::path, link_way::Meeting>> item_at_target(CapabilityKind kind,
                                                                         std::string_view relative,
                                                                         const std::optional<fs::path>& source,
                                                                         const fs::path& target) const;

private:
    bool in_kind_folder(CapabilityKind kind, const fs::path& p) const;
    // Per kind, in CapabilityKind order: each source's folder for the kind.
    std::array<std::vector<fs::path>, 6> kind_folders_;
    // Every source's kind folders, each followed through its links; made
    // when first asked for, as only the guard asks.
    const std::vector<fs::path>& resolved_folders() const;
    mutable std::optional<std::vector<fs::path>> resolved_folders_;
    // Targets' folders and sources, each followed through its links once:
    // an Apply puts many targets into the same few folders.
    mutable link_way::Ways ways_;
    fs::path tracer_root_;
};

// `plan` over the items that come from the library; every other item that
// the tool would take gets a "skip_conflict" entry naming its source. A
// record of the tool's copies that cannot be read refuses the plan: the
// caller must hear which file to mend.
CoreResult<std::vector<PlannedOperation>> plan_library_items(const std::vector<CapabilityItem>& items,
                                                             const Settings& settings, ToolId tool,
                                                             const planner::DesiredMap& desired, bool force);

// `sync_rules` over the rules that come from the library; a desired rule
// from anywhere else is left out with an "unsafe_operation" error entry.
SyncRulesResult sync_library_rules(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                   const planner::DesiredMap& desired);

// `sync_hooks` over the hooks that come from a source's hooks folder or,
// for the built-in tracer hooks, from the tracer folder; a desired hook
// from anywhere else is left out with an "unsafe_operation" error entry and
// writes nothing.
SyncHooksResult sync_library_hooks(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                   const planner::DesiredMap& desired);

// Judges an operation that came back from the UI against the settings as
// they are now: its root must be the tool's folder for the item's kind
// (user scope, or the active project's), its target strictly inside that
// root, its source inside the library, and its kind one that the tool
// takes for that kind. A link it removes or replaces must be the item's
// own or lead into a source: any other link is the user's, force or not.
// A refusal is an "unsafe_operation" error.
class OperationGuard {
public:
    OperationGuard(const Settings& settings, std::optional<fs::path> active_project);
    // Settings that cannot be read refuse every operation that acts on disk.
    explicit OperationGuard(CoreError settings_error);

    // From ~/.velmont-deck/config.json and the active workspace target.
    static OperationGuard current();

    std::optional<ApplyError> check(const PlannedOperation& op) const;

    // The tool's adapters the operations may act in: the user scope, then
    // the active project's; none when the settings could not be read.
    const std::vector<ResolvedAdapter>& scopes(ToolId tool) const { return scopes_[static_cast<std::size_t>(tool)]; }

private:
    std::optional<CoreError> settings_error_;
    std::optional<LibraryScope> library_;
    std::optional<planner::LinkOwners> link_owners_;
    // Per tool, in ToolId order: the user scope, then the project's.
    std::array<std::vector<ResolvedAdapter>, 9> scopes_;
    // Folders already found free of links, by their text: a plan puts many
    // targets into the same few folders.
    mutable std::map<std::string, bool> folders_checked_;
    mutable std::string key_buffer_;
    // The texts of the last root and target folder asked about, and the answer.
    struct LastFolder {
        std::string root, folder;
        bool through_link = false;
        bool answered = false;
    };
    mutable LastFolder last_;

    bool reaches_through_link(const fs::path& root, const fs::path& target) const;
    // Whether what stands at the target is no link, or a link the program
    // may take away: to the operation's source or into a source.
    bool may_take_link(const PlannedOperation& op) const;
};

// The folder of the active workspace target, if one is set and readable.
std::optional<fs::path> active_workspace_dir();

}  // namespace velmont_core::api

namespace velmont_core::json {

template <>
struct Codec<api::AdapterStatus> {
    static Value write(const api::AdapterStatus& s);
};

template <>
struct Codec<api::InspectResult> {
    static Value write(const api::InspectResult& r);
    static bool write_text(const api::InspectResult& r, std::string& out);
};

}  // namespace velmont_core::json
