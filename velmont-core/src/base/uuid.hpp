#pragma once
#include <string>

namespace velmont_core::uuid {

// A random version-4 UUID, lower-case and hyphenated.
std::string new_v4();

}  // namespace velmont_core::uuid
