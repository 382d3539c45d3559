#pragma once
// The library scan as the rest of the program calls it: the scanner's items
// with hook validation, the built-in tracer hooks and the locked-skill
// report.

#include "model/capability.hpp"
#include "settings/settings.hpp"

namespace velmont_core::api {

// Scans the settings' resolved sources; never fails, every problem is data,
// a tool that is on with a path that is not absolute among them.
ScanResult scan(const Settings& settings);

}  // namespace velmont_core::api
