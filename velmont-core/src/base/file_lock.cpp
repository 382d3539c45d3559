#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/paths.hpp"

namespace velmont_core::file_lock {

namespace {

std::string seconds_text(std::chrono::milliseconds bound) {
    const auto tenths = (bound.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + " s";
}

}  // namespace

CoreResult<Exclusive> Exclusive::take(const fs::path& path, std::chrono::milliseconds bound) {
    auto failed = [&](const std::string& why) {
        return std::unexpected(CoreError::io_message("cannot lock " + paths::display(path) + ": " + why));
    };
    auto system_error = [] { return CoreError::io_errno(errno).message(); };
    // No link is followed, and a pipe put there cannot hold the open.
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    fd_io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600));
    // A lock file left by another user (a round run as root on this home)
    // still takes a lock: flock asks only that the file opens.
    if (fd.get() < 0 && errno == EACCES) fd = fd_io::UniqueFd(::open(path.c_str(), O_RDONLY | flags));
    if (fd.get() < 0) return failed(system_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(system_error());
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return failed(system_error());
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return failed("another Velmont Deck process has held it for over " + seconds_text(bound) +
                          "; try again once it is done");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return Exclusive(std::move(fd));
}

}  // namespace velmont_core::file_lock
