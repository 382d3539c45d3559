#include "base/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// Whether another process finds the lock on `path` taken.
bool held_elsewhere(const fs::path& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(FileLock, HeldAcrossProcessesUntilItGoes) {
    const fs::path path = home() / "state" / "x.lock";
    fs::create_directories(path.parent_path());
    {
        auto lock = file_lock::Exclusive::take(path);
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_TRUE(held_elsewhere(path));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_FALSE(held_elsewhere(path));
    EXPECT_TRUE(file_lock::Exclusive::take(path));  // an existing file is taken as it is
}

TEST(FileLock, RefusesWhatIsNoFileOfItsOwn) {
    const fs::path path = home() / "state" / "x.lock";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"a folder", [&] { fs::create_directories(path); }, "Is a directory"},
        {"a pipe", [&] { ::mkfifo(path.c_str(), 0600); }, "not a regular file"},
        {"a link",
         [&] {
             write_file(home() / "elsewhere", "");
             fs::create_symlink(home() / "elsewhere", path);
         },
         "Too many levels of symbolic links"},
        {"a missing folder", [] {}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / "state");
        if (std::string(c.name) != "a missing folder") fs::create_directories(path.parent_path());
        c.make();
        auto lock = file_lock::Exclusive::take(path);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message().rfind("cannot lock " + path.string() + ": ", 0), 0u) << lock.error().message();
        EXPECT_NE(lock.error().message().find(c.says), std::string::npos) << lock.error().message();
    }
}

TEST(FileLock, ALockHeldElsewhereFailsOnceItsBoundPasses) {
    const fs::path path = home() / "x.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto lock = file_lock::Exclusive::take(path, std::chrono::milliseconds(200));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().message().find("another Velmont Deck process has held it for over 0.2 s"), std::string::npos)
        << lock.error().message();
    // The holder gone, the kill let its lock go.
    EXPECT_TRUE(file_lock::Exclusive::take(path, std::chrono::milliseconds(200)));
}

TEST(FileLock, AFileThisUserMayOnlyReadStillLocks) {
    const fs::path path = home() / "x.lock";
    write_file(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
    // Root may write anything: the user is played by a child of another id.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
        if (::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0) ::_exit(3);
        ::_exit(file_lock::Exclusive::take(path, std::chrono::milliseconds(200)) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A lock file this user cannot open at all, left by another user (a round
// run as root on this home, 0600): in a folder of this user's, it is made
// afresh while no process holds a lock on it; one still held, or in a
// folder that is not this user's, fails saying whose the file is.
TEST(FileLock, AFileThisUserCannotOpenIsMadeAfreshOnlyWhenNoOneHoldsIt) {
    const bool root = ::geteuid() == 0;
    const fs::path folder = home() / "state", path = folder / "x.lock";
    const struct {
        const char* name;
        bool held, folder_theirs;
        const char* says;  // none: locked
    } cases[] = {
        {"held by no one", false, false, nullptr},
        {"held by a process of theirs", true, false, "and a process holds it; try again once it is done"},
        {"in a folder that is not this user's", false, true, "in a folder that is not this user's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && c.folder_theirs) continue;  // needs a folder of another user's
        fs::remove_all(folder);
        fs::create_directories(folder);
        write_file(path, "");
        // The parent plays the other user: it opens the file before taking
        // the mode away, and holds the lock from there.
        fd_io::UniqueFd theirs(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(theirs.get(), 0);
        if (c.held) {
            ASSERT_EQ(::flock(theirs.get(), LOCK_EX), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), root ? 0600 : 0), 0);
        ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
        if (root && !c.folder_theirs) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            if (root && ::setuid(65534) != 0) ::_exit(2);
            auto lock = file_lock::Exclusive::take(path, std::chrono::milliseconds(200));
            if (!c.says) {
                struct stat st {};
                ::_exit(lock && ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() ? 0 : 3);
            }
            const std::string want = "cannot lock " + path.string() + ": Permission denied (the file is " +
                                     (root ? std::string("root") : "") + "'s, ";
            if (lock || lock.error().message().rfind(root ? want : "cannot lock", 0) != 0) ::_exit(4);
            ::_exit(lock.error().message().find(c.says) != std::string::npos ? 0 : 5);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        if (c.held) {
            EXPECT_TRUE(fs::exists(path));
        }
    }
}
