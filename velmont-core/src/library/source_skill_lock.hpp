#pragma once
// The library lock "<source root>/skills-lock.json": where each skill that
// the installer put into a source came from, where its SKILL.md lies and
// the hash it had. The scan reads it to report locked skills and the group
// folder an update must go back into.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/capability.hpp"
#include "settings/settings.hpp"

namespace velmont_core::source_skill_lock {

namespace fs = std::filesystem;

struct SourceLockEntry {
    std::string source;
    std::string source_type;
    // SKILL.md relative to the source root, "/" separated.
    std::string skill_path;
    // "" when SKILL.md could not be read.
    std::string computed_hash;
    bool operator==(const SourceLockEntry&) const = default;
};

struct SourceSkillLock {
    // Never checked; written back as read.
    uint32_t version = 1;
    // Skill name to entry, written in byte order.
    std::map<std::string, SourceLockEntry> skills;
    bool operator==(const SourceSkillLock&) const = default;
};

// A missing file is the empty lock; other read failures are Io, text that
// does not read is StateParse with the reader's message.
CoreResult<SourceSkillLock> read_source_lock(const fs::path& source_root);

// Backs up a non-empty lock to ".bak", then writes the pretty document
// (no final newline) through the atomic writer.
CoreResult<void> write_source_lock(const fs::path& source_root, const SourceSkillLock& lock);

void upsert_entry(SourceSkillLock& lock, const std::string& name, SourceLockEntry entry);

// A group folder below "skills": empty, or "/"-separated segments of ASCII
// letters, digits, "-", "." and "_", none empty, "." or "..". A "\" is
// refused: here it would name one folder, and another once converted.
bool validate_dest_subpath(std::string_view sub_path);

struct NormalizedSkill {
    std::string name;
    std::string skill_path;
    std::string computed_hash;
};

// Where a skill of `name` goes in a source: <source root>/skills/<sub-path>/<name>.
// An invalid sub-path or name is refused.
CoreResult<fs::path> skill_destination(const fs::path& source_root, std::string_view sub_path, std::string_view name);

// Whether the lock's entry for `name` is the skill folder `dest`: its
// "skillPath" names the SKILL.md inside it. The same name locked in another
// folder leaves `dest` the user's.
bool locks_folder(const SourceSkillLock& lock, const fs::path& source_root, const std::string& name,
                  const fs::path& dest);

// Copies an installed skill folder to skill_destination(...).
// An existing skill there is replaced without ever being lost: the copy
// goes into a temporary sibling, the old folder is moved aside, the new one
// moved in, and only then is the old one deleted. A failure before the swap
// removes the temporary and leaves the old skill as it was.
CoreResult<NormalizedSkill> normalize_into_source_root(const fs::path& installed, const fs::path& source_root,
                                                       std::string_view sub_path, std::string_view name);

// The group folder a locked skill was installed into, from its "skillPath"
// ("skills/marketing/seo-audit/SKILL.md" with seo-audit gives marketing);
// empty when it cannot be told.
std::string dest_subpath_from_skill_path(std::string_view skill_path, std::string_view name);

// The skills of each source whose names its lock records, by source, then
// in item order.
std::vector<LibraryLockedSkill> mark_locked_library_skills(const std::vector<SourceConfig>& sources,
                                                           const std::vector<CapabilityItem>& items);

// `p` relative to `base` when it lies under it (whole components, nothing
// resolved), else all of `p`; "/" separators, invalid UTF-8 replaced.
std::string relative_unix(const fs::path& p, const fs::path& base);

}  // namespace velmont_core::source_skill_lock

namespace velmont_core::json {

template <>
struct Codec<source_skill_lock::SourceLockEntry> {
    static Status read(const Value& v, source_skill_lock::SourceLockEntry& out, const Ctx& ctx);
    static Value write(const source_skill_lock::SourceLockEntry& e);
};

template <>
struct Codec<source_skill_lock::SourceSkillLock> {
    static Status read(const Value& v, source_skill_lock::SourceSkillLock& out, const Ctx& ctx);
    static Value write(const source_skill_lock::SourceSkillLock& l);
};

}  // namespace velmont_core::json
