#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fd_io.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"

namespace velmont_core::file_io {

namespace {

using fd_io::write_all;
using Fd = fd_io::UniqueFd;

CoreResult<void> write_in_place(const fs::path& target, std::string_view bytes, mode_t mode) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (::close(fd.release()) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

}  // namespace

CoreResult<std::string> read_bytes(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    // Most files the program reads are small: the first read usually takes
    // all of it, and only a larger file is asked for its size. A folder
    // fails the first read with EISDIR.
    char buf[65536];
    std::string out;
    bool sized = false;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(errno));
        }
        if (n == 0) break;
        if (!sized && static_cast<std::size_t>(n) == sizeof buf) {
            sized = true;
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

CoreResult<std::string> read_text(const fs::path& p) {
    auto bytes = read_bytes(p);
    if (!bytes) return bytes;
    if (!json::is_valid_utf8(*bytes)) return std::unexpected(CoreError::io_message("stream did not contain valid UTF-8"));
    return bytes;
}

CoreResult<WriteOutcome> write_atomic(const fs::path& target, std::string_view bytes, const WriteOptions& opts) {
    fs::path parent = target.parent_path();
    if (opts.create_parents && !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
    }
    if (opts.private_state && !parent.empty()) {
        // Folders of the program's own state are private; other folders
        // (the home folder for the suites file) are left as they are.
        fs::path state = paths::state_dir();
        if (paths::is_within(state, parent)) {
            for (fs::path d = parent; paths::is_within(state, d); d = d.parent_path()) {
                ::chmod(d.c_str(), 0700);
                if (d == d.parent_path()) break;
            }
        }
    }

    struct stat old {};
    bool replacing = ::lstat(target.c_str(), &old) == 0;
    if (opts.skip_if_unchanged && replacing && S_ISREG(old.st_mode)) {
        auto current = read_bytes(target);
        if (current && *current == bytes) {
            if (opts.private_state) ::chmod(target.c_str(), 0600);
            return WriteOutcome::Unchanged;
        }
    }
    mode_t mode = opts.private_state ? 0600 : (replacing && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : opts.new_file_mode);

    fs::path temp = opts.temp;
    if (temp.empty()) {
        temp = target;
        temp += ".tmp";
    }
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        int err = errno;
        if (opts.direct_write_fallback && (err == EACCES || err == EPERM || err == EROFS)) {
            auto direct = write_in_place(target, bytes, mode);
            if (!direct) return std::unexpected(direct.error());
            return WriteOutcome::Written;
        }
        return std::unexpected(CoreError::io_errno(err));
    }
    auto fail = [&](int err) -> CoreResult<WriteOutcome> {
        ::close(fd.release());
        ::unlink(temp.c_str());
        return std::unexpected(CoreError::io_errno(err));
    };
    if (!write_all(fd.get(), bytes)) return fail(errno);
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(CoreError::io_errno(err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(CoreError::io_errno(err));
    }
    if (!parent.empty()) {
        Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
    }
    return WriteOutcome::Written;
}

CoreResult<WriteOutcome> write_state_file(const fs::path& target, std::string_view bytes, const fs::path& temp) {
    WriteOptions opts;
    opts.temp = temp;
    opts.private_state = true;
    return write_atomic(target, bytes, opts);
}

}  // namespace velmont_core::file_io
