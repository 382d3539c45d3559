#pragma once
// Applying a tool's bound suite again, keeping what the user added by hand:
// the items enabled in the tool now that the suite does not select, and the
// binding's remembered items that still exist and that the suite does not
// select itself. The caller holds the projection lock and records the
// binding again when it wants to.

#include <vector>

#include "model/capability.hpp"
#include "model/suite.hpp"
#include "settings/settings.hpp"

namespace velmont_core::suite_binding_recovery {

// The bound suite with the base suite's entries appended, applied to the
// binding's tool; failures are data inside the result.
ApplySuiteResult resync_suite_binding(const std::vector<CapabilityItem>& items, const Settings& settings,
                                      const SuiteBinding& binding, const SuiteDefinition& suite,
                                      const SuiteDefinition* base);

}  // namespace velmont_core::suite_binding_recovery
