/*
 * These tests run the two lock readers, and the code that copies a skill into a source folder,
 * against real files under the test home. The source lock half goes round in a circle: entries are
 * upserted in memory, written to skills-lock.json, read back, and then matched by name against
 * library items. That reader is strict and returns typed errors, while the project's local reader
 * turns a bad file into no result. The copying tests check the returned record and also what is
 * left on disk, because a refused or failed call must leave the destination as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/managed_copy.hpp"
#include "library/skill_lock.hpp"
#include "library/source_skill_lock.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::source_skill_lock;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

// The type and hash are the same for each entry built here, so two entries differ only in path and
// source, and the expected file text can be written out by hand.
SourceLockEntry entry(const std::string& path, const std::string& source = "owner/repo") {
    return SourceLockEntry{source, "github", path, "h"};
}

// Sets just the id, kind, name and source id; the remaining fields keep their defaults, so a match
// in the marking test can't come from them.
CapabilityItem skill(const std::string& id, const std::string& name, const std::string& source_id) {
    CapabilityItem i;
    i.id = id;
    i.kind = CapabilityKind::Skill;
    i.name = name;
    i.source_id = source_id;
    return i;
}

}  // namespace

TEST(SourceSkillLock, MissingFileIsTheEmptyLockAndWritesSorted) {
    fs::path root = home() / "lib";
    auto empty = read_source_lock(root);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (SourceSkillLock{1, {}}));

    // The test does not create the folder itself, so this first write has to make it. With no
    // earlier file there is nothing to back up, hence no .bak afterwards.
    ASSERT_TRUE(write_source_lock(root, *empty));
    EXPECT_EQ(read_file(root / "skills-lock.json"), "{\n  \"version\": 1,\n  \"skills\": {}\n}");
    EXPECT_FALSE(fs::exists(root / "skills-lock.json.bak"));

    SourceSkillLock lock = *empty;
    // "b" goes in before "a", yet the expected text lists "a" first: the file is ordered by name,
    // not by insertion. The second upsert of "a" replaces the whole entry, so neither the source
    // "first" nor the path skills/a/SKILL.md survives.
    upsert_entry(lock, "b", entry("skills/b/SKILL.md"));
    upsert_entry(lock, "a", entry("skills/a/SKILL.md", "first"));
    upsert_entry(lock, "a", entry("skills/g/a/SKILL.md"));
    ASSERT_TRUE(write_source_lock(root, lock));
    EXPECT_EQ(read_file(root / "skills-lock.json"),
              "{\n  \"version\": 1,\n  \"skills\": {\n"
              "    \"a\": {\n      \"source\": \"owner/repo\",\n      \"sourceType\": \"github\",\n"
              "      \"skillPath\": \"skills/g/a/SKILL.md\",\n      \"computedHash\": \"h\"\n    },\n"
              "    \"b\": {\n      \"source\": \"owner/repo\",\n      \"sourceType\": \"github\",\n"
              "      \"skillPath\": \"skills/b/SKILL.md\",\n      \"computedHash\": \"h\"\n    }\n  }\n}");
    // The previous content is kept beside it.
    EXPECT_EQ(read_file(root / "skills-lock.json.bak"), "{\n  \"version\": 1,\n  \"skills\": {}\n}");
    // A write must leave no temporary file behind in the folder.
    EXPECT_TRUE(vdeck_test::temporaries_in(root).empty());
    EXPECT_EQ(read_source_lock(root), lock);
}

TEST(SourceSkillLock, ReadKeepsVersionAndRefusesMalformedFiles) {
    fs::path root = home() / "lib";
    // Unknown keys are skipped at both levels. The skill name "x" appears twice and the later
    // entry wins, whereas a repeated field such as `version` is refused in the cases below.
    write_file(root / "skills-lock.json",
               R"({"version": 7, "extra": true, "skills": {"x": {"source": "s", "sourceType": "t", "skillPath": "p",
               "computedHash": "h", "more": 1}, "x": {"source": "later", "sourceType": "t", "skillPath": "p",
               "computedHash": "h"}}})");
    auto seven = read_source_lock(root);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->version, 7u);
    EXPECT_EQ(seven->skills.at("x").source, "later");
    // Writing back does not reset the version to 1, but it does drop "extra", since unknown keys
    // are not carried in the lock that was read.
    ASSERT_TRUE(write_source_lock(root, *seven));
    EXPECT_EQ(read_file(root / "skills-lock.json").find("\"extra\""), std::string::npos);
    EXPECT_EQ(read_source_lock(root)->version, 7u);

    struct Case {
        const char* text;
        const char* message;  // the reader's fault, before " at line"
    } cases[] = {
        {R"({"skills": {"x": {"source": "s", "sourceType": "t", "skillPath": "p"}}})", "missing field `computedHash`"},
        {R"({"version": 1, "version": 2})", "duplicate field `version`"},
        {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        {"", "EOF while parsing a value"},
        {"{} {}", "trailing characters"},
    };
    // Each text replaces the file and must fail as a parse error. Only the start of the message is
    // compared, up to " at line ", so the reported position is left open.
    for (const auto& c : cases) {
        write_file(root / "skills-lock.json", c.text);
        auto r = read_source_lock(root);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::StateParse) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(std::string("failed to parse workspace state: ") + c.message +
                                                    " at line "))
            << r.error().message();
    }

    // An empty file is malformed, not an empty lock, and is not backed up.
    write_file(root / "skills-lock.json", "");
    // The successful write earlier in this test already left a backup. It has to go first, or the
    // check below would find that one.
    fs::remove(root / "skills-lock.json.bak");
    ASSERT_TRUE(write_source_lock(root, SourceSkillLock{}));
    EXPECT_FALSE(fs::exists(root / "skills-lock.json.bak"));

    // The byte 0xff can't occur in UTF-8, and such a file is reported as an Io error rather than a
    // StateParse one.
    write_file(root / "skills-lock.json", "{\"version\": \"\xff\"}");
    auto bytes = read_source_lock(root);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), CoreError::Kind::Io);
}

TEST(SourceSkillLock, DestinationSubPaths) {
    // The empty path means no group folder at all. "..a" passes because dots are refused only when
    // they make up a whole component, as in "a/..".
    for (const char* good : {"", "marketing", "team/marketing_2", "a.b/c-d", "..a"})
        EXPECT_TRUE(validate_dest_subpath(good)) << good;
    // A trailing or doubled slash leaves an empty component, which is refused. So are spaces,
    // backslashes and bytes outside ASCII.
    for (const char* bad : {"/abs", "\\abs", "a//b", "a/", "../x", "a/./b", "a/..", ".", "a b", "caf\xc3\xa9", "a\\b"})
        EXPECT_FALSE(validate_dest_subpath(bad)) << bad;
}

TEST(SourceSkillLock, SubPathFromSkillPath) {
    struct Case {
        const char* skill_path;
        const char* name;
        const char* sub_path;
    } cases[] = {
        {"skills/marketing/seo-audit/SKILL.md", "seo-audit", "marketing"},
        {"skills/seo-audit/SKILL.md", "seo-audit", ""},
        {"skills/a/b/x/SKILL.md", "x", "a/b"},
        {"skills/marketing/other/SKILL.md", "seo-audit", ""},
        {"vendor/x/SKILL.md", "x", "vendor"},
        {"x/SKILL.md", "x", ""},
        {"SKILL.md", "SKILL.md", ""},
        {"", "x", ""},
        {"/skills/x/SKILL.md", "x", "/skills"},
        {"a/skills/x/SKILL.md", "x", "a/skills"},
    };
    // For skills/a/b/x/SKILL.md and the name x, the file name and x come off the end and skills/
    // off the front, leaving a/b. If the folder holding the file isn't the named skill, the result
    // is empty. Only a skills component at the very start is dropped, so /skills/x and a/skills/x
    // keep theirs.
    for (const auto& c : cases)
        EXPECT_EQ(dest_subpath_from_skill_path(c.skill_path, c.name), c.sub_path) << c.skill_path;
}

TEST(SourceSkillLock, RelativeUnix) {
    // A trailing slash on the base changes nothing, as the second check shows.
    EXPECT_EQ(relative_unix("/lib/skills/x/SKILL.md", "/lib"), "skills/x/SKILL.md");
    EXPECT_EQ(relative_unix("/lib/skills/x", "/lib/"), "skills/x");
    EXPECT_EQ(relative_unix("/library/x", "/lib"), "/library/x");  // whole components only
    EXPECT_EQ(relative_unix("/lib/../x", "/lib"), "../x");           // nothing resolved
    // A path outside the base comes back whole, but its backslashes still become slashes.
    EXPECT_EQ(relative_unix("/other/a\\b", "/lib"), "/other/a/b");
    // A byte that isn't UTF-8 becomes U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(relative_unix("/lib/\xff", "/lib"), "\xef\xbf\xbd");
}

TEST(NormalizeIntoSourceRoot, RefusesBadReferencesBeforeTouchingTheDisk) {
    fs::path installed = home() / "dl/seo";
    // The installed skill is real, so the failures below can only come from the reference and not
    // from a missing source.
    write_file(installed / "SKILL.md", "x");
    fs::path root = home() / "lib";
    struct Case {
        const char* sub_path;
        const char* name;
        // The part the message must quote: the sub path when that is at fault, otherwise the name.
        const char* value;
    } cases[] = {
        {"../x", "seo", "../x"}, {"a\\b", "seo", "a\\b"}, {"", "", ""},      {"", "-x", "-x"}, {"", "a/b", "a/b"},
        {"", ".", "."},          {"", "..", ".."},        {"", "a\\b", "a\\b"}, {"", "a b", "a b"},
    };
    for (const auto& c : cases) {
        auto r = normalize_into_source_root(installed, root, c.sub_path, c.name);
        ASSERT_FALSE(r) << c.sub_path << " " << c.name;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidSkillRef);
        EXPECT_EQ(r.error().message(), std::string("invalid skill reference: ") + c.value);
    }
    // Checked after all the cases: not one refused call got as far as creating the root.
    EXPECT_FALSE(fs::exists(root));
}

TEST(NormalizeIntoSourceRoot, ReplacesTheWholeSkill) {
    fs::path root = home() / "lib";
    fs::path installed = home() / "dl/seo-audit";
    write_file(installed / "SKILL.md", "new");
    write_file(installed / "ref/a.md", "a");
    fs::path dest = root / "skills/marketing/seo-audit";
    write_file(dest / "SKILL.md", "old");
    // This file is absent from the new skill. A copy that merged into the old folder would leave
    // it there.
    write_file(dest / "gone.md", "only in the old version");
    write_file(root / "skills/marketing/neighbour/SKILL.md", "stays");

    auto r = normalize_into_source_root(installed, root, "marketing", "seo-audit");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "seo-audit");
    EXPECT_EQ(r->skill_path, "skills/marketing/seo-audit/SKILL.md");
    // The hash covers the bytes of SKILL.md alone; ref/a.md is copied but plays no part in it.
    EXPECT_EQ(r->computed_hash, managed_copy::hash_bytes("new"));
    EXPECT_EQ(read_file(dest / "SKILL.md"), "new");
    EXPECT_EQ(read_file(dest / "ref/a.md"), "a");
    EXPECT_FALSE(fs::exists(dest / "gone.md"));
    // Nothing but the two skills is left in the group folder.
    std::vector<std::string> names;
    // A staging or set-aside folder left by the swap would show up in this listing. The names are
    // sorted because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(root / "skills/marketing")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"neighbour", "seo-audit"}));

    // A link at the destination is replaced, not followed.
    fs::path elsewhere = home() / "elsewhere";
    write_file(elsewhere / "SKILL.md", "keep");
    fs::create_directory_symlink(elsewhere, root / "skills/linked");
    // The folder is called seo-audit but is installed as "linked": the destination follows the
    // name passed in, not the name of the source folder.
    auto top = normalize_into_source_root(installed, root, "", "linked");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->skill_path, "skills/linked/SKILL.md");
    EXPECT_FALSE(fs::is_symlink(root / "skills/linked"));
    EXPECT_EQ(read_file(elsewhere / "SKILL.md"), "keep");

    // A skill without SKILL.md is recorded with an empty hash.
    fs::path bare = home() / "dl/bare";
    write_file(bare / "README.md", "x");
    auto b = normalize_into_source_root(bare, root, "", "bare");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->computed_hash, "");
}

TEST(NormalizeIntoSourceRoot, AFailedCopyKeepsTheOldSkill) {
    fs::path root = home() / "lib";
    fs::path dest = root / "skills/seo";
    write_file(dest / "SKILL.md", "old");
    // The source folder does not exist, so the copy itself fails. The old skill must still be in
    // place afterwards, with nothing else beside it.
    auto r = normalize_into_source_root(home() / "dl/missing", root, "", "seo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(read_file(dest / "SKILL.md"), "old");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(root / "skills")) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{dest});
}

TEST(MarkLockedLibrarySkills, MatchesSkillsOfTheSourceByName) {
    fs::path a = home() / "a", b = home() / "b", bad = home() / "bad";
    SourceSkillLock lock;
    upsert_entry(lock, "seo-audit", entry("skills/marketing/seo-audit/SKILL.md"));
    upsert_entry(lock, "tone", SourceLockEntry{"me/tone", "github", "skills/tone/SKILL.md", ""});
    ASSERT_TRUE(write_source_lock(a, lock));
    // This lock can't be parsed, and folder b has none at all. Neither stops the skills of source
    // a from being marked.
    write_file(bad / "skills-lock.json", "{");
    std::vector<SourceConfig> sources{{"a", "A", a}, {"bad", "Bad", bad}, {"b", "B", b}};

    std::vector<CapabilityItem> items{
        skill("skill:marketing/seo-audit", "seo-audit", "a"),
        skill("skill:other/seo-audit", "seo-audit", "a"),  // same name in another group: same entry
        skill("skill:tone", "tone", "b"),                   // another source's skill is not marked
        skill("skill:x", "tone", "bad"),
        skill("skill:tone", "tone", "a"),
    };
    // Same name and source as a locked skill, so only its kind keeps it out of the result.
    CapabilityItem agent = skill("agent:tone", "tone", "a");
    agent.kind = CapabilityKind::Agent;
    items.push_back(agent);

    // The last field comes from the entry's skillPath, not from the item's id, which is why
    // skill:other/seo-audit also reports "marketing".
    auto marked = mark_locked_library_skills(sources, items);
    EXPECT_EQ(marked, (std::vector<LibraryLockedSkill>{
                          {"skill:marketing/seo-audit", "seo-audit", "owner/repo", "github", "a", "marketing"},
                          {"skill:other/seo-audit", "seo-audit", "owner/repo", "github", "a", "marketing"},
                          {"skill:tone", "tone", "me/tone", "github", "a", ""},
                      }));
}

TEST(LocalSkillLock, ReadsWhatTheToolWroteAndIgnoresBadFiles) {
    fs::path project = home() / "proj";
    // A missing file gives no result here, unlike the source lock reader, which returns an empty
    // lock.
    EXPECT_FALSE(skill_lock::read_local_lock(project));

    // Nothing is required in this format: an absent version reads as 0 and an absent source or
    // sourceType as an empty string. The source lock reader refuses an entry that lacks a field.
    write_file(project / "skills-lock.json",
               R"({"skills": {"a": {"source": "o/r", "computedHash": "x"}, "b": {"sourceType": "github"}}, "other": 1})");
    auto lock = skill_lock::read_local_lock(project);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->version, 0u);
    EXPECT_EQ(lock->skills.at("a"), (skill_lock::LockedSkillEntry{"o/r", ""}));
    EXPECT_EQ(lock->skills.at("b"), (skill_lock::LockedSkillEntry{"", "github"}));

    // Broken JSON, a repeated field, a wrong type, a null map, trailing text and a byte that isn't
    // UTF-8 all end the same way, with no result and no reason given.
    for (const char* bad : {"{", R"({"version": 1, "version": 1})", R"({"skills": {"a": {"source": 1}}})",
                            R"({"skills": null})", "{} x", "\xff"}) {
        write_file(project / "skills-lock.json", bad);
        EXPECT_FALSE(skill_lock::read_local_lock(project)) << bad;
    }
}
