#include "base/status_trail.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::status_trail;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// A library as a walk for skills and agents sees it: skills by their
// SKILL.md (what it holds counts), agents by their ".md" files, a team's
// skills behind a link, and the program's own folder reached through it.
struct Library {
    fs::path skills = home() / "lib/skills";
    fs::path agents = home() / "lib/agents";
    fs::path team = home() / "elsewhere/team";
    fs::path own = home() / ".velmont-deck";

    Library() {
        write_file(skills / "pdf/SKILL.md", "---\nname: pdf\n---\n");
        write_file(skills / "pdf/notes.txt", "notes");
        write_file(skills / "group/docx/SKILL.md", "---\nname: docx\n---\n");
        write_file(agents / "reviewer.md", "You review.\n");
        write_file(team / "alpha/SKILL.md", "---\nname: alpha\n---\n");
        fs::create_directory_symlink(team, skills / "team");
        write_file(home() / "other/beta/SKILL.md", "---\nname: beta\n---\n");
        write_file(own / "usage.db", "db");
        fs::create_directory_symlink(home(), skills / "home");
    }

    std::vector<Root> roots() const {
        return {{skills, Rules{{"SKILL.md"}, {}}},
                {agents, Rules{{}, {"md"}}},
                {home() / "lib/missing", Rules{{"SKILL.md"}, {}}}};
    }
    Options options() const {
        Options o;
        o.left_out = {own};
        o.skipped_names = {"__archived__"};
        // Every stamp of the test is fresh; none is trusted unless a case says.
        o.clock_resolution = std::chrono::seconds(0);
        return o;
    }
};

void relink(const fs::path& link, const fs::path& target) {
    fs::remove(link);
    fs::create_directory_symlink(target, link);
}

}  // namespace

