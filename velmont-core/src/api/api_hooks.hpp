#pragma once
// The hook calls of the core API: one tool's hook sync, the tool's hook
// states for the inspection, and the item and manifest lists completed
// with the built-in tracer hooks.

#include <map>
#include <string>
#include <vector>

#include "library/hook_manifest.hpp"
#include "model/capability.hpp"
#include "model/plan.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"

namespace velmont_core::api {

// A copy of `items` followed by the built-in tracer items not yet in it.
std::vector<CapabilityItem> items_with_internal_hooks(const std::vector<CapabilityItem>& items, const Settings& settings);
// The same, taking over the caller's items.
std::vector<CapabilityItem> items_with_internal_hooks(std::vector<CapabilityItem>&& items, const Settings& settings);

// The manifests of `all_items` (as items_with_internal_hooks gives them),
// the built-in ones put in over whatever loaded under their ids.
hook_sync::ManifestMap hook_manifests(const std::vector<CapabilityItem>& all_items, const Settings& settings);

// The hook states of one tool, by its hook writer's inspection (none for
// OpenClaw, nor when the tool's hooks are off or it has no hook target).
std::vector<ToolCapabilityState> inspect_tool_hooks(const std::vector<CapabilityItem>& all_items,
                                                    const hook_sync::ManifestMap& manifests,
                                                    const ResolvedAdapter& adapter);

// Brings the tool's hook configuration in line with the hooks the desired
// map switches on (an id missing from it counts as off) and the tracer hook
// the settings switch on. Failures come back inside the result.
SyncHooksResult sync_hooks(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                           const std::map<std::string, bool>& desired_enabled_by_item_id);

// The hooks folder that the settings `before` name for a tool and `after`
// no longer do (a hooksDir changed without the files moving along): the
// tool's hook files are taken out of it, as switching every hook off
// would, so that none is left running where the Manager no longer looks;
// the user's files stay, and so do another tool's that reads the folder. A
// folder that is the tool's hooks folder in `after` under another name
// (moved and linked back) is left alone. Each file that could not be taken
// out comes back, naming it.
std::vector<HookSyncError> leave_hook_folders(const Settings& before, const Settings& after);

}  // namespace velmont_core::api
