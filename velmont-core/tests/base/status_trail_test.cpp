/*
 * Records a trail over a small library of skills and agents, changes the disk, and compares the
 * verdict of check() with what a new walk would find: Unchanged, Changed, or Unknown when the
 * trail cannot vouch. Library writes the tree and supplies the roots and options that
 * Trail::record takes. The large tables make a new TempHome for each case, before the Library,
 * since its paths are taken from home() when it is constructed. The later tests cover the bound on
 * entries, giving up, FUSE mounts, links left out and folders whose modes forbid listing or
 * searching.
 */
#include "base/status_trail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "stoppable_mount.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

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
    // These are set from home() before the constructor's body writes the files, so a Library
    // belongs to the home in force when it is made.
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
        // The team folder lies outside the roots, so alpha counts as a skill only because links
        // are followed.
        fs::create_directory_symlink(team, skills / "team");
        // No link leads straight here at first; the cases that re-point a link use it as another
        // tree with a skill of its own.
        write_file(home() / "other/beta/SKILL.md", "---\nname: beta\n---\n");
        write_file(own / "usage.db", "db");
        // This link leads to a folder that holds the library itself, so following it comes round
        // to the same skills again, and to the program's own folder as well.
        fs::create_directory_symlink(home(), skills / "home");
    }

    // The first list of a rule holds whole file names, whose content counts; the second holds
    // extensions without the dot, where the name alone counts. That is why an edited SKILL.md is a
    // change and an edited reviewer.md is not. The third root does not exist at first, and a trail
    // must still notice when it appears with a skill in it.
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

// The link to the home folder sees every folder a case makes there.
void no_home_link(const Library& l) { fs::remove(l.skills / "home"); }

// The old link has to go first, because creating a link fails where the name is taken. Removing a
// link leaves the folder it led to untouched.
void relink(const fs::path& link, const fs::path& target) {
    fs::remove(link);
    fs::create_directory_symlink(target, link);
}

// Whether the file system of the test's HOME finds a name in another case.
bool folds_case() {
    // This runs while the table of cases is being built, so the probe lands in the home of the
    // whole test and not in that of a case; it is removed again before returning.
    write_file(home() / "Case-Probe", "");
    const bool folds = fs::exists(home() / "case-probe");
    fs::remove(home() / "Case-Probe");
    return folds;
}

// An editor's atomic save: written beside, renamed over.
void save_by_rename(const fs::path& p, const std::string& content) {
    // Appending with += adds no separator, so reviewer.md becomes reviewer.md.swp in the same
    // folder. The rename then stays within one file system, and the path ends up naming a
    // different file than the one recorded.
    fs::path temp = p;
    temp += ".swp";
    write_file(temp, content);
    fs::rename(temp, p);
}

// A later time stamp, the bytes left as they were.
void touch_later(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

}  // namespace

