/*
 * Reads a project's skills-lock.json into a LocalSkillLock. read_local_lock loads the text and the
 * two codecs below fill the records, and a failure at either step gives an empty optional without
 * a reason.
 */
#include "library/skill_lock.hpp"

#include "base/file_io.hpp"

namespace velmont_core::skill_lock {

std::optional<LocalSkillLock> read_local_lock(const fs::path& project_folder) {
    auto text = file_io::read_text(project_folder / "skills-lock.json");
    if (!text) return std::nullopt;
    auto lock = json::from_text<LocalSkillLock>(*text);
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

}  // namespace velmont_core::skill_lock

namespace velmont_core::json {

Status Codec<skill_lock::LockedSkillEntry>::read(const Value& v, skill_lock::LockedSkillEntry& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct LockedSkillEntry")
        .defaulted("source", out.source)
        .defaulted("sourceType", out.source_type)
        .finish();
}

// Neither key is required, so a lock without "skills" is still a lock, just one that records
// nothing.
Status Codec<skill_lock::LocalSkillLock>::read(const Value& v, skill_lock::LocalSkillLock& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct LocalSkillLock")
        .defaulted("version", out.version)
        .defaulted("skills", out.skills)
        .finish();
}

}  // namespace velmont_core::json
