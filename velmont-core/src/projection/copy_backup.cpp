#include "projection/copy_backup.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"

namespace velmont_core::copy_backup {

namespace {

// A folder no one else made: created here, exclusively, and private.
CoreResult<fs::path> fresh_folder(const fs::path& parent, const std::string& base) {
    constexpr int max_tries = 1000;
    for (int n = 1; n <= max_tries; ++n) {
        fs::path candidate = parent / (n == 1 ? base : base + "-" + std::to_string(n));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            if (::chmod(candidate.c_str(), 0700) != 0) return std::unexpected(CoreError::io_errno(errno));
            return candidate;
        }
        if (errno != EEXIST) return std::unexpected(CoreError::io_errno(errno));
    }
    return std::unexpected(
        CoreError::io_message("no free backup folder for " + base + " in " + paths::display(parent)));
}

// Whether a folder holds a link anywhere inside (the program's copies hold
// none, so the user put it there), or cannot be read through to tell.
bool holds_link(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_symlink(ec)) return true;
    return bool(ec);
}

// The copy that a move across file systems takes.
CoreResult<void> copy_over(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return managed_copy::copy_dir(from, to, from);
    auto bytes = file_io::read_bytes(from);
    if (!bytes) return std::unexpected(bytes.error());
    file_io::WriteOptions opts;
    opts.new_file_mode = st.st_mode & 0777;
    opts.create_parents = false;
    // The folder is new and this copy's own: nothing there to write through.
    opts.through_links = false;
    if (auto w = file_io::write_atomic(to, *bytes, opts); !w) return std::unexpected(w.error());
    // The umask must not narrow what the copy was.
    if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return std::unexpected(CoreError::io_errno(errno));
    return {};
}

}  // namespace

CoreResult<fs::path> move_aside(ToolId tool, const fs::path& target) {
    const fs::path backups = paths::state_dir() / "backups";
    const fs::path tool_dir = backups / wire_name(tool);
    for (const fs::path& dir : {paths::state_dir(), backups, tool_dir})
        if (auto made = paths::ensure_private_dir(dir); !made)
            return std::unexpected(CoreError::io_message("cannot make the private folder " + paths::display(dir) + ": " +
                                                         made.error().message()));
    auto folder = fresh_folder(tool_dir, target.filename().string() + "-" + managed_copy::now_iso8601_basic());
    if (!folder) return folder;
    const fs::path kept = *folder / target.filename();
    if (::rename(target.c_str(), kept.c_str()) == 0) return folder;
    const int moved = errno;
    if (moved != EXDEV) {
        (void)::rmdir(folder->c_str());
        return std::unexpected(CoreError::io_errno(moved));
    }
    if (holds_link(target)) {
        (void)::rmdir(folder->c_str());
        return std::unexpected(CoreError::io_message(
            paths::display(target) + " holds links, which a copy to another file system would leave out"));
    }
    if (auto copied = copy_over(target, kept); !copied) {
        (void)managed_copy::remove_existing(*folder);
        return std::unexpected(copied.error());
    }
    if (auto removed = managed_copy::remove_existing(target); !removed)
        return std::unexpected(
            CoreError::io_message(removed.error().message() + "; a copy of it is kept in " + paths::display(*folder)));
    return folder;
}

}  // namespace velmont_core::copy_backup
