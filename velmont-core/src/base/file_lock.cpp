#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.hpp"

namespace velmont_core::file_lock {

CoreResult<Exclusive> Exclusive::take(const fs::path& path) {
    auto failed = [&](const std::string& why) {
        return std::unexpected(CoreError::io_message("cannot lock " + paths::display(path) + ": " + why));
    };
    auto system_error = [] { return CoreError::io_errno(errno).message(); };
    // No link is followed, and a pipe put there cannot hold the open.
    fd_io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) return failed(system_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(system_error());
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return failed(system_error());
    return Exclusive(std::move(fd));
}

}  // namespace velmont_core::file_lock
