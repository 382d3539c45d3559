#pragma once
// Which paths and links the UI may have opened, revealed or read. The UI
// chooses them, so only web links and paths inside the folders the program
// itself manages pass.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace velmont_core::open_targets {

namespace fs = std::filesystem;

// An http or https link (any case, blanks around it allowed) with a
// non-empty authority.
bool is_safe_external_url(std::string_view url);

// Whether the canonical form of `target` (links resolved) equals or lies
// under a canonical root folder: the resolved sources, every tool's stored
// skills, agents and rules folders and, when set, its commands and hooks
// folders, and each of `extra_roots`; or equals a tool's stored instruction
// or hook configuration file. Tool paths count as stored, without fallbacks
// or tilde expansion. A root that is not absolute, or that cannot be
// canonicalised, never matches; a target that cannot is refused.
bool is_openable(const fs::path& target, const Settings& settings, const std::vector<fs::path>& extra_roots);

// The canonical path that passed is_openable, or none. Callers that go on
// to read or open use this path, so a link swapped in after the check
// cannot lead them elsewhere.
std::optional<fs::path> openable_path(const fs::path& target, const Settings& settings,
                                      const std::vector<fs::path>& extra_roots);

}  // namespace velmont_core::open_targets
