/*
 * Checks two decisions: which links may be opened and which files may be. The fixture builds a
 * small tree with links across its borders and settings that name parts of it; each file test then
 * adjusts the settings and asks about paths. A file is judged by where it really lies, against
 * roots taken from the settings and from the workspace list the caller passes. One test changes
 * the working folder, which the whole process shares, and must put it back.
 */
#include "library/open_targets.hpp"

#include <gtest/gtest.h>

#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;

namespace {

TEST(OpenTargetsUrl, OnlyHttpLinksWithAnAuthorityPass) {
    struct Case {
        const char* url;
        bool safe;
    };
    const Case cases[] = {
        {"https://example.com/x", true},
        {"HTTP://example.com", true},
        {"  hTtPs://user@10.0.0.1:8080/p?q#f \t", true},
        {"https://", false},
        {"https:///path", false},
        {"http://?q", false},
        {"http://#frag", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com", false},
        {"mailto:someone@example.com", false},
        {"javascript://example.com", false},
        {"example.com", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(open_targets::is_safe_external_url(c.url), c.safe) << c.url;
}

// A library source, one tool's folders and files, a remembered workspace and
// a few places outside all of them.
class OpenTargets : public testing::Test {
protected:
    void SetUp() override {
        // `libx` begins with the same letters as the source `lib`, so comparing paths as plain
        // strings would wrongly let it through.
        for (const char* f : {"lib/rules/r.md", "libx/r.md", "outside/secret.md", "claude/skills/s/SKILL.md",
                              "claude/CLAUDE.md", "claude/other.md", "kiro-hooks/h.json", "project/AGENTS.md",
                              "codex/hooks.json"})
            vdeck_test::write_file(home / f, "x");
        // One link leads out of the source and the next leads into it, so the written place and
        // the real place disagree in both directions.
        fs::create_directory_symlink(home / "outside", home / "lib/escape");
        fs::create_directory_symlink(home / "lib/rules", home / "claude/skills/into-lib");

        settings = Settings::defaults();
        // For a source the tilde is expanded, and the `lib` rows rely on that; a tool path stored
        // with a tilde is treated differently, as noted below.
        settings.sources = {SourceConfig{"", "Lib", "~/lib"}};
        // Each tool is reset and pointed at a folder that is not created, so a default folder
        // cannot make a row pass by accident.
        for (ToolId t : all_tools) {
            ToolSettings& ts = settings.tools.get(t);
            ts = ToolSettings{};
            ts.skills_path = home / "none" / std::string(wire_name(t));
        }
        // A folder setting opens what lies below it, a file setting only that file:
        // `claude/CLAUDE.md` passes and its neighbour `claude/other.md` does not.
        ToolSettings& claude = settings.tools.get(ToolId::Claude);
        claude.skills_path = home / "claude/skills";
        claude.instructions_path = home / "claude/CLAUDE.md";
        // Kiro's hooks go to ~/kiro-hooks by fallback only; fallbacks are no root.
        settings.tools.get(ToolId::Codex).hooks_file = home / "codex/hooks.json";
        // Stored with a tilde, which counts as written: no root.
        settings.tools.get(ToolId::Grok).skills_path = "~/outside";
    }

    fs::path home = vdeck_test::home();
    // gtest builds a new fixture object for each test, so changes made to the settings in one test
    // do not reach the next.
    Settings settings;
};

// Two rows show the rule best: `lib/escape/secret.md` resolves to `outside/secret.md` and is
// refused, while `claude/skills/into-lib/r.md` resolves to `lib/rules/r.md` and passes. A missing
// file is refused even inside a root.
TEST_F(OpenTargets, CanonicalTargetMustLieInAKnownRootOrBeAKnownFile) {
    struct Case {
        std::string path;
        bool openable;
    };
    const std::vector<Case> cases{
        {"lib", true},
        {"lib/rules/r.md", true},
        {"lib/rules/../rules/r.md", true},
        {"lib/../outside/secret.md", false},
        {"libx/r.md", false},
        {"lib/escape/secret.md", false},
        {"claude/skills/into-lib/r.md", true},
        {"claude/skills/s/SKILL.md", true},
        {"claude/CLAUDE.md", true},
        {"claude/other.md", false},
        {"codex/hooks.json", true},
        {"kiro-hooks/h.json", false},
        {"project/AGENTS.md", true},
        {"lib/rules/missing.md", false},
        {"outside/secret.md", false},
    };
    // `gone` does not exist; a remembered workspace that has vanished must not spoil the check
    // against the others.
    for (const Case& c : cases)
        EXPECT_EQ(open_targets::is_openable(home / c.path, settings, {home / "project", home / "gone"}), c.openable)
            << c.path;
}

// Relative roots would be read against the working folder; run from the
// folder they would name, none of them may let anything through.
TEST_F(OpenTargets, RelativeRootsAllowNothing) {
    for (const char* f : {"rel-lib/r.md", "rel-skills/s.md", "rel-project/p.md", "REL.md"})
        vdeck_test::write_file(home / f, "x");
    settings.sources = {SourceConfig{"", "Relative", "rel-lib"}};
    ToolSettings& claude = settings.tools.get(ToolId::Claude);
    claude.skills_path = "rel-skills";
    claude.instructions_path = "REL.md";
    // From the home folder `./` would be the widest root and cover even `lib/rules/r.md`, which no
    // absolute setting names any more.
    settings.tools.get(ToolId::Cursor).agents_path = "./";
    // Only EXPECT is used until the folder is restored, since a failing ASSERT would return early
    // and leave later tests in the wrong folder.
    const fs::path before = fs::current_path();
    fs::current_path(home);
    for (const char* f : {"rel-lib/r.md", "rel-skills/s.md", "rel-project/p.md", "REL.md", "lib/rules/r.md"})
        EXPECT_FALSE(open_targets::is_openable(home / f, settings, {"rel-project"})) << f;
    fs::current_path(before);
    // The same folders stored absolute are roots.
    settings.sources = {SourceConfig{"", "Absolute", home / "rel-lib"}};
    EXPECT_TRUE(open_targets::is_openable(home / "rel-lib/r.md", settings, {home / "rel-project"}));
    EXPECT_TRUE(open_targets::is_openable(home / "rel-project/p.md", settings, {home / "rel-project"}));
}

// The same file passes in the table above, where its workspace is in the list.
TEST_F(OpenTargets, WorkspaceFoldersCountOnlyWhenPassed) {
    EXPECT_FALSE(open_targets::is_openable(home / "project/AGENTS.md", settings, {}));
}

TEST_F(OpenTargets, DefaultSourceIsTheSharedRootWhenNoneIsConfigured) {
    settings.sources.clear();
    settings.shared_root = home / "lib";
    EXPECT_TRUE(open_targets::is_openable(home / "lib/rules/r.md", settings, {}));
}

}  // namespace

namespace {

// The caller gets the resolved path and need not follow the link again, when it might lead
// elsewhere. The expected side is made canonical too, as the test home may itself lie behind a
// link.
TEST_F(OpenTargets, TheCheckedPathComesBackResolved) {
    EXPECT_EQ(open_targets::openable_path(home / "claude/skills/into-lib/r.md", settings, {}),
              fs::canonical(home / "lib/rules/r.md"));
    EXPECT_EQ(open_targets::openable_path(home / "lib/escape/secret.md", settings, {}), std::nullopt);
}

}  // namespace
