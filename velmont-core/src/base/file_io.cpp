/*
 * Reads whole regular files and replaces files so that the target name normally switches from old
 * to new content in one step. A write first settles which name it really changes, then fills a
 * randomly named temporary in the same folder, sets its mode, syncs it and renames it over the
 * target. Where the folder refuses a temporary, the caller may allow writing the file directly.
 * State files take the same path with private modes for the file and its state folders.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"

namespace velmont_core::file_io {

namespace {

using fd_io::write_all;
using Fd = fd_io::UniqueFd;

CoreError not_regular() { return CoreError::io_message("not a regular file"); }

// Opens without waiting on a pipe or device and makes sure a regular file
// is what was opened. `flags` add to O_CLOEXEC | O_NOCTTY | O_NONBLOCK.
CoreResult<Fd> open_regular(const fs::path& p, int flags, mode_t mode, struct stat& st) {
    Fd fd(::open(p.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (fd.get() < 0) return std::unexpected(CoreError::io_errno(errno));
    // The test is made on the open descriptor, not on the name, so what was checked is what gets
    // read or written even if the name changes meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(CoreError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
    return fd;
}

// Rewrites the file itself, so a failure midway leaves it cut short; write_atomic turns to this
// only as a fallback. `mode` counts only when the call creates the file.
CoreResult<void> write_in_place(const fs::path& target, std::string_view bytes, mode_t mode) {
    struct stat st {};
    auto fd = open_regular(target, O_WRONLY | O_CREAT | O_NOFOLLOW, mode, st);
    if (!fd) return std::unexpected(fd.error());
    // Emptied only now, not by O_TRUNC at the opening, so that nothing is cut before the file has
    // passed the checks.
    if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (!write_all(fd->get(), bytes) || ::fsync(fd->get()) != 0) return std::unexpected(CoreError::io_errno(errno));
    // Closed by hand because a write error may surface only here, and the destructor would drop
    // it.
    if (::close(fd->release()) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

// The mode a file ends with when it is not simply the one asked at its
// creation: the state files' 0600 (the umask may have taken from it), a
// replaced file's own mode, and a script's owner-executable bit. None when
// the creation mode stands.
CoreResult<std::optional<mode_t>> final_mode(int fd, const WriteOptions& opts, const struct stat* replaced) {
    if (opts.private_state) return std::optional<mode_t>(0600);
    mode_t mode = 0;
    if (replaced) {
        mode = replaced->st_mode & 07777;
    } else if (opts.owner_executable) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(CoreError::io_errno(errno));
        if (st.st_mode & S_IXUSR) return std::nullopt;
        mode = st.st_mode & 07777;
    } else {
        return std::nullopt;
    }
    // Only the owner's bit is added: a 0644 file ends as 0744.
    if (opts.owner_executable) mode |= S_IXUSR;
    return std::optional<mode_t>(mode);
}

}  // namespace

// Follows the links one by one and returns the last name, which need not exist yet. Forty links
// are followed; one more counts as a loop.
CoreResult<fs::path> written_file(const fs::path& target) {
    constexpr int max_links = 40;  // the system's own limit on a path
    fs::path at = target;
    for (int followed = 0; followed <= max_links; ++followed) {
        std::optional<fs::path> text = path_compare::link_text(at);
        if (!text) {
            struct stat st {};
            if (::lstat(at.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                return std::unexpected(CoreError::io_message(paths::display(at) + " is not a regular file"));
            // A name that is no link is returned without a look at its folder. Only a link's
            // destination has the folder checked, so that the message can name both ends.
            if (followed == 0) return at;
            fs::path folder = at.parent_path();
            if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
                return std::unexpected(CoreError::io_message(paths::display(target) + " is a link to " +
                                                             paths::display(at) + ", whose folder does not exist"));
            return at;
        }
        // A relative link counts from the folder that holds it: /a/x pointing to ../b/y becomes
        // /a/../b/y.
        at = text->is_absolute() ? *text : at.parent_path() / *text;
    }
    return std::unexpected(CoreError::io_message(paths::display(target) + " is a loop of links"));
}

CoreResult<std::string> read_bytes(const fs::path& p) {
    struct stat st {};
    auto fd = open_regular(p, O_RDONLY, 0, st);
    if (!fd) return std::unexpected(fd.error());
    std::string out;
    // The size is only a hint. Files under /proc report 0, yet are read whole: one byte is asked
    // for, and if it comes, reading continues to the end.
    if (!fd_io::read_all(fd->get(), out, static_cast<std::size_t>(st.st_size)))
        return std::unexpected(CoreError::io_errno(errno));
    return out;
}

CoreResult<std::string> read_text(const fs::path& p) { return as_text(read_bytes(p)); }

CoreResult<std::string> as_text(CoreResult<std::string> bytes) {
    if (!bytes) return bytes;
    if (!json::is_valid_utf8(*bytes)) return std::unexpected(CoreError::io_message("stream did not contain valid UTF-8"));
    return bytes;
}

// The temporary sits beside the target because a rename cannot cross file systems. For
// /a/conf.json it is /a/.conf.json.vd-, 16 hex digits and .tmp.
fs::path temp_sibling(const fs::path& target) {
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    static const char hex[] = "0123456789abcdef";
    // A name near the system's limit still leaves room for the marks around it.
    constexpr std::size_t kept_name_bytes = 200;
    std::string name = ".";
    // The name takes at most 1 + 200 + 4 + 16 + 4 = 225 bytes, below the common limit of 255.
    name += std::string_view(target.filename().native()).substr(0, kept_name_bytes);
    name += ".vd-";
    for (unsigned char b : random) {
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    name += ".tmp";
    return target.parent_path() / name;
}

// `make` must create the name exclusively and return 0 or an errno value. EEXIST brings another
// name, up to 16 in all; a different error ends the search at once and is the one reported.
CoreResult<fs::path> make_temp_sibling(const fs::path& target, const std::function<int(const fs::path& name)>& make) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        fs::path name = temp_sibling(target);
        err = make(name);
        if (err == 0) return name;
    }
    return std::unexpected(CoreError::io_errno(err));
}

CoreResult<WriteOutcome> write_atomic(const fs::path& named, std::string_view bytes, const WriteOptions& opts) {
    fs::path parent = named.parent_path();
    if (opts.create_parents && !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
    }
    if (opts.private_state && !parent.empty()) {
        // Folders of the program's own state are private; other folders
        // (the home folder for the suites file) are left as they are.
        fs::path state = paths::state_dir();
        // Climbs from the file's folder up to the state folder itself: with state folder /s and
        // file /s/a/f, both /s/a and /s are set.
        for (fs::path d = parent; path_compare::is_at_or_under(state, d); d = d.parent_path()) {
            ::chmod(d.c_str(), 0700);
            // The root is its own parent, so without this the climb would never end there.
            if (d == d.parent_path()) break;
        }
    }
    // The temporary must go beside the final file, so links are resolved first. Without
    // `through_links`, the rename replaces a link itself, not what it points to.
    auto resolved = opts.through_links ? written_file(named) : CoreResult<fs::path>(named);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path& target = *resolved;
    const fs::path folder = target.parent_path();

    struct stat old {};
    const bool replacing = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const bool keeps_mode = replacing && !opts.mode_as_new;
    // With `mode_as_new`, the same bytes are left alone only once the fresh
    // temporary shows that the mode is the same too.
    bool same_bytes = false;
    if (opts.skip_if_unchanged && replacing) {
        auto current = read_bytes(target);
        same_bytes = current && *current == bytes;
        if (same_bytes && !opts.mode_as_new) {
            // The bytes are right, but the mode may have been widened since.
            if (opts.private_state) ::chmod(target.c_str(), 0600);
            return WriteOutcome::Unchanged;
        }
    }
    // When an existing file's mode is to be kept, the temporary starts at 0600, so the new content
    // is not readable by others before final_mode has picked the mode.
    const mode_t asked = opts.private_state || keeps_mode ? 0600 : opts.new_file_mode;

    // A name that exists already is someone else's: never opened, never
    // removed; another random name is tried.
    int fd_raw = -1;
    auto made = make_temp_sibling(target, [&](const fs::path& name) {
        fd_raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, asked);
        return fd_raw < 0 ? errno : 0;
    });
    if (!made) {
        int err = made.error().os_error();
        // These errors can mean that the folder takes no new file while the existing one may still
        // be writable.
        if (opts.direct_write_fallback && (err == EACCES || err == EPERM || err == EROFS)) {
            auto direct = write_in_place(target, bytes, opts.private_state ? 0600 : opts.new_file_mode);
            if (!direct) return std::unexpected(direct.error());
            return WriteOutcome::Written;
        }
        return std::unexpected(CoreError::io_errno(err));
    }
    Fd fd(fd_raw);
    // From here on the temporary is this call's own.
    const fs::path temp = std::move(*made);
    // The error number comes in as an argument, so it is read before close and unlink can
    // overwrite errno.
    auto fail = [&](int err) -> CoreResult<WriteOutcome> {
        if (fd.get() >= 0) ::close(fd.release());
        ::unlink(temp.c_str());
        return std::unexpected(CoreError::io_errno(err));
    };
    if (same_bytes) {
        struct stat fresh {};
        if (::fstat(fd.get(), &fresh) != 0) return fail(errno);
        // The fresh mode already has the umask taken off: 0666 asked under umask 022 gives 0644,
        // so an old file at 0600 is rewritten despite equal bytes.
        if ((fresh.st_mode & 07777) == (old.st_mode & 07777)) {
            ::close(fd.release());
            ::unlink(temp.c_str());
            return WriteOutcome::Unchanged;
        }
    }
    if (!write_all(fd.get(), bytes)) return fail(errno);
    auto mode = final_mode(fd.get(), opts, keeps_mode ? &old : nullptr);
    if (!mode) {
        ::close(fd.release());
        ::unlink(temp.c_str());
        return std::unexpected(mode.error());
    }
    // Done before the rename, so the target name never shows the temporary's mode; unlike open,
    // fchmod ignores the umask.
    if (*mode && ::fchmod(fd.get(), **mode) != 0) return fail(errno);
    // Synced before the rename; otherwise a crash could leave the target name on a file whose
    // bytes never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // release() has already cleared the owner, so a failure here does not make `fail` close the
    // number a second time.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    if (!folder.empty()) {
        // Syncing the folder makes the rename itself last through a crash. The new file is already
        // in place, so a failure here is not reported.
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
    }
    return WriteOutcome::Written;
}

// Worked out once and kept, so a later change of the umask is not seen.
mode_t process_umask() {
    static const mode_t mask = [] {
        // The system tells it without changing it; asking umask(2) sets one.
        if (auto status = read_bytes("/proc/self/status")) {
            const std::size_t at = status->find("\nUmask:");
            // The 7 skips the newline and "Umask:"; strtoul passes over the blank and reads octal,
            // so 0022 gives 022.
            if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
        }
        const mode_t was = ::umask(022);
        ::umask(was);
        return was;
    }();
    return mask;
}

CoreResult<WriteOutcome> write_state_file(const fs::path& target, std::string_view bytes) {
    WriteOptions opts;
    opts.private_state = true;
    return write_atomic(target, bytes, opts);
}

}  // namespace velmont_core::file_io
