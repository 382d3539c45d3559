#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "base/read_cache.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// Rewrites the file in place (same inode) and puts its modification time
// back, so that only the change time tells.
void rewrite_keeping_mtime(const fs::path& p, const std::string& bytes) {
    struct stat before {};
    ::stat(p.c_str(), &before);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string outcome(const CoreResult<std::string>& r) { return r ? "bytes: " + *r : "error: " + r.error().message(); }

}  // namespace

// Whatever happens to a file after it was read, the next read gives what
// reading it from disk gives: the kept bytes never hide a change.
TEST(ReadCache, AChangedFileIsAlwaysReadAnew) {
    struct Case {
        const char* name;
        // Changes the file at `p` (read once, and settled, before).
        std::function<void(const fs::path& p)> change;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](const fs::path&) {}},
        {"rewritten in place, same size and modification time",
         [](const fs::path& p) { rewrite_keeping_mtime(p, "bbbb"); }},
        {"replaced by a rename, same size and modification time",
         [](const fs::path& p) {
             struct stat before {};
             ::stat(p.c_str(), &before);
             fs::path fresh = p.parent_path() / "fresh";
             write_file(fresh, "cccc");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
             fs::rename(fresh, p);
         }},
        {"changed twice in a row, read between",
         [](const fs::path& p) {
             rewrite_keeping_mtime(p, "dddd");
             (void)read_cache::read_bytes(p);
             rewrite_keeping_mtime(p, "eeee");
         }},
        {"made a link to another file of the same size",
         [](const fs::path& p) {
             write_file(p.parent_path() / "other", "ffff");
             fs::remove(p);
             fs::create_symlink(p.parent_path() / "other", p);
         }},
        {"removed", [](const fs::path& p) { fs::remove(p); }},
        {"made a folder", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); }},
        {"made a pipe", [](const fs::path& p) { fs::remove(p), ::mkfifo(p.c_str(), 0600); }},
        {"no longer UTF-8", [](const fs::path& p) { rewrite_keeping_mtime(p, "\xff\xfe\xfd\xfc"); }},
    };
    // Every file settles first, so that its first read is kept.
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        files.push_back(home() / ("case-" + std::to_string(i)) / "rule.md");
        write_file(files.back(), "aaaa");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path& p = files[i];
        ASSERT_EQ(outcome(read_cache::read_text(p)), "bytes: aaaa");
        cases[i].change(p);
        EXPECT_EQ(outcome(read_cache::read_bytes(p)), outcome(file_io::read_bytes(p)));
        EXPECT_EQ(outcome(read_cache::read_text(p)), outcome(file_io::read_text(p)));
    }
}

// A file changed just now may change again within the same clock tick
// without its status showing it; such a read is never kept.
TEST(ReadCache, AFileChangedJustNowIsNotKept) {
    fs::path p = home() / "rules" / "style.md";
    write_file(p, "0000");
    for (std::string bytes : {"1111", "2222", "3333", "4444"}) {
        rewrite_keeping_mtime(p, bytes);
        EXPECT_EQ(outcome(read_cache::read_bytes(p)), "bytes: " + bytes);
    }
}
