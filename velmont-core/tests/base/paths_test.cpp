/*
 * Exercises the path helpers against real folders and a changing environment. The home lookup and
 * both tilde conversions follow HOME as it stands at each call, so the tests set the variables
 * just before calling. Backups are judged only by what is on disk afterwards, and relative joins
 * by whether they are accepted and where they land.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

TEST(HomeDir, FallsBackThroughTheEnvironment) {
    // Kept as text before the variables change, so that HOME can be put back at the end.
    std::string saved = home().string();
    ::setenv("HOME", "", 1);
    ::unsetenv("USERPROFILE");
    // An empty HOME counts as unset, and with no USERPROFILE either the answer is the current
    // folder.
    EXPECT_EQ(paths::home_dir(), fs::path("."));
    ::unsetenv("HOME");
    ::setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(paths::home_dir(), fs::path("/profile"));
    ::setenv("HOME", "/h", 1);
    // USERPROFILE is still set here, so this shows that HOME wins over it.
    EXPECT_EQ(paths::home_dir(), fs::path("/h"));
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(Tilde, ExpandAndTildify) {
    ::setenv("HOME", "/Users/ann", 1);
    struct Expand {
        const char* in;
        const char* out;
    } expands[] = {
        {"~", "/Users/ann"},       {"~/", "/Users/ann/"},     {"~/a/b", "/Users/ann/a/b"},
        {"~bob/x", "~bob/x"},      {"/abs", "/abs"},          {"rel/x", "rel/x"},
        {"", ""},                  {"~//abs", "/abs"},
    };
    // Only a "~" standing alone or before a slash is expanded, so "~bob/x" stays. In "~//abs" the
    // rest after "~/" is "/abs", and joining an absolute path replaces the home folder.
    for (const auto& c : expands) EXPECT_EQ(paths::expand_tilde(c.in), fs::path(c.out)) << c.in;

    struct Tildify {
        const char* in;
        const char* out;
    } tildes[] = {
        {"/Users/ann", "~"},
        {"/Users/ann/", "~"},
        {"/Users/ann/x/y", "~/x/y"},
        {"/Users/anna/x", "/Users/anna/x"},
        {"/opt/a\\b", "/opt/a/b"},
        {"/opt/\xff", "/opt/\xEF\xBF\xBD"},
    };
    // "/Users/anna/x" begins with the same text as HOME but is another folder, so it stays whole.
    // Backslashes become slashes, and a byte that isn't valid UTF-8 becomes the replacement
    // character U+FFFD.
    for (const auto& c : tildes) EXPECT_EQ(paths::tildify(c.in), c.out) << c.in;

    // "." components and doubled or trailing separators, in the path or in
    // HOME itself, are spellings of the same folders.
    struct Spelled {
        const char* home;
        const char* in;
        const char* out;
    } spelled[] = {
        {"/Users/ann", "/Users/ann/./x", "~/x"},      {"/Users/ann", "/Users//ann/x//y/", "~/x/y"},
        {"/Users/ann/.", "/Users/ann/x", "~/x"},      {"/Users/ann/", "/Users/ann/.", "~"},
        {"/Users//ann", "/Users/ann", "~"},           {"/Users/ann", "/Users/ann/../bob", "/Users/ann/../bob"},
    };
    // HOME is set anew for each row because its own spelling is under test too. A path with ".."
    // is left as written, even though it starts with HOME.
    for (const auto& c : spelled) {
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(paths::tildify(c.in), c.out) << c.home << " " << c.in;
    }
    ::setenv("HOME", "/Users/ann", 1);

    // For paths below HOME the two conversions undo each other: "/Users/ann/a" becomes "~/a" and
    // then itself again.
    for (const char* p : {"/Users/ann/a", "/Users/ann/dir/with space/é"})
        EXPECT_EQ(paths::expand_tilde(paths::tildify(p)), fs::path(p));
}

TEST(BackUpDotfile, OnlyNonEmptyFiles) {
    fs::path dir = home() / "d";
    write_file(dir / "full.json", "new");
    write_file(dir / "full.json.bak", "old");
    write_file(dir / "empty.json", "");
    fs::create_directories(dir / "folder");
    // An older backup is overwritten; an empty file, a folder and a missing path leave no backup
    // behind.
    paths::back_up_dotfile(dir / "full.json");
    paths::back_up_dotfile(dir / "empty.json");
    paths::back_up_dotfile(dir / "folder");
    paths::back_up_dotfile(dir / "missing.json");
    EXPECT_EQ(read_file(dir / "full.json.bak"), "new");
    EXPECT_FALSE(fs::exists(dir / "empty.json.bak"));
    EXPECT_FALSE(fs::exists(dir / "folder.bak"));
    EXPECT_FALSE(fs::exists(dir / "missing.json.bak"));
}

TEST(JoinRelative, RefusesEveryWayOut) {
    struct Case {
        const char* rel;
        bool ok;
    } cases[] = {
        {"a", true},    {"a/b.md", true}, {"", false},   {"/etc", false}, {".", false}, {"..", false},
        {"a/../b", false}, {"a/./b", false}, {"a//b", false}, {"a/", false}, {"../x", false},
    };
    for (const auto& c : cases) {
        // A single empty, "." or ".." component refuses the whole text, so "a/../b" fails although
        // it would stay inside the base, and "a/" fails for its empty last part.
        auto p = paths::join_relative("/base", c.rel);
        EXPECT_EQ(p.has_value(), c.ok) << c.rel;
        if (p) {
            // The check is strict: a result equal to the base itself would fail it.
            EXPECT_TRUE(path_compare::is_under("/base", *p));
        }
    }
}

TEST(BackUpDotfile, ReplacesALinkAtTheBackupInsteadOfWritingThroughIt) {
    fs::path dir = home() / "d";
    write_file(dir / "suites.json", "current");
    write_file(home() / "elsewhere/precious", "keep");
    fs::create_symlink(home() / "elsewhere/precious", dir / "suites.json.bak");
    paths::back_up_dotfile(dir / "suites.json");
    // Had the backup been written through the link, this file would now read "current".
    EXPECT_EQ(read_file(home() / "elsewhere/precious"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "suites.json.bak"));
    EXPECT_EQ(read_file(dir / "suites.json.bak"), "current");
}
