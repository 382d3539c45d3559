/*
 * Checks the symlink that leads from the home folder's bin to the program. A table sets up what
 * may stand at the link's path, calls ensure, turns the outcome into its report line and looks at
 * the disk afterwards. Links are made or turned round, while real files and folders are left
 * alone. A second test shows that a correct link is not written again.
 */
#include "cli/cli_link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "test_home.hpp"

using namespace velmont_core;
using cli_link::LinkOutcome;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

TEST(CliLink, TheFourOutcomesAndTheirLines) {
    const fs::path exe = home() / "app/velmont-deck";
    write_file(exe, "binary");
    const fs::path link = cli_link::default_link_path();
    EXPECT_EQ(link, home() / ".velmont-deck/bin/vdeck");
    struct Case {
        std::string name;
        std::function<void()> before;
        // Empty when nothing is to be reported, which is the case for a link that was already
        // right.
        std::optional<std::string> line;
        bool linked;  // afterwards a link that leads to exe
        std::function<void()> after = [] {};
    };
    const fs::path old_temporary = link.parent_path() / (".vdeck.tmp-" + std::to_string(::getpid()));
    // Starts from an empty folder each time, since create_symlink fails where something already
    // stands.
    auto relink = [&](const fs::path& to) {
        fs::remove_all(home() / ".velmont-deck");
        fs::create_directories(link.parent_path());
        fs::create_symlink(to, link);
    };
    // Targets are compared as paths, not by the file they reach. A doubled separator or a dot step
    // still counts as right, but ../../app/velmont-deck is replaced although it leads from bin to
    // the same program.
    const std::vector<Case> cases{
        {"nothing there yet", [&] { fs::remove_all(home() / ".velmont-deck"); }, "vdeck link: Created", true},
        {"already right", [&] { relink(exe); }, std::nullopt, true},
        {"right with a doubled separator", [&] { relink(home().string() + "//app/./velmont-deck"); }, std::nullopt, true},
        {"an older copy", [&] { relink("/opt/old copy/it's \"vdeck\""); },
         "vdeck link: Retargeted { previous: \"/opt/old copy/it's \\\"vdeck\\\"\" }", true},
        {"a relative target", [&] { relink("../../app/velmont-deck"); },
         "vdeck link: Retargeted { previous: \"../../app/velmont-deck\" }", true},
        // Named as an older version named its temporary: not the program's.
        {"a link where an old temporary went", [&] {
             relink("/gone");
             fs::create_symlink("/elsewhere", old_temporary);
         }, "vdeck link: Retargeted { previous: \"/gone\" }", true,
         [&] { EXPECT_EQ(fs::read_symlink(old_temporary), fs::path("/elsewhere")); }},
        {"a real file", [&] {
             // The case before leaves a link to exe here, and a write through it could land in the
             // program itself.
             fs::remove_all(home() / ".velmont-deck");
             write_file(link, "mine");
         }, "vdeck link: a real file blocks ~/.velmont-deck/bin/vdeck; left alone", false},
        {"a folder", [&] {
             fs::remove_all(home() / ".velmont-deck");
             fs::create_directories(link);
         }, "vdeck link: a real file blocks ~/.velmont-deck/bin/vdeck; left alone", false},
        {"bin is a file", [&] {
             // With a file where the folder belongs, no path below it can be made. Code 20 is
             // ENOTDIR on Linux.
             fs::remove_all(home() / ".velmont-deck");
             write_file(link.parent_path(), "in the way");
         }, "vdeck link: Not a directory (os error 20)", false},
    };
    for (const Case& c : cases) {
        c.before();
        EXPECT_EQ(cli_link::report(cli_link::ensure(exe, link)), c.line) << c.name;
        std::error_code ec;
        // The link test comes first, so a real file ends the check there. The error code keeps
        // equivalent from throwing when a target is missing.
        EXPECT_EQ(fs::is_symlink(link) && fs::equivalent(link, exe, ec), c.linked) << c.name;
        EXPECT_TRUE(vdeck_test::temporaries_in(link.parent_path()).empty()) << c.name;
        c.after();
    }
    fs::remove_all(home() / ".velmont-deck");
    write_file(link, "mine");
    // A conflict is an outcome with a value, not an error, unlike the case above where bin is a
    // file.
    EXPECT_EQ(cli_link::ensure(exe, link)->kind, LinkOutcome::Kind::Conflict);
    EXPECT_EQ(read_file(link), "mine");
}

TEST(CliLink, AnUnchangedLinkIsNotTouched) {
    const fs::path exe = home() / "velmont-deck";
    const fs::path link = cli_link::default_link_path();
    // Created needs an empty place, so this test depends on a home without a link. The program is
    // not written here, and the link is made all the same.
    ASSERT_EQ(cli_link::ensure(exe, link)->kind, LinkOutcome::Kind::Created);
    struct stat before {};
    ASSERT_EQ(::lstat(link.c_str(), &before), 0);
    ::usleep(20000);
    EXPECT_EQ(cli_link::ensure(exe, link)->kind, LinkOutcome::Kind::Unchanged);
    struct stat after {};
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    // A link replaced by a new one would normally show another inode. The pause of 20 ms before
    // the second call gives a rewritten link a different time as well.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The outcome carries the old target, which is how the report line can name it.
    EXPECT_EQ(cli_link::ensure("/other", link)->previous, exe);
}

}  // namespace
