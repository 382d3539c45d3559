/*
 * Merges the base suite into the bound one first, so that items selected by either are not taken
 * for manual ones, then hands the merged suite and the manual ids to api::apply_suite.
 */
#include "suites/suite_binding_recovery.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "api/api.hpp"

namespace velmont_core::suite_binding_recovery {

ApplySuiteResult resync_suite_binding(const std::vector<CapabilityItem>& items, const Settings& settings,
                                      const SuiteBinding& binding, const SuiteDefinition& suite,
                                      const SuiteDefinition* base) {
    const SuiteDefinition effective = api::merge_base_caps(suite, base);
    const std::set<std::string> matched = api::suite_matched_ids(effective, items);
    std::vector<std::string> current =
        api::manual_extras_from_enabled(api::enabled_item_ids(items, settings, binding.tool_id), effective, items);

    // Remembered ids join the currently enabled extras only if an item still has that id and the
    // merged suite does not match it. The set drops an id found in both places.
    std::set<std::string> known;
    for (const CapabilityItem& item : items) known.insert(item.id);
    std::set<std::string> manual(current.begin(), current.end());
    for (const std::string& id : binding.manual_item_ids)
        if (!matched.contains(id) && known.contains(id)) manual.insert(id);

    return api::apply_suite(items, settings, binding.tool_id, effective,
                            std::vector<std::string>(manual.begin(), manual.end()));
}

}  // namespace velmont_core::suite_binding_recovery
