/*
 * Reads what each tool has on now, turns that into one desired map, and hands the same map to the
 * plan, the rules block and the hooks, so the three cannot disagree. The states have to be read
 * before the plan is applied, since applying changes what they report. One guard serves the whole
 * round, and problems are gathered in the outcomes, which failures() then flattens into a single
 * list.
 */
#include "api/reconcile.hpp"

#include <map>

#include "api/api.hpp"
#include "hooks/internal_hooks.hpp"
#include "projection/applier.hpp"
#include "settings/adapter_registry.hpp"

namespace velmont_core::reconcile {

namespace {

// All other states read as off, and for a known item that writes false into the desired map.
bool is_on(LinkState s) { return s == LinkState::Enabled || s == LinkState::Broken || s == LinkState::Stale; }

}  // namespace

FolderKey folder_key(const CapabilityItem& item) {
    std::vector<std::string> parts;
    // Empty and "." components are dropped, so "./team/x/item/" and "team/x/item" both give the
    // folder "team/x".
    for (const fs::path& part : item.relative_path)
        if (!part.empty() && part != ".") parts.push_back(part.string());
    std::string folder;
    // The last component is the item itself and stays out. Writing the bound as i + 1 keeps an
    // empty path from wrapping below zero.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder += (i ? "/" : "") + parts[i];
    return FolderKey{item.source_id, item.kind, std::move(folder)};
}

planner::DesiredMap compute_reconcile_desired(const std::vector<CapabilityItem>& items,
                                              const std::vector<ToolCapabilityState>& states, const KnownIds& known) {
    std::map<std::string, const CapabilityItem*> by_id;
    // The map points into `items`, which must stay unchanged during the call; of two items with
    // one id the first is kept.
    for (const CapabilityItem& item : items) by_id.emplace(item.id, &item);

    // Collected in a pass of its own, because a new item may come before the neighbour that
    // switches it on.
    std::set<FolderKey> folders_on;
    for (const ToolCapabilityState& s : states)
        if (auto it = by_id.find(s.item_id); it != by_id.end() && is_on(s.state)) folders_on.insert(folder_key(*it->second));

    planner::DesiredMap desired;
    for (const ToolCapabilityState& s : states) {
        auto it = by_id.find(s.item_id);
        // Hooks that reconcile_tool adds only to its working list end here if `items` lacks them,
        // and so get no entry.
        if (it == by_id.end()) continue;
        bool on = is_on(s.state);
        // Only a new item looks at its folder; a known item that is off stays off even when its
        // neighbours are on.
        if (!known.contains(s.item_id) && !on) on = folders_on.contains(folder_key(*it->second));
        desired[s.item_id] = on;
    }
    return desired;
}

ReconcileToolOutcome reconcile_tool(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                                    const KnownIds& known, const api::OperationGuard& guard) {
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    api::tend_copy_records(adapter);
    std::vector<CapabilityItem> working = items;
    internal_hooks::append_items(working, settings);
    hook_sync::ManifestMap manifests = api::hook_manifests(working, settings);

    const planner::LinkOwners owners = planner::LinkOwners::of(settings);
    std::vector<ToolCapabilityState> states = planner::inspect_tool(working, adapter, owners);
    for (ToolCapabilityState& s : api::inspect_tool_hooks(working, manifests, adapter)) states.push_back(std::move(s));
    planner::DesiredMap desired = compute_reconcile_desired(items, states, known);

    ReconcileToolOutcome outcome;
    outcome.tool = tool;
    // Noted but not fatal: the plan, rules and hooks below still run.
    if (auto problem = planner::unreadable_record(items, adapter))
        outcome.unreadable_record =
            SyncError{problem->file, "managed_record_unreadable", problem->error.message()};
    outcome.apply = applier::apply(
        planner::build_plan(items, adapter, desired, false, owners), {},
        [&](const PlannedOperation& op) { return guard.check(op); }, applier::Options{.keep_edits_aside = false});
    outcome.rules = api::sync_rules(items, settings, tool, desired);
    outcome.hooks = api::sync_hooks(items, settings, tool, desired);
    return outcome;
}

std::vector<ReconcileToolOutcome> reconcile_all(const std::vector<CapabilityItem>& items, const Settings& settings,
                                                const KnownIds& known) {
    const api::OperationGuard guard(settings, api::active_workspace_dir());
    std::vector<ReconcileToolOutcome> outcomes;
    for (ToolId tool : all_tools)
        if (adapter_registry::resolve(settings, tool).enabled)
            outcomes.push_back(reconcile_tool(items, settings, tool, known, guard));
    return outcomes;
}

std::vector<SyncError> failures(const std::vector<ReconcileToolOutcome>& outcomes) {
    std::vector<SyncError> out;
    for (const ReconcileToolOutcome& o : outcomes) {
        // The record's error precedes the operations' errors of the same tool.
        if (o.unreadable_record) out.push_back(*o.unreadable_record);
        for (const ApplyError& e : o.apply.errors) out.push_back(SyncError{e.operation.target_path, e.code, e.message});
        out.insert(out.end(), o.rules.errors.begin(), o.rules.errors.end());
        out.insert(out.end(), o.hooks.errors.begin(), o.hooks.errors.end());
    }
    return out;
}

}  // namespace velmont_core::reconcile
