/*
 * Decides which capabilities a suite selects and makes one tool match that choice. Matching rests
 * on reference_matches, which suite_matches and suite_matched_ids build on, so the built-in tracer
 * items drop out at that one point. apply_suite turns matches and kept ids into a desired map,
 * hands the same map to the link and copy plan, the rules and the hooks in turn, then reads the
 * tool's state back through enabled_item_ids to report what is on beyond the suite. Nothing is
 * kept between calls; what a call needs comes from its arguments.
 */
#include "api/api.hpp"

#include <algorithm>
#include <map>

#include "hooks/hook_sync.hpp"
#include "projection/applier.hpp"
#include "projection/planner.hpp"
#include "settings/adapter_registry.hpp"

namespace velmont_core::api {

namespace {

bool is_builtin(const CapabilityItem& item) { return item.source_id == hook_sync::builtin_source_id; }

std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

bool reference_matches(const SuiteCapabilityRef& ref, const CapabilityItem& item) {
    // One matching detail of the source is enough: a library under another home path still matches
    // by its folder name.
    if (is_builtin(item) || ref.cap != item.id) return false;
    return !ref.source || ref.source->rel_home == item.source.rel_home || ref.source->folder == item.source.folder;
}

bool suite_matches(const SuiteDefinition& suite, const CapabilityItem& item) {
    return std::any_of(suite.capabilities.begin(), suite.capabilities.end(),
                       [&](const SuiteCapabilityRef& ref) { return reference_matches(ref, item); });
}

std::set<std::string> suite_matched_ids(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items) {
    std::set<std::string> ids;
    for (const CapabilityItem& item : items)
        if (suite_matches(suite, item)) ids.insert(item.id);
    return ids;
}

std::set<std::string> enabled_item_ids(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool) {
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    std::vector<CapabilityItem> all = items_with_internal_hooks(items, settings);
    hook_sync::ManifestMap manifests = hook_manifests(all, settings);

    std::set<std::string> enabled;
    // Items and hooks are inspected by separate calls; the set brings both together, and a state
    // other than Enabled leaves an id out.
    for (const ToolCapabilityState& s : planner::inspect_tool(all, adapter, planner::LinkOwners::of(settings)))
        if (s.state == LinkState::Enabled) enabled.insert(s.item_id);
    for (const ToolCapabilityState& s : inspect_tool_hooks(all, manifests, adapter))
        if (s.state == LinkState::Enabled) enabled.insert(s.item_id);

    // An id counts as the tracer's when its first item is.
    std::map<std::string, bool> builtin_by_id;
    // emplace does nothing for an id already present, which is what lets the first item decide;
    // assignment would let the last one win.
    for (const CapabilityItem& item : all) builtin_by_id.emplace(item.id, is_builtin(item));
    std::erase_if(enabled, [&](const std::string& id) {
        auto b = builtin_by_id.find(id);
        return b != builtin_by_id.end() && b->second;
    });
    return enabled;
}

SuiteDefinition merge_base_caps(const SuiteDefinition& suite, const SuiteDefinition* base) {
    SuiteDefinition merged = suite;
    if (!base || base->id == suite.id) return merged;
    // The search runs over the growing list, so a reference the base repeats is added once: suite
    // [a, b] with base [b, c, c] gives [a, b, c].
    for (const SuiteCapabilityRef& ref : base->capabilities)
        if (std::find(merged.capabilities.begin(), merged.capabilities.end(), ref) == merged.capabilities.end())
            merged.capabilities.push_back(ref);
    return merged;
}

std::vector<std::string> manual_extras_from_enabled(const std::set<std::string>& enabled, const SuiteDefinition& suite,
                                                    const std::vector<CapabilityItem>& items) {
    // The comparison is by id: when two items share an id and the suite selects one of them, the
    // id counts as selected. An enabled id with no item in the list stays an extra here.
    std::set<std::string> matched = suite_matched_ids(suite, items);
    std::vector<std::string> extras;
    for (const std::string& id : enabled)
        if (!matched.contains(id)) extras.push_back(id);
    return sorted(std::move(extras));
}

std::vector<std::string> suite_apply_manual_extras(const SuiteDefinition* current, const SuiteDefinition& target,
                                                   const std::vector<CapabilityItem>& items, const Settings& settings,
                                                   ToolId tool) {
    std::set<std::string> enabled = enabled_item_ids(items, settings, tool);
    // Measured against the bound suite, so what that suite switched on is no manual addition. With
    // a, b and c enabled, a in `current` and b in `target`, this gives b and c, and the filter
    // below leaves c.
    std::vector<std::string> extras = manual_extras_from_enabled(enabled, current ? *current : target, items);
    std::set<std::string> matched = suite_matched_ids(target, items);
    std::set<std::string> known;
    for (const CapabilityItem& item : items) known.insert(item.id);
    // Erasing keeps the order, so the list stays sorted.
    std::erase_if(extras, [&](const std::string& id) { return matched.contains(id) || !known.contains(id); });
    return extras;
}

ApplySuiteResult apply_suite(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                             const SuiteDefinition& suite, const std::vector<std::string>& keep) {
    std::vector<CapabilityItem> all = items_with_internal_hooks(items, settings);
    const std::set<std::string> kept(keep.begin(), keep.end());
    planner::DesiredMap desired;
    // Each item gets an entry, false included, so the steps below are told what to switch off and
    // not just what to switch on.
    for (const CapabilityItem& item : all)
        desired[item.id] = (!is_builtin(item) && suite_matches(suite, item)) || kept.contains(item.id);

    ApplySuiteResult result;
    ResolvedAdapter adapter = adapter_registry::resolve(settings, tool);
    tend_copy_records(adapter);
    result.apply_result =
        applier::apply(planner::build_plan(all, adapter, desired, false, planner::LinkOwners::of(settings)));
    result.rule_sync = sync_rules(all, settings, tool, desired);
    result.hook_sync = sync_hooks(all, settings, tool, desired);

    const std::vector<SourceConfig> sources = settings.resolve_sources();
    for (const SuiteCapabilityRef& ref : suite.capabilities) {
        bool found = std::any_of(all.begin(), all.end(), [&](const CapabilityItem& i) { return reference_matches(ref, i); });
        if (found) continue;
        // A reference without a match is stale when it names no source or its source is present;
        // otherwise the source itself is absent and the reference may be good again with it.
        if (!ref.source || settings::source_present(sources, *ref.source)) ++result.skipped_stale;
        else ++result.skipped_absent_source;
    }

    result.suite = suite;
    // Read back after the three steps rather than taken from `desired`, so an id that stayed on
    // although it was to go off is listed too.
    result.manual_item_ids = manual_extras_from_enabled(enabled_item_ids(all, settings, tool), suite, all);
    return result;
}

std::vector<SuiteOwnership> suite_ownership(const std::vector<CapabilityItem>& items,
                                            const std::vector<SuiteBinding>& bindings,
                                            const std::vector<SuiteDefinition>& suites, const SuiteDefinition* base) {
    std::vector<SuiteOwnership> out;
    for (const SuiteBinding& binding : bindings) {
        auto suite = std::find_if(suites.begin(), suites.end(),
                                  [&](const SuiteDefinition& s) { return s.id == binding.suite_id; });
        if (suite == suites.end()) continue;
        const bool base_counts = base && base->id != suite->id;
        for (const CapabilityItem& item : items) {
            if (is_builtin(item)) continue;
            // The bound suite is asked first, so an item both suites select is listed under the
            // bound one only.
            if (suite_matches(*suite, item))
                out.push_back(SuiteOwnership{binding.tool_id, item.id, suite->id, suite->name, suite->is_base});
            else if (base_counts && suite_matches(*base, item))
                out.push_back(SuiteOwnership{binding.tool_id, item.id, base->id, base->name, true});
        }
    }
    return out;
}

}  // namespace velmont_core::api
