#pragma once
// The project lock "<project folder>/skills-lock.json", written by the
// external skills tool when it installs into a project. Read only here: the
// workspace inventory marks the project's skills that it records.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "json/read.hpp"

namespace velmont_core::skill_lock {

namespace fs = std::filesystem;

struct LockedSkillEntry {
    std::string source;
    std::string source_type;
    bool operator==(const LockedSkillEntry&) const = default;
};

struct LocalSkillLock {
    uint32_t version = 0;
    std::map<std::string, LockedSkillEntry> skills;
    bool operator==(const LocalSkillLock&) const = default;
};

// None when the file is missing, unreadable or malformed: the tool's file
// is its own business, and a bad one simply means no lock.
std::optional<LocalSkillLock> read_local_lock(const fs::path& project_folder);

}  // namespace velmont_core::skill_lock

namespace velmont_core::json {

template <>
struct Codec<skill_lock::LockedSkillEntry> {
    static Status read(const Value& v, skill_lock::LockedSkillEntry& out, const Ctx& ctx);
};

template <>
struct Codec<skill_lock::LocalSkillLock> {
    static Status read(const Value& v, skill_lock::LocalSkillLock& out, const Ctx& ctx);
};

}  // namespace velmont_core::json
