/*
 * Closes descriptors with their owner and moves whole contents through them, hiding interrupted
 * and partial calls from the caller.
 */
#include "base/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmont_core::fd_io {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its dead number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write only the rest is sent again: 4 of 10 bytes written leaves 6.
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

bool read_all(int fd, std::string& out, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + size + 1);
    ssize_t n;
    do {
        n = ::read(fd, out.data() + start, size + 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        out.resize(start);
        return false;
    }
    // A file that grew or shrank gives another count than its size; what came is kept, and reading
    // goes on from there.
    out.resize(start + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) == size) return true;
    return read_all(fd, out);
}

bool read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace velmont_core::fd_io
