#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicWrite, WritesAndKeepsTheModeOfAReplacedFile) {
    fs::path target = home() / "cfg" / "hooks.json";
    auto r = file_io::write_atomic(target, "one");
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(target), "one");
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(file_io::write_atomic(target, "two"));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_FALSE(fs::exists(home() / "cfg" / "hooks.json.tmp"));
}

TEST(AtomicWrite, StateFilesArePrivate) {
    fs::path target = paths::state_dir() / "state.json";
    ASSERT_TRUE(file_io::write_state_file(target, "{}", paths::state_dir() / "state.json.tmp"));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(paths::state_dir()), 0700u);
    // A state file outside the program's folder leaves that folder's mode alone.
    ::chmod(home().c_str(), 0755);
    ASSERT_TRUE(file_io::write_state_file(home() / ".velmont-suites.json", "{}"));
    EXPECT_EQ(mode_of(home()), 0755u);
    EXPECT_EQ(mode_of(home() / ".velmont-suites.json"), 0600u);
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporary) {
    // A folder at the target makes the rename fail after the temporary was written.
    fs::path target = home() / "d" / "config.json";
    write_file(target / "inside", "x");
    auto r = file_io::write_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(read_file(target / "inside"), "x");
    EXPECT_FALSE(fs::exists(home() / "d" / "config.json.tmp"));
}

TEST(AtomicWrite, UnchangedBytesLeaveTheFileAlone) {
    fs::path target = home() / "f.json";
    write_file(target, "same");
    auto before = fs::last_write_time(target);
    file_io::WriteOptions opts;
    opts.skip_if_unchanged = true;
    auto r = file_io::write_atomic(target, "same", opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, file_io::WriteOutcome::Unchanged);
    EXPECT_EQ(fs::last_write_time(target), before);
}

TEST(ReadText, RefusesInvalidUtf8AndReportsSystemErrors) {
    write_file(home() / "bad", "a\xff");
    auto bad = file_io::read_text(home() / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    auto missing = file_io::read_text(home() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ReadBytes, WholeFilesOfAnySizeAndNoFolders) {
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{300001}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        write_file(home() / "f", bytes);
        auto read = file_io::read_bytes(home() / "f");
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
    fs::create_directories(home() / "dir");
    auto dir = file_io::read_bytes(home() / "dir");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
}
