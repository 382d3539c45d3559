/*
 * Moves a managed copy, or parts of it, into a new private backup folder. move_aside makes the
 * folders and hands each part to move_one, which renames it and, only when the two places lie on
 * different file systems, has copy_over duplicate it before the original is removed. Finished
 * moves are listed, and when a later part fails they are undone from the last to the first.
 */
#include "projection/copy_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
        // mkdir both tests and claims the name, so two processes cannot end up with the same
        // folder; a taken name leads to "-2", then "-3", up to "-1000".
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            // The umask may have taken bits from the mode given to mkdir; this sets it exactly.
            if (::chmod(candidate.c_str(), 0700) != 0) return std::unexpected(CoreError::io_errno(errno));
            return candidate;
        }
        if (errno != EEXIST) return std::unexpected(CoreError::io_errno(errno));
    }
    return std::unexpected(
        CoreError::io_message("no free backup folder for " + base + " in " + paths::display(parent)));
}

// `from` is the item that failed, perhaps deep inside; `copy` is passed down unchanged, so the
// advice names the whole managed copy.
CoreError cannot_keep(const fs::path& from, const std::string& why, const fs::path& copy) {
    return CoreError::io_message(paths::tildify(from) + " " + why + "; move it out of " + paths::tildify(copy) +
                                 " yourself and try again");
}

// The copy that a move across file systems takes: what the user put there,
// as it is, links as links.
CoreResult<void> copy_over(const fs::path& from, const fs::path& to, const fs::path& copy) {
    struct stat st {};
    // lstat, not stat: a link must be seen as a link, not as what it leads to.
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path text = fs::read_symlink(from, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        if (::symlink(text.c_str(), to.c_str()) != 0)
            return std::unexpected(cannot_keep(from, "(a link to " + paths::display(text) +
                                                         ") cannot be kept aside as a link in " +
                                                         paths::tildify(to.parent_path()) + ": " +
                                                         CoreError::io_errno(errno).message(),
                                               copy));
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        // Owner-only and writable while it is filled; the folder's own mode, perhaps read-only,
        // comes after its contents.
        if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(CoreError::io_errno(errno));
        std::error_code ec;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            if (auto r = copy_over(it->path(), to / it->path().filename(), copy); !r) return r;
        // The loop also ends on a listing error. Without this check a partly copied folder would
        // count as complete, and move_one would then remove the original.
        if (ec) return std::unexpected(CoreError::io(ec));
        if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(CoreError::io_errno(errno));
        return {};
    }
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            cannot_keep(from, "is neither a file, a folder nor a link, so it cannot be kept aside on another file system",
                        copy));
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

// Moves one part to `to`, whose folder is there.
CoreResult<void> move_one(const fs::path& from, const fs::path& to, const fs::path& copy) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // Only a crossing of file systems is worth a copy; any other failure of the rename is reported
    // as it is.
    if (errno != EXDEV) return std::unexpected(CoreError::io_errno(errno));
    // The original is not touched until the copy is complete, so a failed copy only has its own
    // remains at `to` to clear.
    if (auto copied = copy_over(from, to, copy); !copied) {
        (void)managed_copy::remove_existing(to);
        return copied;
    }
    return managed_copy::remove_existing(from);
}

}  // namespace

// Parts must not lie within one another: with "docs" and "docs/a.md", whichever goes second fails
// and the first is moved back.
CoreResult<fs::path> move_aside(ToolId tool, const fs::path& target, const std::vector<fs::path>& parts) {
    const fs::path backups = paths::state_dir() / "backups";
    const fs::path tool_dir = backups / wire_name(tool);
    for (const fs::path& dir : {paths::state_dir(), backups, tool_dir})
        if (auto made = paths::ensure_private_dir(dir); !made)
            return std::unexpected(CoreError::io_message("cannot make the private folder " + paths::display(dir) + ": " +
                                                         made.error().message()));
    auto folder = fresh_folder(tool_dir, target.filename().string() + "-" + managed_copy::now_iso8601_basic());
    if (!folder) return folder;
    const fs::path kept = *folder / target.filename();
    // Each part moved so far, from where to where.
    std::vector<std::pair<fs::path, fs::path>> moved;
    for (const fs::path& part : parts) {
        // The empty part is handled apart because joining an empty path would add a trailing
        // slash. For a copy named review, "docs/a.md" goes to review/docs/a.md in the new folder,
        // and the empty part to review itself.
        const fs::path from = part.empty() ? target : target / part;
        const fs::path to = part.empty() ? kept : kept / part;
        std::error_code ec;
        if (!part.empty()) fs::create_directories(to.parent_path(), ec);
        CoreResult<void> r = ec ? std::unexpected(CoreError::io(ec)) : move_one(from, to, target);
        if (r) {
            moved.emplace_back(from, to);
            continue;
        }
        // The copy is left as it was: what was moved goes back first.
        while (!moved.empty() && move_one(moved.back().second, moved.back().first, target)) moved.pop_back();
        // If a part could not go back, the backup folder has to stay, since it holds what is no
        // longer in the copy.
        if (moved.empty()) {
            (void)managed_copy::remove_existing(*folder);
            return std::unexpected(r.error());
        }
        return std::unexpected(CoreError::io_message(r.error().message() + "; what was kept aside before is in " +
                                                     paths::display(*folder)));
    }
    // The caller gets the stamped folder, not the copy's name inside it.
    return folder;
}

}  // namespace velmont_core::copy_backup
