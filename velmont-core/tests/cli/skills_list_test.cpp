/*
 * Checks the document that lists the skills a harness sees: which folders feed it, in what order,
 * and how each row is labelled and described. The document tests lay out skill folders under the
 * test's home and pass settings straight in, without saving them. Most compare through rows, which
 * turns each JSON row into one line of text. The label and description rules are tested on their
 * own with plain strings, so those tables need no files.
 */
#include "cli/skills_list.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using bundle::Harness;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

Settings library_at(const fs::path& lib) {
    Settings s = Settings::defaults();
    s.sources = {SourceConfig{"", "Lib", lib}};
    return s;
}

// "scope|sourceLabel|name|description|workspace" per row.
std::vector<std::string> rows(const json::Value& doc) {
    std::vector<std::string> out;
    for (const json::Value& r : doc.find("skills")->as_array()) {
        // Null is shown as a dash, so a dash in an expected row means the member is there and
        // null. All five members must be present, as the pointer is used unchecked.
        auto text = [&](const char* key) {
            const json::Value* v = r.find(key);
            return v->is_null() ? std::string("-") : v->as_string();
        };
        out.push_back(text("scope") + "|" + text("sourceLabel") + "|" + text("name") + "|" + text("description") + "|" +
                      text("workspace"));
    }
    return out;
}

TEST(SkillsList, NothingToSeeIsAnEmptyList) {
    EXPECT_EQ(*json::write(skills_list::document(library_at(home() / "none"), Harness::Codex, {})),
              R"({"schema":1,"skills":[]})");
}

TEST(SkillsList, ProjectThenLibraryThenToolFoldersEachSkillOnce) {
    const fs::path lib = home() / "lib";
    write_file(lib / "skills/pdf/SKILL.md", "---\ndescription: PDF tools\n---\n");
    write_file(lib / "skills/docs/SKILL.md", "no front matter");
    write_file(lib / "rules/style.md", "not a skill");
    const fs::path project = home() / "work/app";
    // The link on the next line needs its parent folder to exist already.
    fs::create_directories(project / ".claude/skills");
    fs::create_directory_symlink(lib / "skills/pdf", project / ".claude/skills/pdf");
    write_file(project / ".claude/skills/local/SKILL.md", "---\ndescription: Local\n---\n");
    write_file(home() / ".claude/skills/own/SKILL.md", "---\nname: x\n---\n");
    fs::create_directory_symlink(lib / "skills/docs", home() / ".claude/skills/docs");
    write_file(home() / ".agents/skills/shared/SKILL.md", "shared");
    write_file(home() / ".cursor/skills/cursor-only/SKILL.md", "cursor");

    const std::string ws = project.string();
    // The project's pdf and the tool folder's docs are links to library skills. Each skill stays
    // where it is met first, so pdf appears under the project and not under deck, and docs under
    // deck and not under tool. The own row also shows that the name comes from the folder, not
    // from the front matter's name.
    EXPECT_EQ(rows(skills_list::document(library_at(lib), Harness::Claude, {project})),
              (std::vector<std::string>{"project|Project · app|local|Local|" + ws, "project|Project · app|pdf|PDF tools|" + ws,
                                        "deck|Lib|docs|-|-", "tool|Claude|own|-|-"}));
    // Without a workspace pdf moves back to the library rows. Cursor reads its own folder and then
    // .agents, but not Claude's.
    EXPECT_EQ(rows(skills_list::document(library_at(lib), Harness::Cursor, {})),
              (std::vector<std::string>{"deck|Lib|docs|-|-", "deck|Lib|pdf|PDF tools|-", "tool|Cursor|cursor-only|-|-",
                                        "tool|.agents|shared|-|-"}));

    // Kept in a variable because first refers into it.
    const json::Value doc = skills_list::document(library_at(lib), Harness::Codex, {"/"});
    const json::Value& first = doc.find("skills")->as_array()[0];
    EXPECT_EQ(*json::write(first), R"({"description":null,"name":"docs","path":")" +
                                       fs::canonical(lib / "skills/docs/SKILL.md").string() +
                                       R"(","scope":"deck","sourceLabel":"Lib","workspace":null})");
}

TEST(SkillsList, AProjectIsLabelledByItsFoldersLastName) {
    struct Case {
        std::string folder;
        std::string label;
    };
    // The label goes by the path's text and looks nothing up: a trailing slash or dot is dropped,
    // but a path ending in two dots is not resolved and falls back to project. The byte FF is not
    // valid UTF-8 and becomes the replacement character, EF BF BD.
    const std::vector<Case> cases{
        {"/work/app", "Project · app"},
        {"/work/app/", "Project · app"},
        {"/work/app/.", "Project · app"},
        {"/work/app/./.", "Project · app"},
        {"app", "Project · app"},
        {"/work/app/.claude/..", "Project · project"},
        {"..", "Project · project"},
        {".", "Project · project"},
        {"/", "Project · project"},
        {"", "Project · project"},
        {"/work/ap\xFF", "Project · ap\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(skills_list::project_label(c.folder), c.label) << c.folder;
}

// Repeats a whole string, as the std::string constructor can repeat only a single byte.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SkillsList, TheDescriptionComesFromTheFrontMatter) {
    struct Case {
        std::string text;
        std::optional<std::string> description;
    };
    // Only a matching pair of quotes is removed, and an empty result counts as no description. The
    // key must start its line in lower case, and the first one wins. The opening line must be
    // exactly three dashes at the very top, while the closing line may be absent. The limit is 280
    // characters, not bytes: 300 two-byte letters are cut to 280, which is 560 bytes.
    const std::vector<Case> cases{
        {"---\r\ndescription:   'Fast  PDF   tools'  \r\n---\r\n", "Fast PDF tools"},
        {"---\ndescription: \"quoted\"\n---\n", "quoted"},
        {"---\ndescription: '\n---\n", "'"},
        {"---\ndescription: 'unbalanced\"\n---\n", "'unbalanced\""},
        {"---\ndescription: ''\n---\n", std::nullopt},
        {"---\ndescription:\n---\n", std::nullopt},
        {"---\nname: a\ndescription: first\ndescription: second\n---\n", "first"},
        {"---\n  description: indented\nDescription: upper\n---\n", std::nullopt},
        {"---\nname: a\n---\ndescription: after the front matter\n", std::nullopt},
        {"---\ndescription: no closing line", "no closing line"},
        {"# Title\n---\ndescription: late\n", std::nullopt},
        {"--- \ndescription: x\n", std::nullopt},
        {"---\ndescription: " + std::string(300, 'e') + "\n---\n", std::string(280, 'e')},
        {"---\ndescription: " + repeat("\xC3\xA9", 300) + "\n---\n", repeat("\xC3\xA9", 280)},
    };
    for (const Case& c : cases) EXPECT_EQ(skills_list::description_of(c.text), c.description) << c.text;
}

TEST(SkillsList, AtMostTwoThousandRows) {
    const fs::path lib = home() / "lib";
    // One skill more than the limit, so exactly one row has to be left out.
    for (int i = 0; i < 2001; ++i) write_file(lib / "skills" / ("s" + std::to_string(i)) / "SKILL.md", "x");
    EXPECT_EQ(skills_list::document(library_at(lib), Harness::Grok, {}).find("skills")->as_array().size(), 2000u);
}

}  // namespace
