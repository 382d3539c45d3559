/*
 * Reads, edits and writes the lock document in a source's root, and copies installed skill folders
 * into that source. normalize_into_source_root gets its target from skill_destination, which
 * checks group folder and name before it builds a path, and returns the name, path and hash a lock
 * entry needs; recording them is left to the caller, through upsert_entry and write_source_lock.
 * In the other direction, mark_locked_library_skills loads the lock of each source and matches
 * scanned items to its entries by name. No state is kept between calls, and the codecs at the end
 * fix the JSON keys.
 */
#include "library/source_skill_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"

namespace velmont_core::source_skill_lock {

namespace {

constexpr const char* lock_name = "skills-lock.json";

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The dot names need their own test because "." is an allowed character: "a..b" passes, but ".."
// would step out of the parent folder.
bool is_plain_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!is_name_char(c)) return false;
    return true;
}

// is_plain_segment refuses the empty name first, so name[0] is read only when there is a first
// character. A leading "-" is refused here but allowed in a group segment.
bool is_valid_name(std::string_view name) { return is_plain_segment(name) && name[0] != '-'; }

// Components as written, without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p)
        if (!c.empty()) out.push_back(c);
    return out;
}

std::string unix_text(const fs::path& p) {
    std::string s = json::lossy_utf8(p.string());
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

}  // namespace

CoreResult<SourceSkillLock> read_source_lock(const fs::path& source_root) {
    auto text = file_io::read_text(source_root / lock_name);
    if (!text) {
        // Only a missing file may count as an empty lock. If other read failures did too, a caller
        // that adds an entry and writes back would replace a full lock with a lock of one entry.
        if (text.error().os_error() == ENOENT) return SourceSkillLock{};
        return std::unexpected(std::move(text.error()));
    }
    auto lock = json::from_text<SourceSkillLock>(*text);
    if (!lock) return std::unexpected(CoreError::state_parse(lock.error().text()));
    return std::move(*lock);
}

