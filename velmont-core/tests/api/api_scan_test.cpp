/*
 * Checks api::scan against small libraries written under the test home, from the source list in
 * the settings to the items and locked skills it returns. The tests write their files first, then
 * build Settings in memory and scan, since the result reflects the disk at the time of the call.
 * Items are compared by index, so their order is part of what is checked.
 */
#include <gtest/gtest.h>

#include "api/api_scan.hpp"
#include "library/source_skill_lock.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// Tracing has to be off where a test counts items exactly: when it is on, the scan appends hooks
// of the source velmont-deck.
Settings untraced() {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = false;
    return s;
}

}  // namespace

TEST(ApiScan, EmptySourceListScansTheSharedRoot) {
    write_file(home() / ".velmont/skills/tone/SKILL.md", "x");
    ScanResult r = api::scan(untraced());
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].source_id, "default");
    EXPECT_EQ(r.items[0].source_label, "Default");
    EXPECT_EQ(r.items[0].source.rel_home, "~/.velmont");
    EXPECT_EQ(r.items[0].source_path, home() / ".velmont/skills/tone");
}

TEST(ApiScan, MarksFailingHooksAndReportsLockedSkills) {
    fs::path lib = home() / "lib";
    // An id that breaks the kebab-case rule does not drop the hook: it is still listed, as
    // hook:lint, with valid false and one error. The hook below, which gives no id, passes.
    write_file(lib / "hooks/lint/hook.json", R"({"id": "Lint", "events": [{"name": "Stop"}], "command": "x"})");
    write_file(lib / "hooks/ok/hook.json", R"({"events": [{"name": "Stop"}], "command": "x"})");
    write_file(lib / "skills/marketing/seo/SKILL.md", "x");
    source_skill_lock::SourceSkillLock lock;
    // The entry is keyed by seo alone, yet its path has to lead back to the item
    // skill:marketing/seo, with the folder marketing reported beside it.
    source_skill_lock::upsert_entry(lock, "seo", {"o/r", "github", "skills/marketing/seo/SKILL.md", ""});
    ASSERT_TRUE(source_skill_lock::write_source_lock(lib, lock));

    Settings s = untraced();
    // Ids come from the labels and "~/" is expanded, whatever was stored.
    s.sources = {SourceConfig{"ignored", "My Lib", "~/lib"}};
    ScanResult r = api::scan(s);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].id, "hook:lint");
    EXPECT_FALSE(r.items[0].valid);
    EXPECT_EQ(r.items[0].validation_errors, std::vector<std::string>{"hook id 'Lint' must be kebab-case"});
    EXPECT_EQ(r.items[1].id, "hook:ok");
    EXPECT_TRUE(r.items[1].valid);
    EXPECT_EQ(r.items[2].source_id, "my-lib");
    EXPECT_EQ(r.locked_skills,
              (std::vector<LibraryLockedSkill>{{"skill:marketing/seo", "seo", "o/r", "github", "my-lib", "marketing"}}));
}

TEST(ApiScan, TracerHooksFollowTheSortedLibraryItems) {
    fs::path lib = home() / "lib";
    write_file(lib / "skills/z/SKILL.md", "x");
    write_file(lib / "agents/a.md", "x");
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = true;
    s.sources = {SourceConfig{"", "Lib", lib}};
    ScanResult r = api::scan(s);
    // Stops the test if no tracer hook was added; the loop from index 2 would otherwise check
    // nothing and pass.
    ASSERT_GT(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].id, "agent:a.md");
    EXPECT_EQ(r.items[1].id, "skill:z");
    for (std::size_t i = 2; i < r.items.size(); ++i) {
        EXPECT_EQ(r.items[i].source_id, "velmont-deck");
        EXPECT_EQ(r.items[i].kind, CapabilityKind::Hook);
    }
}

TEST(ApiScan, ASourceIsTheSameFolderHoweverItsPathEnds) {
    write_file(home() / "lib/skills/tone/SKILL.md", "x");
    write_file(home() / "lib/hooks/lint/hook.json", R"({"events": [{"name": "Stop"}], "command": "x"})");
    Settings settings = untraced();
    settings.sources = {SourceConfig{"", "Lib", home() / "lib"}};
    const ScanResult plain = api::scan(settings);
    ASSERT_EQ(plain.items.size(), 2u);
    // Compares the strings, because path equality takes a doubled separator for a single one.
    EXPECT_EQ(plain.items[1].source_path.native(), (home() / "lib/skills/tone").native());
    for (const std::string& spelling :
         {std::string("~/lib"), std::string("~/lib/."), home().string() + "/lib/", home().string() + "/./lib/."}) {
        settings.sources = {SourceConfig{"", "Lib", spelling}};
        EXPECT_EQ(api::scan(settings), plain) << spelling;
    }
}