TEST(StatusTrail, TellsAChangeThatAWalkWouldFindFromOneItWouldNot) {
    struct Step {
        std::function<void(const Library&)> change;
        Verdict expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    auto u = Verdict::Unchanged;
    auto c = Verdict::Changed;
    const std::vector<Case> cases = {
        {"nothing done", {{[](const Library&) {}, u}}},
        {"a file the rules do not name", {{[](const Library& l) { write_file(l.skills / "pdf/more.txt", "x"); }, u}}},
        {"a folder holding nothing that counts comes and goes",
         {{[](const Library& l) { write_file(l.skills / "pdf/tmp/cache/x.bin", "x"); }, u},
          {[](const Library& l) { fs::remove_all(l.skills / "pdf/tmp"); }, u}}},
        {"an empty folder that then becomes a skill",
         {{[](const Library& l) { fs::create_directories(l.skills / "later"); }, u},
          {[](const Library& l) { write_file(l.skills / "later/SKILL.md", "---\nname: later\n---\n"); }, c}}},
        {"the program's own writes, reached through a link",
         {{[](const Library& l) {
               write_file(l.own / "usage.db-journal", "j");
               write_file(l.own / "bundles/s/1/claude/skills/x/SKILL.md", "x");
           },
           u}}},
        {"an archived skill", {{[](const Library& l) { write_file(l.skills / "__archived__/old/SKILL.md", "x"); }, u}}},
        {"an agent's text edited", {{[](const Library& l) { write_file(l.agents / "reviewer.md", "You review well.\n"); }, u}}},
        {"a file beside the agents that is no agent", {{[](const Library& l) { write_file(l.agents / "a.txt", "x"); }, u}}},
        {"a skill added", {{[](const Library& l) { write_file(l.skills / "xlsx/SKILL.md", "x"); }, c}}},
        {"a skill renamed", {{[](const Library& l) { fs::rename(l.skills / "pdf", l.skills / "pdf2"); }, c}}},
        {"a skill's SKILL.md edited", {{[](const Library& l) { write_file(l.skills / "pdf/SKILL.md", "---\nname: p\n---\n"); }, c}}},
        {"a skill behind the link renamed", {{[](const Library& l) { fs::rename(l.team / "alpha", l.team / "gamma"); }, c}}},
        {"the link pointed elsewhere", {{[](const Library& l) { relink(l.skills / "team", home() / "other"); }, c}}},
        {"the link removed", {{[](const Library& l) { fs::remove(l.skills / "team"); }, c}}},
        {"a link that led nowhere now leads to a skill",
         {{[](const Library& l) { fs::create_directory_symlink(home() / "later", l.skills / "dangling"); }, u},
          {[](const Library&) { write_file(home() / "later/delta/SKILL.md", "x"); }, c}}},
        {"an agent added", {{[](const Library& l) { write_file(l.agents / "planner.MD", "x"); }, c}}},
        {"a missing root that comes empty, then with a skill",
         {{[](const Library&) { fs::create_directories(home() / "lib/missing"); }, u},
          {[](const Library&) { write_file(home() / "lib/missing/s/SKILL.md", "x"); }, c}}},
        {"a skill at the depth bound, where a walk only looks for its marker",
         {{[](const Library& l) { write_file(l.skills / "d/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/SKILL.md", "x"); },
           c}}},
        {"a skill below the depth bound, which no walk reaches",
         {{[](const Library& l) {
               write_file(l.skills / "d/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/SKILL.md", "x");
           },
           u}}},
        {"a skill folder that links back up, then a skill added below it",
         {{[](const Library& l) { fs::create_directory_symlink(l.skills, l.skills / "pdf/up"); }, u},
          {[](const Library& l) { write_file(l.skills / "group/more/SKILL.md", "x"); }, c}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        const Library lib;
        Trail trail = Trail::record(lib.roots(), lib.options());
        ASSERT_TRUE(trail.vouches());
        for (std::size_t i = 0; i < k.steps.size(); ++i) {
            k.steps[i].change(lib);
            EXPECT_EQ(trail.check(), k.steps[i].expected) << "step " << i;
        }
    }
}

TEST(StatusTrail, AStampTooFreshToVouchIsComparedByWhatTheFileHolds) {
    const Library lib;
    Options trusting = lib.options();
    Options wary = lib.options();
    wary.clock_resolution = std::chrono::hours(1);
    const fs::path skill = lib.skills / "pdf/SKILL.md";
    struct Case {
        const char* name;
        const Options& options;
        std::string written;
        Verdict expected;
    };
    const std::vector<Case> cases = {
        {"trusted stamp, same bytes again", trusting, "---\nname: pdf\n---\n", Verdict::Changed},
        {"fresh stamp, same bytes again", wary, "---\nname: pdf\n---\n", Verdict::Unchanged},
        {"fresh stamp, other bytes", wary, "---\nname: pdf2\n---\n", Verdict::Changed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(skill, "---\nname: pdf\n---\n");
        Trail trail = Trail::record(lib.roots(), k.options);
        write_file(skill, k.written);
        EXPECT_EQ(trail.check(), k.expected);
    }
}

TEST(StatusTrail, ATrailPastItsBoundVouchesForNothing) {
    const Library lib;
    Options small = lib.options();
    small.max_entries = 5;
    Trail trail = Trail::record(lib.roots(), small);
    EXPECT_FALSE(trail.vouches());
    EXPECT_EQ(trail.check(), Verdict::Unknown);
    EXPECT_FALSE(Trail().vouches());

    // Growing past it while checking says so too.
    Options enough = lib.options();
    Trail grown = Trail::record(lib.roots(), enough);
    enough.max_entries = grown.entries() + 3;
    grown = Trail::record(lib.roots(), enough);
    for (int i = 0; i < 10; ++i) fs::create_directories(lib.skills / "pdf" / ("empty-" + std::to_string(i)));
    EXPECT_EQ(grown.check(), Verdict::Unknown);
}

TEST(StatusTrail, FoldersThatComeAndGoDoNotGrowTheTrailWithTime) {
    const Library lib;
    Trail trail = Trail::record(lib.roots(), lib.options());
    const std::size_t recorded = trail.entries();
    for (int round = 0; round < 30; ++round) {
        for (int n = 0; n < 20; ++n) fs::create_directories(lib.skills / "pdf" / ("tmp-" + std::to_string(n)));
        ASSERT_EQ(trail.check(), Verdict::Unchanged) << round;
        for (int n = 0; n < 20; ++n) fs::remove(lib.skills / "pdf" / ("tmp-" + std::to_string(n)));
        ASSERT_EQ(trail.check(), Verdict::Unchanged) << round;
    }
    EXPECT_LE(trail.entries(), 2 * (recorded + 20));
    // What it holds after letting go is the same: a skill added is still one.
    write_file(lib.skills / "group/late/SKILL.md", "x");
    EXPECT_EQ(trail.check(), Verdict::Changed);
}
