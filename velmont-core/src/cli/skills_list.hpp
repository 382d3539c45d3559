#pragma once
// The skills a harness can see, for `vdeck skills list`: those of the
// project folders given, of the library sources and of the harness's own
// user-level folders, in that order, each listed once by its resolved
// SKILL.md (the first place met wins), with a short description from the
// file's front matter. Nothing fails: what cannot be read is left out.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bundles/bundle_manifest.hpp"
#include "json/value.hpp"
#include "model/capability.hpp"
#include "settings/settings.hpp"

namespace velmont_core::skills_list {

namespace fs = std::filesystem;

inline constexpr std::size_t max_rows = 2000;
inline constexpr std::size_t max_description_chars = 280;
// One read of at most this much of each SKILL.md.
inline constexpr std::size_t description_read_bytes = 16384;

// {"schema": 1, "skills": [rows]}, each row {"description", "name", "path",
// "scope", "sourceLabel", "workspace"} with nulls for what is absent.
json::Value document(const Settings& settings, bundle::Harness harness, const std::vector<fs::path>& workspaces);

// "Project · " and the folder's last name, trailing "." components left
// out; "project" for a folder that has no last name ("/", "..", "a/..").
std::string project_label(const fs::path& folder);

// Appends the item's row when it is a skill with a SKILL.md not listed yet
// and a name that is not blank. `seen` holds the canonical SKILL.md paths.
void push_skill(json::Array& rows, std::set<fs::path>& seen, const CapabilityItem& item, std::string_view scope,
                const std::string& source_label, const std::optional<std::string>& workspace);

// The front matter's description line: words joined by single spaces, one
// pair of surrounding quotes taken off, at most 280 characters.
std::optional<std::string> description_of(std::string_view skill_md);

}  // namespace velmont_core::skills_list
