#pragma once
// What a library scan finds: capabilities, the problems met on the way and
// the skills that a source's lock file records.

#include <filesystem>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"
#include "model/source_ref.hpp"

namespace velmont_core {

struct CapabilityItem {
    std::string id;
    CapabilityKind kind = CapabilityKind::Skill;
    std::string name;
    std::filesystem::path source_path;
    std::filesystem::path relative_path;
    std::string source_id;
    std::string source_label;
    SourceRef source;
    bool valid = false;
    std::vector<std::string> validation_errors;
    bool operator==(const CapabilityItem&) const = default;
};

struct ScanError {
    std::filesystem::path path;
    std::string message;
    bool operator==(const ScanError&) const = default;

    // An entry whose name is not UTF-8, named lossily (U+FFFD), so that the
    // result that reports it can still be written.
    static ScanError name_not_utf8(const std::filesystem::path& p);
};

struct LibraryLockedSkill {
    std::string item_id;
    std::string name;
    std::string source;
    std::string source_type;
    std::string source_id;
    std::string dest_subpath;
    bool operator==(const LibraryLockedSkill&) const = default;
};

struct ScanResult {
    std::vector<CapabilityItem> items;
    std::vector<ScanError> errors;
    std::vector<LibraryLockedSkill> locked_skills;
    bool operator==(const ScanResult&) const = default;
};

}  // namespace velmont_core

namespace velmont_core::json {

// Items come back from the UI as command arguments, so they read as well as
// write; every key is required because the UI echoes what it was given. The
// source path is read in normal form (path_compare).
template <>
struct Codec<CapabilityItem> {
    static Status read(const Value& v, CapabilityItem& out, const Ctx& ctx);
    static Value write(const CapabilityItem& x);
    static bool write_text(const CapabilityItem& x, std::string& out);
};

// Scan problems, locked skills and whole scans only travel outwards.
template <>
struct Codec<ScanError> {
    static Value write(const ScanError& x);
};

template <>
struct Codec<LibraryLockedSkill> {
    static Value write(const LibraryLockedSkill& x);
};

template <>
struct Codec<ScanResult> {
    static Value write(const ScanResult& x);
    static bool write_text(const ScanResult& x, std::string& out);
};

}  // namespace velmont_core::json
