#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/managed_copy.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

// The files as written, without what a look at them found.
managed_copy::WrittenFiles hashes_and_modes(managed_copy::WrittenFiles files) {
    for (auto& [key, file] : files) file.look = file.from = std::nullopt;
    return files;
}

std::optional<file_look::Look> look_at(const fs::path& p, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
    return file_look::of(st);
}

}  // namespace

TEST(Hash, BytesAndContent) {
    EXPECT_EQ(managed_copy::hash_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(managed_copy::hash_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Hashes of small inputs are kept: asked again, and for bytes that
    // differ in one place, and for a long input.
    EXPECT_EQ(managed_copy::hash_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(managed_copy::hash_bytes("abd"), "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
    EXPECT_EQ(managed_copy::hash_bytes(std::string(5000, 'a')), "c526c6222044dab5674de9c4ac7f4566ebb5e4d8bf9d8ea34c9cc8a7cc3c869c");
    fs::path skill = home() / "skill";
    fs::create_directories(skill);
    EXPECT_FALSE(managed_copy::content_hash(skill));
    write_file(skill / "SKILL.md", "abc");
    write_file(skill / "other.txt", "changes nothing");
    EXPECT_EQ(managed_copy::content_hash(skill), managed_copy::hash_bytes("abc"));
    fs::create_directory_symlink(skill, home() / "link");
    EXPECT_EQ(managed_copy::content_hash(home() / "link"), managed_copy::hash_bytes("abc"));
    EXPECT_EQ(managed_copy::content_hash(skill / "other.txt"), managed_copy::hash_bytes("changes nothing"));
    EXPECT_FALSE(managed_copy::content_hash(home() / "missing"));
}

TEST(Timestamp, FixedWidthUtc) {
    struct Case {
        int64_t secs;
        const char* text;
    } cases[] = {
        {-5, "1970-01-01T00:00:00Z"},
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1741338245, "2025-03-07T09:04:05Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(managed_copy::format_iso8601(c.secs), c.text);
    std::string now = managed_copy::now_iso8601();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
}

TEST(RemoveExisting, NeverFollowsLinks) {
    fs::path keep = home() / "keep";
    write_file(keep / "file", "x");
    fs::create_directory_symlink(keep, home() / "dirlink");
    fs::create_symlink(home() / "nowhere", home() / "dangling");
    write_file(home() / "tree/a/b", "y");

    for (const char* name : {"dirlink", "dangling", "tree", "missing"})
        EXPECT_TRUE(managed_copy::remove_existing(home() / name)) << name;
    EXPECT_TRUE(fs::exists(keep / "file"));
    for (const char* name : {"dirlink", "dangling", "tree"}) EXPECT_FALSE(fs::exists(fs::symlink_status(home() / name)));
}

TEST(CopyDir, CopiesTreesAndKeepsWhatIsThere) {
    fs::path src = home() / "src", dst = home() / "out" / "dst";
    write_file(src / "a.txt", "a");
    write_file(src / "sub/b.sh", "b");
    fs::permissions(src / "sub/b.sh", fs::perms::owner_all);
    fs::create_directories(src / "empty");
    write_file(dst / "mine.txt", "user");
    ASSERT_TRUE(managed_copy::copy_dir(src, dst, src));
    EXPECT_EQ(read_file(dst / "a.txt"), "a");
    EXPECT_EQ(read_file(dst / "sub/b.sh"), "b");
    EXPECT_EQ(fs::status(dst / "sub/b.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_directory(dst / "empty"));
    EXPECT_EQ(read_file(dst / "mine.txt"), "user");
}

TEST(CopyDir, LinksOnlyInsideTheRoot) {
    fs::path src = home() / "src", dst = home() / "dst";
    write_file(home() / "secret/id_rsa", "private");
    write_file(src / "inner/x", "x");
    fs::create_directory_symlink(home() / "secret", src / "escape");
    fs::create_symlink(home() / "secret/id_rsa", src / "key");
    fs::create_directory_symlink(src / "inner", src / "alias");
    ASSERT_TRUE(managed_copy::copy_dir(src, dst, src));
    EXPECT_FALSE(fs::exists(dst / "escape"));
    EXPECT_FALSE(fs::exists(dst / "key"));
    EXPECT_EQ(read_file(dst / "alias/x"), "x");
}

// A copy hands back each file it wrote, hashed as its bytes went by, with
// its mode; a look at the same tree, writing nothing, finds the very same
// files by the same rules, links, limits and failures alike.
TEST(CopyDir, HandsBackEveryFileItWroteAndALookFindsTheSame) {
    fs::path src = home() / "src";
    write_file(src / "SKILL.md", "skill");
    write_file(src / "sub/run.sh", "echo\n");
    write_file(src / "big.bin", std::string(600 * 1024, 'b'));
    fs::permissions(src / "SKILL.md", fs::perms(0644));
    fs::permissions(src / "sub/run.sh", fs::perms(0755));
    fs::permissions(src / "big.bin", fs::perms(0600));
    write_file(home() / "outside.txt", "not copied");
    fs::create_symlink(home() / "outside.txt", src / "escape");
    fs::create_symlink("sub/run.sh", src / "alias.sh");
    // A folder that holds no file is what the copy made there, all the same.
    fs::create_directories(src / "templates");
    fs::create_directories(src / "deep/er");
    fs::create_directories(src / "only/a/link");
    fs::create_symlink(home() / "outside.txt", src / "only/a/link/escape");
    const managed_copy::WrittenFiles want{
        {"SKILL.md", {managed_copy::hash_bytes("skill"), 0644}},
        {"alias.sh", {managed_copy::hash_bytes("echo\n"), 0755}},
        {"big.bin", {managed_copy::hash_bytes(std::string(600 * 1024, 'b')), 0600}},
        {"deep/er/", {}},
        {"only/a/link/", {}},
        {"sub/run.sh", {managed_copy::hash_bytes("echo\n"), 0755}},
        {"templates/", {}},
    };
    managed_copy::FolderCopy written;
    ASSERT_TRUE(managed_copy::copy_dir(src, home() / "dst", src, written));
    EXPECT_EQ(hashes_and_modes(written.files), want);
    EXPECT_EQ(read_file(home() / "dst/big.bin"), std::string(600 * 1024, 'b'));
    auto looked = managed_copy::files_a_copy_writes(src, src);
    ASSERT_TRUE(looked) << looked.error().message();
    EXPECT_EQ(hashes_and_modes(*looked), want);
    // Each file with its look in place and its source's (a link inside the
    // tree followed), as a later look finds them; a look at the source has
    // its files' looks.
    for (const auto& [key, file] : written.files) {
        SCOPED_TRACE(key);
        if (key.ends_with('/')) continue;
        EXPECT_EQ(file.look, look_at(home() / "dst" / key, false));
        EXPECT_EQ(file.from, look_at(src / key, true));
        EXPECT_EQ(looked->at(key).from, look_at(src / key, true));
    }
    // Rewritten in place, a file is written anew: its look is the new one.
    write_file(src / "SKILL.md", "skill, again");
    ASSERT_TRUE(managed_copy::copy_dir(src, home() / "dst", src, written));
    EXPECT_EQ(written.files.at("SKILL.md").look, look_at(home() / "dst/SKILL.md", false));
    EXPECT_FALSE(fs::exists(home() / "dst/escape"));

    ::mkfifo((src / "pipe").c_str(), 0600);
    auto refused = managed_copy::copy_dir(src, home() / "again", src, written);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(written.files.empty());
    auto look_refused = managed_copy::files_a_copy_writes(src, src);
    ASSERT_FALSE(look_refused);
    EXPECT_EQ(look_refused.error().message(), refused.error().message());
}

// The umask of the process, as the files it creates get it.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A managed copy is a skill's content, not its history: a `.git` at any
// depth (a checkout's folder, a worktree's or submodule's file) is neither
// copied nor looked at. Each file is recorded with the mode it has on disk,
// its source's less the umask, and a look at the source finds the same.
TEST(CopyDir, AManagedCopyLeavesOutGitAndRecordsTheModesOnDisk) {
    fs::path src = home() / "src";
    write_file(src / "SKILL.md", "skill");
    write_file(src / ".git/HEAD", "ref: refs/heads/main\n");
    write_file(src / ".git/index", "index");
    write_file(src / "vendor/lib/.git", "gitdir: ../../.git/modules/lib\n");
    write_file(src / "vendor/lib/lib.py", "pass\n");
    write_file(src / ".github/workflow.yml", "on: push\n");
    write_file(src / "shared.md", "shared");
    fs::permissions(src / "shared.md", fs::perms(0666));
    fs::permissions(src / "SKILL.md", fs::perms(0644));
    fs::permissions(src / "vendor/lib/lib.py", fs::perms(0777));
    fs::permissions(src / ".github/workflow.yml", fs::perms(0644));
    const uint32_t masked = 0666 & ~current_umask(), script = 0777 & ~current_umask();
    const managed_copy::WrittenFiles want{
        {".github/workflow.yml", {managed_copy::hash_bytes("on: push\n"), 0644 & ~current_umask()}},
        {"SKILL.md", {managed_copy::hash_bytes("skill"), 0644 & ~current_umask()}},
        {"shared.md", {managed_copy::hash_bytes("shared"), masked}},
        {"vendor/lib/lib.py", {managed_copy::hash_bytes("pass\n"), script}},
    };
    managed_copy::FolderCopy written;
    ASSERT_TRUE(managed_copy::copy_dir(src, home() / "dst", src, written));
    EXPECT_EQ(hashes_and_modes(written.files), want);
    EXPECT_FALSE(fs::exists(home() / "dst/.git"));
    EXPECT_FALSE(fs::exists(home() / "dst/vendor/lib/.git"));
    struct stat st {};
    ASSERT_EQ(::stat((home() / "dst/shared.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, masked);
    auto looked = managed_copy::files_a_copy_writes(src, src);
    ASSERT_TRUE(looked) << looked.error().message();
    EXPECT_EQ(hashes_and_modes(*looked), want);
}

TEST(CopyDir, LinkLoopEndsWithAnError) {
    fs::path src = home() / "src";
    write_file(src / "a/file", "x");
    fs::create_directory_symlink(src, src / "a/loop");
    auto r = managed_copy::copy_dir(src, home() / "dst", src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(r.error().message(), (src / "a/loop").string() + ": Too many levels of symbolic links (os error 40)");
}

TEST(CopyDir, OnlyPlainFilesAreCopied) {
    fs::path src = home() / "src";
    write_file(src / "SKILL.md", "x");
    // Opening a pipe for reading would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    auto r = managed_copy::copy_dir(src, home() / "dst", src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (src / "pipe").string() + ": Operation not supported (os error 95)");
}

TEST(CopyDir, DanglingLinkStopsTheCopy) {
    fs::path src = home() / "src";
    fs::create_directories(src);
    fs::create_symlink(src / "gone", src / "dangling");
    auto r = managed_copy::copy_dir(src, home() / "dst", src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (src / "dangling").string() + ": No such file or directory (os error 2)");
}

// Nothing that stands in the destination is followed: a link there, at a
// file, at a folder or at the destination itself, ends the copy and the
// place it points to is left as it was.
TEST(CopyDir, NeverWritesThroughWhatStandsInTheDestination) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& dst, const fs::path& victim);
    } cases[] = {
        {"link at a file", [](const fs::path& dst, const fs::path& victim) {
             fs::create_directories(dst);
             fs::create_symlink(victim / "file", dst / "a.txt");
         }},
        {"link at a folder", [](const fs::path& dst, const fs::path& victim) {
             fs::create_directories(dst);
             fs::create_directory_symlink(victim, dst / "sub");
         }},
        {"link as the destination", [](const fs::path& dst, const fs::path& victim) {
             fs::create_directories(dst.parent_path());
             fs::create_directory_symlink(victim, dst);
         }},
        {"file where a folder goes", [](const fs::path& dst, const fs::path&) { write_file(dst / "sub", "mine"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path base = home() / c.name;
        fs::path src = base / "src", dst = base / "out/dst", victim = base / "victim";
        write_file(src / "a.txt", "a");
        write_file(src / "sub/file", "b");
        write_file(victim / "file", "precious");
        c.plant(dst, victim);
        auto r = managed_copy::copy_dir(src, dst, src);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("refusing to write through"), std::string::npos) << r.error().message();
        EXPECT_EQ(read_file(victim / "file"), "precious");
        EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    }
}

// Links inside the root may make a small tree copy as a huge one: the copy
// stops at its bounds and takes away what it made, while what stood in the
// destination before stays. (The entry bound is lowered here: a hundred
// thousand files take long to write and remove.)
TEST(CopyDir, StopsAtItsBoundsAndLeavesNoHalfCopy) {
    fs::path fan = home() / "fan";
    for (int f = 0; f < 10; ++f) write_file(fan / "d0" / ("f" + std::to_string(f)), "x");
    // d<n> holds ten links to d<n-1>: d3 alone is eleven thousand entries.
    for (int level = 1; level <= 3; ++level) {
        fs::create_directories(fan / ("d" + std::to_string(level)));
        for (int k = 0; k < 10; ++k)
            fs::create_directory_symlink(fan / ("d" + std::to_string(level - 1)),
                                         fan / ("d" + std::to_string(level)) / ("l" + std::to_string(k)));
    }
    fs::path big = home() / "big";
    write_file(big / "small", "x");
    {
        std::FILE* f = std::fopen((big / "huge").c_str(), "w");
        ASSERT_TRUE(f);
        ASSERT_EQ(::ftruncate(::fileno(f), (off_t{2} << 30) + 1), 0);
        std::fclose(f);
    }
    struct Case {
        fs::path src;
        managed_copy::CopyLimits limits;
        const char* message;
    } cases[] = {
        {fan, {500, managed_copy::CopyLimits{}.max_bytes}, "holds more than 500 entries"},
        {big, {}, "holds more than 2 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::path fresh = home() / "fresh" / c.src.filename();
        auto r = managed_copy::copy_dir(c.src, fresh, c.src, c.limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "folder copy stopped: " + c.src.string() + " " + c.message);
        EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));

        fs::path kept = home() / "kept" / c.src.filename();
        write_file(kept / "mine", "user");
        ASSERT_FALSE(managed_copy::copy_dir(c.src, kept, c.src, c.limits));
        EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1);
        EXPECT_EQ(read_file(kept / "mine"), "user");
    }
    // Within the bounds the same fan copies whole.
    ASSERT_TRUE(managed_copy::copy_dir(fan / "d2", home() / "whole", fan));
    EXPECT_EQ(read_file(home() / "whole/l9/l0/f9"), "x");
}