TEST(StatusTrail, TellsAChangeThatAWalkWouldFindFromOneItWouldNot) {
    // One change and the verdict that check() must give right after it.
    struct Step {
        std::function<void(const Library&)> change;
        Verdict expected;
    };
    // The steps of a case run in order against one trail and one tree. In the case of the empty
    // folder that becomes a skill, the first check must say Unchanged and yet take the new folder
    // in, or the SKILL.md written into it by the second step would go unnoticed.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Made before the trail is recorded.
        std::function<void(const Library&)> setup = [](const Library&) {};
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
               // The second file is a SKILL.md in a folder that the skills/home link reaches, so
               // it would count as a new skill if the own folder were not left out by its path.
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
        // A file written anew, touched, given another mode or another name
        // holds what it held: a walk reads the same.
        {"an agent saved by an editor that writes beside and renames over",
         {{[](const Library& l) { save_by_rename(l.agents / "reviewer.md", "You review better.\n"); }, u}}},
        {"a SKILL.md saved by a rename with the bytes it held",
         {{[](const Library& l) { save_by_rename(l.skills / "pdf/SKILL.md", "---\nname: pdf\n---\n"); }, u}}},
        {"a SKILL.md saved by a rename with other bytes",
         {{[](const Library& l) { save_by_rename(l.skills / "pdf/SKILL.md", "---\nname: pdf2\n---\n"); }, c}}},
        {"a SKILL.md touched", {{[](const Library& l) { touch_later(l.skills / "pdf/SKILL.md"); }, u}}},
        {"a SKILL.md given another mode",
         {{[](const Library& l) { fs::permissions(l.skills / "pdf/SKILL.md", fs::perms::owner_read); }, u}}},
        {"a second name for a SKILL.md, by a hard link",
         {{[](const Library& l) { fs::create_hard_link(l.skills / "pdf/SKILL.md", home() / "pdf-SKILL.md"); }, u}}},
        {"a SKILL.md replaced by a hard link to a file of other bytes",
         {{[](const Library& l) {
               // The new bytes are written under another name and arrive by a link and a rename,
               // so the recorded file is never written to. The change shows only in which file the
               // name now leads to and what that one holds.
               write_file(home() / "other.md", "---\nname: other\n---\n");
               fs::create_hard_link(home() / "other.md", l.skills / "pdf/tmp-link");
               fs::rename(l.skills / "pdf/tmp-link", l.skills / "pdf/SKILL.md");
           },
           c}}},
        {"a skill behind the link renamed", {{[](const Library& l) { fs::rename(l.team / "alpha", l.team / "gamma"); }, c}}},
        {"the link pointed elsewhere", {{[](const Library& l) { relink(l.skills / "team", home() / "other"); }, c}}},
        {"the link removed", {{[](const Library& l) { fs::remove(l.skills / "team"); }, c}}},
        {"a link that led nowhere now leads to a skill",
         {{[](const Library& l) { fs::create_directory_symlink(home() / "later", l.skills / "dangling"); }, u},
          {[](const Library&) { write_file(home() / "later/delta/SKILL.md", "x"); }, c}}},
        {"an agent added", {{[](const Library& l) { write_file(l.agents / "planner.MD", "x"); }, c}}},
        // A marker in another case is one where a walk that asks for the
        // marker's own spelling finds it: on a file system that folds case.
        {"a skill's marker spelled in another case, then renamed to its own spelling",
         {{[](const Library& l) { write_file(l.skills / "xlsx/skill.md", "x"); }, folds_case() ? c : u},
          {[](const Library& l) { fs::rename(l.skills / "xlsx/skill.md", l.skills / "xlsx/SKILL.md"); }, c}}},
        {"a missing root that comes empty, then with a skill",
         {{[](const Library&) { fs::create_directories(home() / "lib/missing"); }, u},
          {[](const Library&) { write_file(home() / "lib/missing/s/SKILL.md", "x"); }, c}}},
        {"a skill at the depth bound, where a walk only looks for its marker",
         {{[](const Library& l) { write_file(l.skills / "d/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/SKILL.md", "x"); },
           c}}},
        {"a skill below the depth bound, which no walk reaches",
         {{[](const Library& l) {
               // One folder deeper than the case before. Counting d as the first level below the
               // skills root, folder 16 is the seventeenth and its marker still counts, while
               // folder 17 is the eighteenth and is not reached.
               write_file(l.skills / "d/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/SKILL.md", "x");
           },
           u}}},
        {"a skill folder that links back up, then a skill added below it",
         {{[](const Library& l) { fs::create_directory_symlink(l.skills, l.skills / "pdf/up"); }, u},
          {[](const Library& l) { write_file(l.skills / "group/more/SKILL.md", "x"); }, c}}},
        // What a link changes: the canonical paths below it, whatever the
        // folders' identities.
        {"a skill folder moved away and a link left in its place",
         {{[](const Library& l) {
               // The folder keeps its identity, its names and its bytes; what differs is that
               // skills/pdf now resolves to code/pdf, and a walk would report that other path.
               fs::create_directories(home() / "code");
               fs::rename(l.skills / "pdf", home() / "code/pdf");
               fs::create_directory_symlink(home() / "code/pdf", l.skills / "pdf");
           },
           c}},
         no_home_link},
        {"the library moved into another folder and linked back",
         {{[](const Library&) {
               // The roots keep their spelling, and lib/skills still opens the same folder, but it
               // now resolves to sync/lib/skills, so the paths of all the skills and agents in it
               // differ.
               fs::create_directories(home() / "sync");
               fs::rename(home() / "lib", home() / "sync/lib");
               fs::create_directory_symlink(home() / "sync/lib", home() / "lib");
           },
           c}},
         no_home_link},
        {"a link turned back into the folder it led to",
         {{[](const Library& l) {
               // The link is removed first because a folder cannot be renamed over a link.
               // Afterwards alpha resolves to lib/skills/team/alpha instead of
               // elsewhere/team/alpha, though it is the same folder.
               fs::remove(l.skills / "team");
               fs::rename(l.team, l.skills / "team");
           },
           c}},
         no_home_link},
        {"a link re-pointed at its folder renamed",
         {{[](const Library& l) {
               // Both names lead to one and the same folder, so comparing folder identities alone
               // would miss this; the resolved path goes from elsewhere/team to elsewhere/team2.
               fs::rename(l.team, home() / "elsewhere/team2");
               relink(l.skills / "team", home() / "elsewhere/team2");
           },
           c}},
         no_home_link},
        {"a link re-pointed with other text to the same folder",
         {{[](const Library& l) {
               // The text is taken relative to lib/skills, so two steps up give the home folder
               // and the link resolves to elsewhere/team as before. The text of a link does not
               // count by itself, only where it leads.
               fs::remove(l.skills / "team");
               fs::create_directory_symlink("../../elsewhere/team", l.skills / "team");
           },
           u}},
         no_home_link},
        {"a relative link through a link outside the trail, that one re-pointed at its folder renamed",
         {{[](const Library&) {
               // The link inside the library, skills/via, keeps its text throughout. It leads
               // through via in the home folder, which lies outside the roots, and the change of
               // that middle link must still be noticed, since kit now resolves below shelf2.
               fs::rename(home() / "shelf", home() / "shelf2");
               relink(home() / "via", home() / "shelf2");
           },
           c}},
         [](const Library& l) {
             // A setup runs before the trail is recorded, so this chain of links, from skills/via
             // to via to shelf, is part of what the trail starts from.
             no_home_link(l);
             write_file(home() / "shelf/kit/SKILL.md", "---\nname: kit\n---\n");
             fs::create_directory_symlink(home() / "shelf", home() / "via");
             fs::create_directory_symlink("../../via", l.skills / "via");
         }},
        // What is left out is what the folder left out is now.
        {"the program's own folder turned into a link to a folder of the library",
         {{[](const Library& l) {
               // No file of the library is touched. The path to leave out now resolves to
               // skills/group, so docx drops out of what a walk finds, and a trail that kept the
               // folder it had resolved at first would miss that.
               fs::rename(l.own, home() / "deck-old");
               fs::create_directory_symlink(l.skills / "group", l.own);
           },
           c}},
         no_home_link},
        {"a root that was the program's own folder, once that is a folder of its own again",
         {{[](const Library& l) {
               // The setup made this path a link to the agents folder, so only the link is removed
               // here. Once the path is a real folder again, the agents are no longer left out and
               // reviewer.md comes into view.
               fs::remove(l.own);
               fs::create_directories(l.own);
           },
           c}},
         [](const Library& l) {
             no_home_link(l);
             // The own folder holds usage.db at this point, so it takes remove_all to free the
             // name for the link.
             fs::remove_all(l.own);
             fs::create_directory_symlink(l.agents, l.own);
         }},
        {"an agent that is a link to a file, that file replaced by a folder",
         {{[](const Library&) {
               // The link in the agents folder is not touched; what it leads to turns from a file
               // into a folder, and a folder is no agent, whatever its name ends in.
               fs::remove(home() / "notes/planner.md");
               fs::create_directories(home() / "notes/planner.md");
           },
           c}},
         [](const Library& l) {
             no_home_link(l);
             write_file(home() / "notes/planner.md", "You plan.\n");
             fs::create_symlink(home() / "notes/planner.md", l.agents / "planner.md");
         }},
        {"a link to a file no rule names, that file replaced by a folder of skills",
         {{[](const Library&) {
               // A link to a file that matches no rule still has to be remembered, because the
               // file may give way to a folder, and then kit below it counts as a skill.
               fs::remove(home() / "notes/todo.txt");
               write_file(home() / "notes/todo.txt/kit/SKILL.md", "---\nname: kit\n---\n");
           },
           c}},
         [](const Library& l) {
             no_home_link(l);
             write_file(home() / "notes/todo.txt", "todo");
             fs::create_symlink(home() / "notes/todo.txt", l.skills / "todo");
         }},
        {"a SKILL.md that is a link, re-pointed at its file renamed",
         {{[](const Library&) {
               // The bytes stay the same and only the resolved path changes, from notes/pdf.md to
               // notes/pdf2.md. A plain SKILL.md saved by a rename with equal bytes is Unchanged,
               // since there the path stays as it was.
               fs::rename(home() / "notes/pdf.md", home() / "notes/pdf2.md");
               fs::remove(home() / "lib/skills/pdf/SKILL.md");
               fs::create_symlink(home() / "notes/pdf2.md", home() / "lib/skills/pdf/SKILL.md");
           },
           c}},
         [](const Library& l) {
             no_home_link(l);
             write_file(home() / "notes/pdf.md", "---\nname: pdf\n---\n");
             // The SKILL.md written by the Library has to make way, as a link cannot be created
             // over an existing file.
             fs::remove(l.skills / "pdf/SKILL.md");
             fs::create_symlink(home() / "notes/pdf.md", l.skills / "pdf/SKILL.md");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The home of this case must exist before the Library, which writes its tree there. With a
        // tree for each case, what one case moves or deletes cannot reach the next.
        vdeck_test::TempHome each;
        const Library lib;
        k.setup(lib);
        Trail trail = Trail::record(lib.roots(), lib.options());
        // A trail that does not vouch could only answer Unknown, and every step would then fail
        // for a reason that has nothing to do with its change.
        ASSERT_TRUE(trail.vouches());
        for (std::size_t i = 0; i < k.steps.size(); ++i) {
            k.steps[i].change(lib);
            // The trail is not recorded anew between steps, so a later verdict also depends on how
            // the earlier check brought the trail up to date.
            EXPECT_EQ(trail.check(), k.steps[i].expected) << "step " << i;
        }
    }
}

TEST(StatusTrail, AStampTooFreshToVouchIsComparedByWhatTheFileHolds) {
    const Library lib;
    Options trusting = lib.options();
    Options wary = lib.options();
    // With an hour as the resolution, a stamp made moments ago is too fresh to tell two writes
    // apart, so the content has to decide. The zero set by options() lets the same stamp be
    // trusted.
    wary.clock_resolution = std::chrono::hours(1);
    const fs::path skill = lib.skills / "pdf/SKILL.md";
    struct Case {
        const char* name;
        // A reference, so the two Options above have to outlive the table.
        const Options& options;
        std::string written;
        Verdict expected;
    };
    const std::vector<Case> cases = {
        {"trusted stamp, same bytes again", trusting, "---\nname: pdf\n---\n", Verdict::Unchanged},
        {"trusted stamp, other bytes", trusting, "---\nname: pdf2\n---\n", Verdict::Changed},
        {"fresh stamp, same bytes again", wary, "---\nname: pdf\n---\n", Verdict::Unchanged},
        {"fresh stamp, other bytes", wary, "---\nname: pdf2\n---\n", Verdict::Changed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share one library, and the one before may have left other bytes here, so each
        // starts by putting the file back before recording.
        write_file(skill, "---\nname: pdf\n---\n");
        Trail trail = Trail::record(lib.roots(), k.options);
        write_file(skill, k.written);
        EXPECT_EQ(trail.check(), k.expected);
    }
}

TEST(StatusTrail, ATrailPastItsBoundVouchesForNothing) {
    const Library lib;
    Options small = lib.options();
    // The library needs more entries than five even without its links, so leaving out a link's
    // tree cannot make it fit.
    small.max_entries = 5;
    Trail trail = Trail::record(lib.roots(), small);
    EXPECT_FALSE(trail.vouches());
    EXPECT_EQ(trail.check(), Verdict::Unknown);
    EXPECT_FALSE(Trail().vouches());

    // The bound is how many it keeps at most: with room for exactly all,
    // all are kept; with one fewer, the last link's tree is left out.
    const std::size_t all = Trail::record(lib.roots(), lib.options()).entries();
    // One entry too few costs a link's tree and not the whole trail, which is why both rows expect
    // the trail to vouch.
    for (const auto& [bound, vouches, left_out] :
         {std::tuple{all, true, std::size_t{0}}, std::tuple{all - 1, true, std::size_t{1}}}) {
        Options exact = lib.options();
        exact.max_entries = bound;
        const Trail at_bound = Trail::record(lib.roots(), exact);
        EXPECT_EQ(at_bound.vouches(), vouches) << bound;
        EXPECT_EQ(at_bound.links_left_out().size(), left_out) << bound;
        EXPECT_LE(at_bound.entries(), bound);
    }

    // Growing past it while checking says so too.
    Options enough = lib.options();
    // Recorded first just to learn the count, then again with room for three more. Ten empty
    // folders need ten entries, so the check runs out of room and must say Unknown, though empty
    // folders alone would be Unchanged.
    Trail grown = Trail::record(lib.roots(), enough);
    enough.max_entries = grown.entries() + 3;
    grown = Trail::record(lib.roots(), enough);
    for (int i = 0; i < 10; ++i) fs::create_directories(lib.skills / "pdf" / ("empty-" + std::to_string(i)));
    EXPECT_EQ(grown.check(), Verdict::Unknown);
}

TEST(StatusTrail, ARecordOrACheckToldToGiveUpVouchesForNothing) {
    const Library lib;
    // Set from the start, so both ways of passing it see it raised: through the options while
    // recording, and as an argument while checking.
    std::atomic<bool> give_up{true};
    Options told = lib.options();
    told.abandon = &give_up;
    EXPECT_FALSE(Trail::record(lib.roots(), told).vouches());
    // Recorded without the flag, so that the Unknown below comes from the check alone.
    Trail trail = Trail::record(lib.roots(), lib.options());
    EXPECT_EQ(trail.check(&give_up), Verdict::Unknown);
}

TEST(StatusTrail, ATreeOnANetworkFileSystemIsVouchedForByNoTrail) {
    // bindfs serves a folder through FUSE, as sshfs serves another machine's.
    struct Case {
        const char* name;
        bool mounted_before_the_record;
    };
    for (const Case& k : {Case{"recorded on it", true}, Case{"mounted over a folder of the library since", false}}) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        const Library lib;
        // The served folder lies in the home folder and would otherwise also be reached through
        // the home link.
        no_home_link(lib);
        const fs::path served = home() / "served";
        const fs::path at = lib.skills / "remote";
        fs::create_directories(served);
        fs::create_directories(at);
        // This trail is the one checked in the second case, where the mount comes after the
        // record; the first case records again once the folder is mounted.
        Trail trail = Trail::record(lib.roots(), lib.options());
        if (!vdeck_test::can_mount()) GTEST_SKIP() << "needs bindfs, fusermount and /dev/fuse";
        // Declared after the TempHome, so it is destroyed first, while the home it is mounted in
        // is still there.
        const vdeck_test::StoppableMount mount(served, at);
        if (!mount.mounted()) GTEST_SKIP() << "bindfs could not mount here";
        if (k.mounted_before_the_record) {
            trail = Trail::record(lib.roots(), lib.options());
            EXPECT_FALSE(trail.vouches());
        }
        // Changed and Unknown both pass. The served folder is empty, so there is no new skill to
        // find; what matters is that the trail does not claim nothing has happened.
        EXPECT_NE(trail.check(), Verdict::Unchanged);
    }
}

TEST(StatusTrail, FoldersThatComeAndGoCountOnlyWhileTheyAreThere) {
    const Library lib;
    const std::size_t recorded = Trail::record(lib.roots(), lib.options()).entries();
    // A bound that what comes and goes at once fits in, and what came and
    // went over all the rounds would pass many times.
    Options bounded = lib.options();
    // Each round adds 20 folders, which fit into the 25 spare entries. Over 30 rounds that makes
    // 600, so a trail that kept entries for removed folders would run out in the second round.
    bounded.max_entries = recorded + 25;
    Trail trail = Trail::record(lib.roots(), bounded);
    for (int round = 0; round < 30; ++round) {
        for (int n = 0; n < 20; ++n) fs::create_directories(lib.skills / "pdf" / ("tmp-" + std::to_string(n)));
        ASSERT_EQ(trail.check(), Verdict::Unchanged) << round;
        // Each empty folder costs exactly one entry, even though the home link leads to the same
        // pdf folder a second time.
        EXPECT_EQ(trail.entries(), recorded + 20) << round;
        for (int n = 0; n < 20; ++n) fs::remove(lib.skills / "pdf" / ("tmp-" + std::to_string(n)));
        ASSERT_EQ(trail.check(), Verdict::Unchanged) << round;
        EXPECT_EQ(trail.entries(), recorded) << round;
    }
    // What it holds after letting go is the same: a skill added is still one.
    write_file(lib.skills / "group/late/SKILL.md", "x");
    EXPECT_EQ(trail.check(), Verdict::Changed);
}

TEST(StatusTrail, ALinksTreePastTheBoundIsLeftOutAndTheRestStillVouchedFor) {
    const Library lib;
    fs::remove(lib.skills / "home");
    // Counted before the big tree exists, so the bound set below is the library's own need plus
    // 30, and the 60 folders of the big tree cannot fit.
    const std::size_t own = Trail::record(lib.roots(), lib.options()).entries();
    const fs::path big = home() / "big";
    for (int n = 0; n < 60; ++n) fs::create_directories(big / ("f" + std::to_string(n)));
    write_file(big / "f7/inside/SKILL.md", "x");
    fs::create_directory_symlink(big, lib.skills / "big");
    Options bounded = lib.options();
    bounded.max_entries = own + 30;
    Trail trail = Trail::record(lib.roots(), bounded);
    ASSERT_TRUE(trail.vouches());
    // The list names the tree by its resolved path, not by the link that leads to it.
    EXPECT_EQ(trail.links_left_out(), std::vector<fs::path>{fs::canonical(big)});
    // The link itself may take one entry; whatever had been taken in from its tree before the room
    // ran out must be given back.
    EXPECT_LE(trail.entries(), own + 1);
    write_file(big / "f8/more/SKILL.md", "x");
    EXPECT_EQ(trail.check(), Verdict::Unchanged) << "inside the tree left out";
    write_file(lib.skills / "xlsx/SKILL.md", "x");
    EXPECT_EQ(trail.check(), Verdict::Changed) << "the library's own";

    // The link pointed at a tree that fits.
    trail = Trail::record(lib.roots(), bounded);
    // The tree is left out but the link is still watched, so pointing it elsewhere counts.
    relink(lib.skills / "big", home() / "other");
    EXPECT_EQ(trail.check(), Verdict::Changed);

    // Named as left out before: not followed, even once it fits, and never a
    // root or a folder of one.
    fs::remove_all(big);
    write_file(big / "small/SKILL.md", "x");
    relink(lib.skills / "big", big);
    // Only the first of these is a tree behind a link. The other two are a root and a folder
    // inside it, and naming them must have no effect, which the write into group below shows.
    bounded.links_left_out = {big, lib.skills, lib.skills / "group"};
    trail = Trail::record(lib.roots(), bounded);
    write_file(big / "small2/SKILL.md", "x");
    EXPECT_EQ(trail.check(), Verdict::Unchanged);
    write_file(lib.skills / "group/late/SKILL.md", "x");
    EXPECT_EQ(trail.check(), Verdict::Changed);
}

TEST(StatusTrail, ATreeLeftOutForOneLinkIsLeftOutWhereverALinkLeadsToIt) {
    // Links into one tree, the first followed, the second not (the bound
    // has room for one copy), or the first left out (counted with its
    // agents' files) and the second followed (counted without).
    struct Case {
        const char* name;
        fs::path first;
        fs::path second;
    };
    // The paths are relative to the home folder. The rule for agents counts the thirty .md files
    // of the tree and the rule for skills does not, so the same tree needs more entries behind
    // lib/agents than behind lib/missing.
    const std::vector<Case> cases = {
        {"a second link to a tree that fitted once", "lib/skills/big1", "lib/missing/big2"},
        {"a link followed after another link's tree was left out", "lib/agents/big1", "lib/missing/big2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        const Library lib;
        no_home_link(lib);
        const fs::path big = home() / "big";
        for (int n = 0; n < 10; ++n) fs::create_directories(big / ("f" + std::to_string(n)));
        for (int n = 0; n < 30; ++n) write_file(big / ("note-" + std::to_string(n) + ".md"), "x");
        write_file(big / "f7/inside/SKILL.md", "x");
        fs::create_directories(home() / k.first.parent_path());
        fs::create_directories(home() / k.second.parent_path());
        // The second link is made first, so that the count taken for the bound includes its tree
        // but not the first link.
        fs::create_directory_symlink(big, home() / k.second);
        Options bounded = lib.options();
        // Room for the second link's tree and the first link, not for more.
        bounded.max_entries = Trail::record(lib.roots(), lib.options()).entries() + 1 + 5;
        // Now the tree is wanted twice with five spare entries, fewer than its ten folders need.
        fs::create_directory_symlink(big, home() / k.first);
        Trail trail = Trail::record(lib.roots(), bounded);
        ASSERT_TRUE(trail.vouches());
        // One entry in the list, although two links lead to the tree.
        EXPECT_EQ(trail.links_left_out(), std::vector<fs::path>{fs::canonical(big)});
        // This would be a new skill through either link, so Unchanged shows that neither of them
        // is followed.
        write_file(big / "f8/more/SKILL.md", "x");
        EXPECT_EQ(trail.check(), Verdict::Unchanged) << "inside the tree left out";
        // A new file changes the folder that holds the link, so the check has to look at that
        // folder again; doing so must not take up the tree that was left out.
        write_file(home() / k.first.parent_path() / "notes.txt", "x");
        write_file(home() / k.second.parent_path() / "notes.txt", "x");
        EXPECT_EQ(trail.check(), Verdict::Unchanged) << "beside the links";
    }
}

TEST(StatusTrail, AFolderThatCannotBeListedOrSearchedCountsWhatAWalkStillFindsByName) {
    struct Case {
        const char* name;
        fs::path folder;
        // The mode set before the trail is recorded, so it belongs to the starting state and is
        // not itself a change.
        mode_t mode;
        void (*change)(const fs::path& folder);
        Verdict expected = Verdict::Changed;
        // Stamps too fresh to vouch for what was listed.
        bool fresh = false;
    };
    // Execute permission on a folder allows finding a name in it, read permission allows listing
    // it. With 0111, pdf/SKILL.md is still found because its name is known, but docx inside group
    // is not, since only a listing would reveal it. With 0444 or 0644, names are listed but cannot
    // be resolved.
    const std::vector<Case> cases = {
        {"a SKILL.md edited in a folder that can be searched, not listed", "lib/skills/pdf", 0111,
         [](const fs::path& f) { write_file(f / "SKILL.md", "---\nname: renamed\n---\n"); }},
        {"a SKILL.md made in a folder that can be written and searched, not listed", "lib/skills/later", 0311,
         [](const fs::path& f) { write_file(f / "SKILL.md", "---\nname: later\n---\n"); }},
        {"a folder of agents that could not be listed, now listed but not searched", "lib/agents/team", 0,
         [](const fs::path& f) { ::chmod(f.c_str(), 0444); }},
        {"a SKILL.md that can no longer be read", "lib/skills/pdf", 0755,
         [](const fs::path& f) { fs::permissions(f / "SKILL.md", fs::perms::none); }},
        // A walk takes an agent's file by its name in the listing; the path
        // it resolves to takes a folder that can be searched.
        {"a folder of agents that can be listed, not searched, given another mode still not searched", "lib/agents/team",
         0644, [](const fs::path& f) { ::chmod(f.c_str(), 0444); }, Verdict::Unchanged},
        {"a folder of agents that can be listed, not searched, made searchable", "lib/agents/team", 0644,
         [](const fs::path& f) { ::chmod(f.c_str(), 0755); }},
        {"a folder of agents made unsearchable", "lib/agents/team", 0755,
         [](const fs::path& f) { ::chmod(f.c_str(), 0644); }},
        {"a folder that can be searched, not listed, made writable too", "lib/skills/pdf", 0111,
         [](const fs::path& f) { ::chmod(f.c_str(), 0311); }, Verdict::Unchanged},
        {"nothing done to a folder that cannot be listed, its stamp too fresh to vouch", "lib/skills/pdf", 0111,
         [](const fs::path&) {}, Verdict::Unchanged, true},
        {"a skill's folder made searchable only: its SKILL.md is still found by name", "lib/skills/pdf", 0755,
         [](const fs::path& f) { ::chmod(f.c_str(), 0111); }, Verdict::Unchanged},
        {"a folder of skills made searchable only: those below it are no longer found", "lib/skills/group", 0755,
         [](const fs::path& f) { ::chmod(f.c_str(), 0111); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        const Library lib;
        no_home_link(lib);
        const fs::path folder = home() / k.folder;
        write_file(lib.agents / "team/planner.md", "You plan.\n");
        // Makes lib/skills/later, which the Library does not have; folders that exist already are
        // left as they are.
        fs::create_directories(folder);
        // Only its owner or a privileged user may change a file's mode, so the tree is handed over
        // before the part below changes modes as another user.
        vdeck_test::hand_over(home());
        // A privileged user passes file modes by, and the cases would then prove nothing. The
        // verdict comes back as text and is judged outside.
        auto got = vdeck_test::run_unprivileged([&] {
            ::chmod(folder.c_str(), k.mode);
            Options options = lib.options();
            if (k.fresh) options.clock_resolution = std::chrono::hours(1);
            Trail trail = Trail::record(lib.roots(), options);
            k.change(folder);
            return std::string(trail.check() == k.expected ? "as expected" : "not as expected");
        });
        if (!got) GTEST_SKIP() << "no user that file modes stop";
        EXPECT_EQ(*got, "as expected");
    }
}
