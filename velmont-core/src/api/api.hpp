#pragma once
// The core API: the single calls with which the desktop commands,
// reconcile and the suite logic drive the library and the projection.
// Scanning, the hook calls and the projection calls live in api_scan,
// api_hooks and api_projection; this header gathers them with the suite
// operations below, so callers include one header.
//
// Every call takes the settings and items as values, resolves the tool's
// adapter itself, works on the tools' files directly and reports failures
// inside its result. None keeps state, takes a lock or emits an event.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_hooks.hpp"
#include "api/api_projection.hpp"
#include "api/api_scan.hpp"
#include "model/capability.hpp"
#include "model/suite.hpp"
#include "settings/settings.hpp"

namespace velmont_core::api {

// A reference matches an item with its id when it names no source, or a
// source with the item's home-relative text or the item's folder name.
// The built-in tracer hooks are never matched.
bool reference_matches(const SuiteCapabilityRef& ref, const CapabilityItem& item);
// Whether any reference of the suite matches the item.
bool suite_matches(const SuiteDefinition& suite, const CapabilityItem& item);
// The ids of the items the suite selects.
std::set<std::string> suite_matched_ids(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items);

// The ids projected into the tool now ("enabled" item and hook states),
// whether or not the tool is switched on; never the tracer hooks.
std::set<std::string> enabled_item_ids(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool);

// The suite followed by the base suite's references it lacks, unless the
// base is the suite itself.
SuiteDefinition merge_base_caps(const SuiteDefinition& suite, const SuiteDefinition* base);

// The enabled ids the suite does not select, sorted.
std::vector<std::string> manual_extras_from_enabled(const std::set<std::string>& enabled, const SuiteDefinition& suite,
                                                    const std::vector<CapabilityItem>& items);

// What applying `target` keeps of the tool's manual additions: enabled ids
// that neither `current` (the suite bound now; `target` when none) nor
// `target` selects and that name a scanned item, sorted.
std::vector<std::string> suite_apply_manual_extras(const SuiteDefinition* current, const SuiteDefinition& target,
                                                   const std::vector<CapabilityItem>& items, const Settings& settings,
                                                   ToolId tool);

// Switches on what the suite selects or `keep` names and everything else
// off, then writes the rules block and the hooks the same way. Real files at
// targets are never taken over. Each step runs whatever the earlier ones
// reported.
ApplySuiteResult apply_suite(const std::vector<CapabilityItem>& items, const Settings& settings, ToolId tool,
                             const SuiteDefinition& suite, const std::vector<std::string>& keep);

// Per binding, the items its suite selects and, failing that, those the
// base suite selects, each at most once per binding.
std::vector<SuiteOwnership> suite_ownership(const std::vector<CapabilityItem>& items,
                                            const std::vector<SuiteBinding>& bindings,
                                            const std::vector<SuiteDefinition>& suites, const SuiteDefinition* base);

}  // namespace velmont_core::api
