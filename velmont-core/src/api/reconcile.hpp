#pragma once
// Re-projects the library into every enabled tool after the library or a
// watched project file changed, keeping each tool's selection: what is on
// stays on (so broken links are repaired and stale copies refreshed), what
// is off stays off, and a capability new since the caller last looked is
// switched on when another of its source, kind and folder is on in the
// tool. Each tool then goes through the Manager's Apply steps: plan (never
// forcing over a real file), apply, rules block, hooks. A round's notes
// would reach nobody, so it does nothing that would need one, and nothing
// the Apply would refuse: the Apply's own guard judges its operations, and
// a copy that holds a change of the user's is left as it is (it reads
// stale) for the Apply, which keeps the change aside and says where.
//
// The watcher's round and the explicit resync call it under the global
// projection lock; reconcile itself takes none.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_projection.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "model/plan.hpp"
#include "projection/planner.hpp"
#include "settings/settings.hpp"

namespace velmont_core::reconcile {

namespace fs = std::filesystem;

// The ids the caller has seen already; any other item is new.
using KnownIds = std::set<std::string>;

struct ReconcileToolOutcome {
    ToolId tool = ToolId::Codex;
    // A record of copies that could not be read: no copy of that folder
    // was refreshed or made, and the Apply would refuse the same way.
    std::optional<SyncError> unreadable_record;
    ApplyResult apply;
    SyncRulesResult rules;
    SyncHooksResult hooks;
};

// Items of one folder: the same source, kind and parent of the relative
// path (empty directly in the kind folder), the folder compared by its
// components.
struct FolderKey {
    std::string source_id;
    CapabilityKind kind = CapabilityKind::Skill;
    std::string folder;
    auto operator<=>(const FolderKey&) const = default;
};

FolderKey folder_key(const CapabilityItem& item);

// For each item with a state in the tool: on when it is known and on
// (enabled, broken or stale), when it is new and on, or when it is new and
// its folder has an item that is on. Items without a state get no entry.
planner::DesiredMap compute_reconcile_desired(const std::vector<CapabilityItem>& items,
                                              const std::vector<ToolCapabilityState>& states, const KnownIds& known);

// One tool's pass, whether or not the tool is switched on; `guard` judges
// each operation as it judges the Apply's.
ReconcileToolOutcome reconcile_tool(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                    const KnownIds& known, const api::OperationGuard& guard);

// A pass for each enabled tool, in tool order; failures stay inside the
// outcomes and never stop the next tool.
std::vector<ReconcileToolOutcome> reconcile_all(const std::vector<CapabilityItem>& items, const Settings& settings,
                                                const KnownIds& known);

// What the outcomes left undone, tool by tool: a record that could not be
// read, each operation refused or failed (by its target), then each rules
// block and hook file not written.
std::vector<SyncError> failures(const std::vector<ReconcileToolOutcome>& outcomes);

}  // namespace velmont_core::reconcile
