/*
 * Exercises moving a managed copy, or chosen parts of it, out of a tool's folder into a backup
 * folder named after the copy and the current UTC second. Each test builds a copy on disk, calls
 * move_aside, then reads back both the backup and what is left in place. Where a second file
 * system is available the same checks run there too, because a move then has to copy and remove
 * instead of rename. The tests share the backups folder under home, so those that loop clear it
 * before each round.
 */
#include "projection/copy_backup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>

#include "base/managed_copy.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::OtherDevice;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// Set-id and sticky bits are kept in the mask, so a stray one fails the comparison too. A link is
// followed to its target.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(CopyBackup, MovesTheCopyIntoAPrivateFolderOfItsOwn) {
    OtherDevice other;
    for (const fs::path& tools : {home() / ".claude/skills", other.dir / "skills"}) {
        // Without a second file system other.dir is empty, so the path is just "skills", whose
        // parent is empty, and the round is skipped.
        if (tools.parent_path().empty()) continue;
        SCOPED_TRACE(tools.string());
        // Starting without the folder means that the modes checked below are those of folders made
        // in this round.
        fs::remove_all(home() / ".velmont-deck");
        write_file(tools / "pdf/SKILL.md", "edited");
        write_file(tools / "pdf/more/notes.txt", "notes");
        write_file(tools / "x.md", "edited agent");
        ::chmod((tools / "x.md").c_str(), 0640);
        auto folder = copy_backup::move_aside(ToolId::Claude, tools / "pdf");
        auto file = copy_backup::move_aside(ToolId::Claude, tools / "x.md");
        ASSERT_TRUE(folder) << folder.error().message();
        ASSERT_TRUE(file) << file.error().message();
        const fs::path backups = home() / ".velmont-deck/backups";
        EXPECT_EQ(folder->parent_path(), backups / "claude");
        // regex_match needs the whole name to fit, so anything added after the Z would fail.
        EXPECT_TRUE(std::regex_match(folder->filename().string(), std::regex(R"(pdf-\d{8}T\d{6}Z)")))
            << folder->filename();
        EXPECT_TRUE(std::regex_match(file->filename().string(), std::regex(R"(x\.md-\d{8}T\d{6}Z)")))
            << file->filename();
        EXPECT_EQ(read_file(*folder / "pdf/SKILL.md"), "edited");
        EXPECT_EQ(read_file(*folder / "pdf/more/notes.txt"), "notes");
        EXPECT_EQ(read_file(*file / "x.md"), "edited agent");
        // 0640 has to survive the copying across file systems as well, where a new file would
        // otherwise get default permissions.
        EXPECT_EQ(mode_of(*file / "x.md"), fs::perms(0640));
        EXPECT_FALSE(fs::exists(tools / "pdf"));
        EXPECT_FALSE(fs::exists(tools / "x.md"));
        // The file inside stays readable by its group at 0640, so it is the 0700 on the folders
        // above that keeps others out.
        for (const fs::path& dir : {backups, backups / "claude", *folder, *file})
            EXPECT_EQ(mode_of(dir), fs::perms(0700)) << dir;
    }
}

// Two copies of one name kept within the same second each get a folder of
// their own; nothing already there is written into.
TEST(CopyBackup, TwoWithinOneSecondNeverShareAFolder) {
    const fs::path kept = home() / ".velmont-deck/backups/codex";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::set<fs::path> before;
    // Takes the names for this second and the next two, so that a clock tick during the test still
    // lands on a name in use.
    for (auto s = now; s < now + 3; ++s) {
        std::string stamp = managed_copy::format_utc_iso8601(s);
        // Dropping the hyphens and colons leaves eight digits, T, six digits and Z, the stamp used
        // in folder names. Were the two to differ, no name would clash and the test would prove
        // nothing.
        std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
        before.insert(kept / ("r.toml-" + stamp));
        write_file(kept / ("r.toml-" + stamp) / "r.toml", "earlier");
    }
    std::set<fs::path> made;
    for (const char* text : {"first", "second"}) {
        write_file(home() / ".codex/agents/r.toml", text);
        auto folder = copy_backup::move_aside(ToolId::Codex, home() / ".codex/agents/r.toml");
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_FALSE(before.contains(*folder)) << *folder;
        EXPECT_EQ(read_file(*folder / "r.toml"), text);
        made.insert(*folder);
    }
    // Equal paths would collapse in the set, so a size of two proves that the folders differ.
    EXPECT_EQ(made.size(), 2u);
    for (const fs::path& dir : before) EXPECT_EQ(read_file(dir / "r.toml"), "earlier");
}

}  // namespace

