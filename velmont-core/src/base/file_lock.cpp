#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/paths.hpp"

namespace velmont_core::file_lock {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds bound) {
    const auto tenths = (bound.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + " s";
}

std::string system_error() { return CoreError::io_errno(errno).message(); }

// Waits for the exclusive lock on the open file until the deadline: none
// once it is taken, else why not.
std::optional<std::string> lock_by(int fd, Clock::time_point deadline, std::chrono::milliseconds bound) {
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return system_error();
        const auto now = Clock::now();
        if (now >= deadline)
            return "another Velmont Deck process has held it for over " + seconds_text(bound) +
                   "; try again once it is done";
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Whether any process holds or waits for a lock on a file with this inode
// number, as /proc/locks lists them ("1: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> 0 EOF"); none when that cannot be read. Its
// device is not compared: on a layered file system it names the layer, not
// the device stat gives, and a lock on another device's file of that number
// only makes this answer yes.
std::optional<bool> locked_by_anyone(ino_t inode) {
    std::ifstream locks("/proc/locks");
    if (!locks) return std::nullopt;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            unsigned major = 0, minor = 0;
            unsigned long long number = 0;
            int used = 0;
            if (std::sscanf(field.c_str(), "%x:%x:%llu%n", &major, &minor, &number, &used) == 3 &&
                static_cast<std::size_t>(used) == field.size() && number == inode)
                return true;
        }
    }
    if (locks.bad()) return std::nullopt;
    return false;
}

// A lock file this user cannot open at all is another user's, private to
// them: a round run as root on this home left it. Its bytes mean nothing,
// and the folder it is in is this user's own, so it is deleted, for the next
// open to make it afresh; but only while no process holds or waits for a
// lock on it (one of that user's still running keeps it, and the take
// fails), and under a lock on the folder, so that this user's processes
// look at it one at a time. Nothing is done to a file that opens by then,
// or is gone: the caller opens again.
std::optional<std::string> clear_unopenable(const fs::path& path, Clock::time_point deadline,
                                            std::chrono::milliseconds bound) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fd_io::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return system_error();
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) return errno == ENOENT ? std::nullopt : std::optional(system_error());
    const std::string owner = "Permission denied (the file is " + paths::user_name(file.st_uid) + "'s";
    if (st.st_uid != ::geteuid()) return owner + ", in a folder that is not this user's)";
    if (auto held = lock_by(dir.get(), deadline, bound)) return held;
    if (::lstat(path.c_str(), &file) != 0) return errno == ENOENT ? std::nullopt : std::optional(system_error());
    if (fd_io::UniqueFd opens(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)); opens.get() >= 0)
        return std::nullopt;
    const std::optional<bool> locked = locked_by_anyone(file.st_ino);
    if (!locked)
        return owner + ", and whether a process of theirs holds it cannot be told: delete it once none runs)";
    if (*locked) return owner + ", and a process holds it; try again once it is done)";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error();
    return std::nullopt;
}

}  // namespace

CoreResult<Exclusive> Exclusive::take(const fs::path& path, std::chrono::milliseconds bound) {
    auto failed = [&](const std::string& why) {
        return std::unexpected(CoreError::io_message("cannot lock " + paths::display(path) + ": " + why));
    };
    const auto deadline = Clock::now() + bound;
    // No link is followed, and a pipe put there cannot hold the open.
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // A file that cannot be opened is cleared at most once; a second such
    // one is another process's doing, and is not fought over.
    for (bool cleared = false;;) {
        fd_io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600));
        // A lock file left by another user that this one may read still
        // takes a lock: flock asks only that the file opens.
        if (fd.get() < 0 && errno == EACCES) fd = fd_io::UniqueFd(::open(path.c_str(), O_RDONLY | flags));
        if (fd.get() < 0 && errno == EACCES && !cleared) {
            if (auto kept = clear_unopenable(path, deadline, bound)) return failed(*kept);
            cleared = true;
            continue;
        }
        if (fd.get() < 0) return failed(system_error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed(system_error());
        if (!S_ISREG(st.st_mode)) return failed("not a regular file");
        if (auto held = lock_by(fd.get(), deadline, bound)) return failed(*held);
        return Exclusive(std::move(fd));
    }
}

}  // namespace velmont_core::file_lock
