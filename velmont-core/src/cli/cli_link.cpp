/*
 * Keeps a symbolic link pointing at a given executable and words the result for a log. The ensure
 * function looks at what the path holds now, then creates the link, leaves it, replaces it or
 * reports a conflict; report turns that outcome, or the error, into one line. Nothing is
 * remembered between calls, so the file system is read afresh each time.
 */
#include "cli/cli_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/debug_quote.hpp"
#include "base/file_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"

namespace velmont_core::cli_link {

fs::path default_link_path() { return paths::home_dir() / ".velmont-deck" / "bin" / "vdeck"; }

CoreResult<LinkOutcome> ensure(const fs::path& target, const fs::path& link) {
    using Kind = LinkOutcome::Kind;
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as present and
    // goes on to the comparison below.
    if (::lstat(link.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(CoreError::io_errno(errno));
        if (link.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(link.parent_path(), ec);
            if (ec) return std::unexpected(CoreError::io(ec));
        }
        // symlink never overwrites: if something has appeared at the path since the lstat, this
        // fails with EEXIST and the error is returned.
        if (::symlink(target.c_str(), link.c_str()) != 0) return std::unexpected(CoreError::io_errno(errno));
        return LinkOutcome{Kind::Created, {}};
    }
    if (!S_ISLNK(st.st_mode)) return LinkOutcome{Kind::Conflict, {}};

    std::error_code ec;
    const fs::path stored = fs::read_symlink(link, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    // The link's stored text is compared, not the file it resolves to.
    if (path_compare::same_path(stored, target)) return LinkOutcome{Kind::Unchanged, {}};

    // A fresh name that nothing else holds: the link is made there
    // exclusively, and only a link this call made is ever removed.
    auto made = file_io::make_temp_sibling(link, [&target](const fs::path& name) {
        return ::symlink(target.c_str(), name.c_str()) == 0 ? 0 : errno;
    });
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path& temp = *made;
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        // The unlink below may change errno, so the rename's error is saved first.
        const int err = errno;
        (void)::unlink(temp.c_str());
        return std::unexpected(CoreError::io_errno(err));
    }
    return LinkOutcome{Kind::Retargeted, stored};
}

std::optional<std::string> report(const CoreResult<LinkOutcome>& outcome) {
    if (!outcome) return "vdeck link: " + outcome.error().message();
    switch (outcome->kind) {
        case LinkOutcome::Kind::Created: return "vdeck link: Created";
        case LinkOutcome::Kind::Retargeted:
            return "vdeck link: Retargeted { previous: " + debug_quote::quoted(outcome->previous.native()) + " }";
        case LinkOutcome::Kind::Unchanged: return std::nullopt;
        case LinkOutcome::Kind::Conflict: return "vdeck link: a real file blocks ~/.velmont-deck/bin/vdeck; left alone";
    }
    return std::nullopt;
}

}  // namespace velmont_core::cli_link