CoreResult<void> write_source_lock(const fs::path& source_root, const SourceSkillLock& lock) {
    std::error_code ec;
    fs::create_directories(source_root, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    fs::path target = source_root / lock_name;
    // The backup has to come before the write, while the target still holds the old text.
    paths::back_up_dotfile(target);
    auto text = json::to_text(lock, json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_atomic(target, *text);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

void upsert_entry(SourceSkillLock& lock, const std::string& name, SourceLockEntry entry) {
    // An entry already held under this name is replaced whole, so none of its old fields survive.
    lock.skills.insert_or_assign(name, std::move(entry));
}

bool validate_dest_subpath(std::string_view sub_path) {
    if (sub_path.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = sub_path.find('/', start);
        // For "a/b" the first pass takes "a" (slash at 1), and the next starts at 2 and takes "b"
        // to the end. A leading, doubled or trailing "/" gives an empty segment and is refused;
        // start may then equal the length, where substr still returns an empty view.
        if (!is_plain_segment(sub_path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

CoreResult<fs::path> skill_destination(const fs::path& source_root, std::string_view sub_path, std::string_view name) {
    if (!validate_dest_subpath(sub_path)) return std::unexpected(CoreError::invalid_skill_ref(std::string(sub_path)));
    if (!is_valid_name(name)) return std::unexpected(CoreError::invalid_skill_ref(std::string(name)));
    fs::path skills_root = source_root / "skills";
    fs::path dest = sub_path.empty() ? skills_root / name : skills_root / sub_path / name;
    // The joined path is tested once more against the skills folder. A failure here is reported
    // with the sub-path, not the name.
    if (!path_compare::is_under(skills_root, dest))
        return std::unexpected(CoreError::invalid_skill_ref(std::string(sub_path)));
    return dest;
}

bool locks_folder(const SourceSkillLock& lock, const fs::path& source_root, const std::string& name,
                  const fs::path& dest) {
    auto entry = lock.skills.find(name);
    return entry != lock.skills.end() &&
           path_compare::same_path(source_root / fs::path(entry->second.skill_path), dest / "SKILL.md");
}

CoreResult<NormalizedSkill> normalize_into_source_root(const fs::path& installed, const fs::path& source_root,
                                                       std::string_view sub_path, std::string_view name) {
    // Checked before the first folder is made, so a refused reference leaves the disk untouched.
    auto destination = skill_destination(source_root, sub_path, name);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const fs::path& dest = *destination;

    fs::path parent = dest.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(CoreError::io(ec));

    // Both siblings are made under fresh names that nothing else holds, so
    // a failure only ever takes away what this call made.
    auto made = file_io::make_temp_sibling(dest, [](const fs::path& name) {
        // mkdir fails on a name that already exists, which is what makes the folder this call's
        // own. The callback answers 0 for success, else the errno.
        return ::mkdir(name.c_str(), 0777) == 0 ? 0 : errno;
    });
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path fresh = std::move(*made);
    if (auto copied = managed_copy::copy_dir(installed, fresh, installed); !copied) {
        (void)managed_copy::remove_existing(fresh);
        return std::unexpected(std::move(copied.error()));
    }

    fs::path old;
    // symlink_status does not follow a link, so a dangling link at dest counts as present and is
    // moved aside too.
    bool had_old = fs::exists(fs::symlink_status(dest, ec));
    if (had_old) {
        auto moved = file_io::make_temp_sibling(dest, [&dest](const fs::path& name) {
            // With RENAME_NOREPLACE the kernel refuses a name that is taken; a plain rename could
            // replace an empty folder made there in the meantime.
            return ::renameat2(AT_FDCWD, dest.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        });
        if (!moved) {
            (void)managed_copy::remove_existing(fresh);
            return std::unexpected(std::move(moved.error()));
        }
        old = std::move(*moved);
    }
    fs::rename(fresh, dest, ec);
    if (ec) {
        // The error is kept before the rollback, and the move back has its own error code, so the
        // caller learns why the swap failed and not how the rollback went.
        CoreError failure = CoreError::io(ec);
        std::error_code back;
        if (had_old) fs::rename(old, dest, back);
        (void)managed_copy::remove_existing(fresh);
        return std::unexpected(std::move(failure));
    }
    // The new skill is in place; a leftover old folder would show up as a
    // second skill, so failing to delete it is reported.
    if (had_old) {
        if (auto removed = managed_copy::remove_existing(old); !removed) return std::unexpected(removed.error());
    }

    NormalizedSkill out;
    out.name = std::string(name);
    // Hashed from the copy at dest, not from the installed folder. Without a hash the copy still
    // succeeds and the field stays empty.
    out.computed_hash = managed_copy::content_hash(dest).value_or("");
    out.skill_path = relative_unix(dest / "SKILL.md", source_root);
    return out;
}

std::string dest_subpath_from_skill_path(std::string_view skill_path, std::string_view name) {
    std::vector<fs::path> parts = components(fs::path(skill_path));
    // The last part is SKILL.md, the one before it the skill's own folder.
    if (parts.size() < 2) return {};
    std::string folder = parts[parts.size() - 2].string();
    if (!json::is_valid_utf8(folder) || folder != name) return {};
    std::size_t begin = 0, end = parts.size() - 2;
    // "skills/marketing/seo-audit/SKILL.md" has four parts, so end is 2; skipping "skills" leaves
    // only "marketing". In "skills/SKILL.md" end is 0, so a skill that is itself called "skills"
    // is not taken for the root folder.
    if (begin < end && parts[begin] == "skills") ++begin;
    fs::path group;
    for (std::size_t i = begin; i < end; ++i) group /= parts[i];
    return unix_text(group);
}

std::vector<LibraryLockedSkill> mark_locked_library_skills(const std::vector<SourceConfig>& sources,
                                                           const std::vector<CapabilityItem>& items) {
    std::vector<LibraryLockedSkill> out;
    for (const SourceConfig& source : sources) {
        auto lock = read_source_lock(source.path);
        // A lock that cannot be read is treated like an empty one: its source adds nothing and the
        // others are still handled.
        if (!lock || lock->skills.empty() || items.empty()) continue;
        for (const CapabilityItem& item : items) {
            if (item.kind != CapabilityKind::Skill || item.source_id != source.id) continue;
            auto entry = lock->skills.find(item.name);
            if (entry == lock->skills.end()) continue;
            out.push_back(LibraryLockedSkill{item.id, item.name, entry->second.source, entry->second.source_type,
                                             source.id,
                                             dest_subpath_from_skill_path(entry->second.skill_path, item.name)});
        }
    }
    return out;
}

std::string relative_unix(const fs::path& p, const fs::path& base) {
    std::vector<fs::path> path_parts = components(p);
    std::vector<fs::path> base_parts = components(base);
    bool under = base_parts.size() <= path_parts.size();
    // Testing `under` first stops at the first difference and also keeps the index inside
    // path_parts when base is the longer path. When both are equal, nothing is left and the result
    // is empty.
    for (std::size_t i = 0; under && i < base_parts.size(); ++i) under = base_parts[i] == path_parts[i];
    if (!under) return unix_text(p);
    fs::path rest;
    for (std::size_t i = base_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
    return unix_text(rest);
}

}  // namespace velmont_core::source_skill_lock

namespace velmont_core::json {

using source_skill_lock::SourceLockEntry;
using source_skill_lock::SourceSkillLock;

// The keys must stay the ones that write pushes, or a lock written here could not be read back.
Status Codec<SourceLockEntry>::read(const Value& v, SourceLockEntry& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SourceLockEntry")
        .required("source", out.source)
        .required("sourceType", out.source_type)
        .required("skillPath", out.skill_path)
        .required("computedHash", out.computed_hash)
        .finish();
}

Value Codec<SourceLockEntry>::write(const SourceLockEntry& e) {
    Value o = Value::object();
    o.push("source", e.source);
    o.push("sourceType", e.source_type);
    o.push("skillPath", e.skill_path);
    o.push("computedHash", e.computed_hash);
    return o;
}

Status Codec<SourceSkillLock>::read(const Value& v, SourceSkillLock& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SourceSkillLock")
        .defaulted("version", out.version)
        .defaulted("skills", out.skills)
        .finish();
}

Value Codec<SourceSkillLock>::write(const SourceSkillLock& l) {
    Value o = Value::object();
    o.push("version", l.version);
    o.push("skills", to_value(l.skills));
    return o;
}

}  // namespace velmont_core::json
