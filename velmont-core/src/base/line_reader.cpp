/*
 * Reads a regular file block by block into one buffer and passes each complete line to a callback
 * as a view into it. An unfinished tail moves to the front before the next read, and the buffer
 * grows when that tail leaves too little room. A view therefore holds only during its call.
 */
#include "base/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_io.hpp"
#include "base/utf8.hpp"

namespace velmont_core::line_reader {

namespace {

constexpr std::size_t chunk = 128 * 1024;

}  // namespace

CoreResult<void> for_each_line(const fs::path& p, const std::function<bool(std::string_view line)>& on_line) {
    // Non-blocking, so that opening a pipe never waits for a writer; the
    // type check below then refuses it.
    fd_io::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(CoreError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(CoreError::io_message("not a regular file"));

    // True to go on.
    auto hand_over = [&](std::string_view line) -> CoreResult<bool> {
        // Checked on whole lines, so a character split between two reads is complete by now.
        if (!utf8::is_valid(line)) return std::unexpected(CoreError::io_message("stream did not contain valid UTF-8"));
        return on_line(line);
    };
    // `buf[0, filled)` holds the bytes read and not yet handed over; the
    // part before `scanned` is known to hold no line feed.
    std::string buf(chunk, '\0');
    std::size_t filled = 0, scanned = 0;
    for (;;) {
        // Keeps at least 64 KiB free, so a read of 0 means end of file, not a full buffer; a 70
        // KiB tail doubles 128 KiB to 256 KiB.
        if (buf.size() - filled < chunk / 2) buf.resize(buf.size() * 2);
        ssize_t n = ::read(fd.get(), buf.data() + filled, buf.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        std::size_t start = 0;
        // Starting at `scanned` spares a long line's earlier bytes a second search after each
        // read.
        while (const void* nl = std::memchr(buf.data() + scanned, '\n', filled - scanned)) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
            auto go_on = hand_over(std::string_view(buf.data() + start, end - start));
            if (!go_on) return std::unexpected(std::move(go_on.error()));
            if (!*go_on) return {};
            start = scanned = end + 1;
        }
        scanned = filled;
        if (start > 0) {
            std::memmove(buf.data(), buf.data() + start, filled - start);
            filled -= start;
            scanned -= start;
        }
    }
    if (filled > 0) {
        // The callback's answer is ignored here, as no line follows.
        if (auto last = hand_over(std::string_view(buf.data(), filled)); !last) return std::unexpected(std::move(last.error()));
    }
    return {};
}

}  // namespace velmont_core::line_reader