// What the user put into a copy is kept aside as it is, a link as a link,
// each part at its place under the copy's name, on the same file system or
// across two (where a move is a copy and a removal); what is not named
// stays in the copy.
TEST(CopyBackup, KeepsTheUsersPartsOfACopyAsTheyAreAlsoAcrossFileSystems) {
    OtherDevice other;
    struct Case {
        const char* name;
        // Paths are relative to the copy, and an empty path stands for the copy as a whole.
        std::vector<fs::path> parts;
        // What the backup holds, by path under the copy's name: a file's
        // bytes or "-> " and a link's text.
        std::map<std::string, std::string> kept;
        // Files and links still in the copy afterwards; plain folders are not counted, so an
        // emptied one goes unnoticed.
        std::set<std::string> left;
    };
    const std::vector<Case> cases{
        {"a link of the user's", {"notes.md"}, {{"notes.md", "-> /usr/share/notes.md"}},
         {"SKILL.md", "sub/mine.txt", "sub/tool.txt", "sub/up"}},
        {"a file deep in the copy", {"sub/mine.txt"}, {{"sub/mine.txt", "mine"}},
         {"SKILL.md", "notes.md", "sub/tool.txt", "sub/up"}},
        {"a folder holding a link", {"sub"}, {{"sub/mine.txt", "mine"}, {"sub/tool.txt", "tool"}, {"sub/up", "-> .."}},
         {"SKILL.md", "notes.md"}},
        {"the whole copy", {fs::path()},
         {{"SKILL.md", "edited"}, {"notes.md", "-> /usr/share/notes.md"}, {"sub/mine.txt", "mine"},
          {"sub/tool.txt", "tool"}, {"sub/up", "-> .."}},
         {}},
    };
    for (const fs::path& tools : {home() / ".claude/skills", other.dir / "skills"}) {
        if (tools.parent_path().empty()) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(tools.string() + ": " + c.name);
            fs::remove_all(home() / ".velmont-deck");
            const fs::path copy = tools / "pdf";
            // The previous case may have left parts behind, and create_symlink fails on a name
            // already there.
            fs::remove_all(copy);
            write_file(copy / "SKILL.md", "edited");
            write_file(copy / "sub/mine.txt", "mine");
            write_file(copy / "sub/tool.txt", "tool");
            fs::create_symlink("/usr/share/notes.md", copy / "notes.md");
            // This link leads back to the copy itself, so following it instead of keeping it would
            // pull SKILL.md and the rest into the backup of sub.
            fs::create_symlink("..", copy / "sub/up");
            auto folder = copy_backup::move_aside(ToolId::Claude, copy, c.parts);
            ASSERT_TRUE(folder) << folder.error().message();
            std::map<std::string, std::string> kept;
            const fs::path base = *folder / "pdf";
            // The iterator does not descend into links to folders by default, so sub/up shows up
            // as one entry and cannot cause a loop.
            for (auto it = fs::recursive_directory_iterator(base); it != fs::end(it); ++it) {
                const std::string at = it->path().lexically_relative(base).string();
                // The link test has to come first, because is_regular_file follows links and would
                // report the target.
                if (it->is_symlink()) kept[at] = "-> " + fs::read_symlink(it->path()).string();
                else if (it->is_regular_file()) kept[at] = read_file(it->path());
            }
            EXPECT_EQ(kept, c.kept);
            std::set<std::string> left;
            // When the whole copy was moved its folder may be gone; the error then ends the loop
            // at once and left stays empty, as that case expects.
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(copy, ec); !ec && it != fs::end(it); ++it)
                if (it->symlink_status().type() != fs::file_type::directory)
                    left.insert(it->path().lexically_relative(copy).string());
            EXPECT_EQ(left, c.left);
        }
    }
}

// Where a part cannot be kept aside as it is, the failure names it and what
// to do, and it stays in the copy; so do the parts moved before it, put
// back where they were, so that the copy is left as it was.
TEST(CopyBackup, APartThatCannotBeKeptAsItIsStaysAndIsNamed) {
    OtherDevice other;
    // Within one file system a rename can carry a pipe along as it is, so the failure needs two.
    if (other.dir.empty()) GTEST_SKIP() << "no second file system at hand";
    const fs::path copy = other.dir / "skills/pdf";
    write_file(copy / "SKILL.md", "edited");
    write_file(copy / "mine/notes.md", "mine");
    // Opening a pipe for reading waits for a writer, so a copy that tried to read it would hang
    // here.
    ASSERT_EQ(::mkfifo((copy / "pipe").c_str(), 0600), 0);
    // The pipe comes last, so a file and a folder have already been moved when the failure occurs
    // and must be put back.
    auto kept = copy_backup::move_aside(ToolId::Claude, copy, {"SKILL.md", "mine", "pipe"});
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find("pdf/pipe is neither a file, a folder nor a link"), std::string::npos)
        << kept.error().message();
    EXPECT_NE(kept.error().message().find("move it out of"), std::string::npos) << kept.error().message();
    // Both earlier parts are back in the copy, so the message must not speak of any as kept aside.
    EXPECT_EQ(kept.error().message().find("kept aside before"), std::string::npos) << kept.error().message();
    EXPECT_EQ(fs::status(copy / "pipe").type(), fs::file_type::fifo);
    EXPECT_EQ(read_file(copy / "SKILL.md"), "edited");
    EXPECT_EQ(read_file(copy / "mine/notes.md"), "mine");
    std::error_code ec;
    // With an error code is_empty gives false for a missing folder, so the tool's folder must
    // still exist, with no backup folder left in it.
    EXPECT_TRUE(fs::is_empty(home() / ".velmont-deck/backups/claude", ec));
}
