#include "projection/copy_backup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <set>

#include "base/managed_copy.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// A folder of the test's own on another file system than HOME, where one
// is at hand: there a move is a copy and a removal.
struct OtherDevice {
    fs::path dir;
    OtherDevice() {
        std::string tmpl = "/dev/shm/vdeck-backup-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        struct stat a {}, b {};
        if (::stat(tmpl.c_str(), &a) == 0 && ::stat(home().c_str(), &b) == 0 && a.st_dev != b.st_dev) dir = tmpl;
        else fs::remove_all(tmpl);
    }
    ~OtherDevice() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

TEST(CopyBackup, MovesTheCopyIntoAPrivateFolderOfItsOwn) {
    OtherDevice other;
    for (const fs::path& tools : {home() / ".claude/skills", other.dir / "skills"}) {
        if (tools.parent_path().empty()) continue;
        SCOPED_TRACE(tools.string());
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
        EXPECT_TRUE(std::regex_match(folder->filename().string(), std::regex(R"(pdf-\d{8}T\d{6}Z)")))
            << folder->filename();
        EXPECT_TRUE(std::regex_match(file->filename().string(), std::regex(R"(x\.md-\d{8}T\d{6}Z)")))
            << file->filename();
        EXPECT_EQ(read_file(*folder / "pdf/SKILL.md"), "edited");
        EXPECT_EQ(read_file(*folder / "pdf/more/notes.txt"), "notes");
        EXPECT_EQ(read_file(*file / "x.md"), "edited agent");
        EXPECT_EQ(mode_of(*file / "x.md"), fs::perms(0640));
        EXPECT_FALSE(fs::exists(tools / "pdf"));
        EXPECT_FALSE(fs::exists(tools / "x.md"));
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
    for (auto s = now; s < now + 3; ++s) {
        std::string stamp = managed_copy::format_utc_iso8601(s);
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
    EXPECT_EQ(made.size(), 2u);
    for (const fs::path& dir : before) EXPECT_EQ(read_file(dir / "r.toml"), "earlier");
}

}  // namespace

// Across file systems a move is a copy, which would leave out the links the
// user put in the copy: such a copy stays where it is, whole, and the
// failure says why.
TEST(CopyBackup, ACopyHoldingLinksStaysWhereItIsWhenOnlyACopyCouldMoveIt) {
    OtherDevice other;
    if (other.dir.empty()) GTEST_SKIP() << "no second file system at hand";
    const fs::path copy = other.dir / "skills/pdf";
    write_file(copy / "SKILL.md", "edited");
    fs::create_symlink("/usr/share", copy / "shared");
    auto kept = copy_backup::move_aside(ToolId::Claude, copy);
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find("link"), std::string::npos) << kept.error().message();
    EXPECT_EQ(read_file(copy / "SKILL.md"), "edited");
    EXPECT_EQ(fs::read_symlink(copy / "shared"), "/usr/share");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(home() / ".velmont-deck/backups/claude", ec));
}
