/*
 * Reads folders straight from the kernel and identifies them by device and inode, so that loops
 * and left-out folders are recognised however their paths are spelled. A Listing owns one
 * descriptor from open to destruction; next() hands out entries from its batch buffer, and the
 * status helpers resolve names against that same descriptor, so they keep to the opened folder
 * even if its path is renamed meanwhile.
 */
#include "base/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "json/write.hpp"

namespace velmont_core::tree_walk {

std::optional<FolderId> folder_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

bool WalkPath::contains(const FolderId& id) const {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// The Step pops the last identity, not its own, so Steps must end in the reverse order of
// entering, and the WalkPath must stay in place while one lives.
std::optional<WalkPath::Step> WalkPath::enter(const FolderId& id) {
    if (contains(id)) return std::nullopt;
    ids_.push_back(id);
    return Step(this);
}

namespace {

// What one read of the kernel's entries holds at most.
constexpr std::size_t batch_size = 32 * 1024;

}  // namespace

CoreResult<Listing> Listing::open(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CoreError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(CoreError::io_errno(err));
    }
    return Listing(fd, st);
}

Listing::Listing(int fd, const struct stat& own)
    : fd_(fd), id_{own.st_dev, own.st_ino}, own_(own), batch_(new char[batch_size]) {}

Listing::Listing(Listing&& o) noexcept
    : fd_(o.fd_),
      id_(o.id_),
      own_(o.own_),
      batch_(std::move(o.batch_)),
      filled_(o.filled_),
      at_(o.at_),
      ended_(o.ended_) {
    o.fd_ = -1;
}

Listing::~Listing() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Entry> Listing::next() {
    for (;;) {
        // The batch is refilled only once its records are used up; ended_ keeps later calls from
        // reading again after the end or a failure.
        if (at_ >= filled_) {
            if (ended_) return std::nullopt;
            // A read that fails ends the listing, as the end of the entries does.
            ssize_t got = ::getdents64(fd_, batch_.get(), batch_size);
            if (got <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            filled_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
        const auto* e = reinterpret_cast<const struct dirent64*>(batch_.get() + at_);
        // Records vary in length, so d_reclen leads to the next one; it is added before the entry
        // is judged, so that skipping "." still moves on.
        at_ += e->d_reclen;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        Entry out;
        out.name = n;
        out.utf8_name = json::is_valid_utf8(out.name);
        // The type the listing gives is trusted except for links (which are
        // followed) and file systems that do not report one.
        if (e->d_type != DT_UNKNOWN) out.is_link = e->d_type == DT_LNK;
        switch (e->d_type) {
            case DT_DIR: out.type = EntryType::Folder; return out;
            case DT_REG: out.type = EntryType::File; return out;
            case DT_LNK:
            case DT_UNKNOWN: break;
            default: out.type = EntryType::Other; return out;
        }
        struct stat st {};
        // Flags of 0 follow links: a link to a folder becomes Folder, while a dangling one fails
        // here and keeps the default Other.
        if (::fstatat(fd_, n, &st, 0) == 0) {
            if (S_ISDIR(st.st_mode)) out.type = EntryType::Folder;
            else if (S_ISREG(st.st_mode)) out.type = EntryType::File;
        }
        return out;
    }
}

bool Listing::has_file(const char* relative) const {
    struct stat st {};
    return ::fstatat(fd_, relative, &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool Listing::status_of(const char* relative, struct stat& out) const { return ::fstatat(fd_, relative, &out, 0) == 0; }

bool Listing::is_link(const Entry& entry) const {
    if (entry.is_link) return *entry.is_link;
    struct stat st {};
    return ::fstatat(fd_, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Paths that are no folder now are dropped, so one created later under such a path is not left
// out.
Limits Limits::leaving_out(const std::vector<fs::path>& everywhere, const std::vector<fs::path>& behind_links,
                           const std::atomic<bool>* abandon) {
    Limits limits;
    limits.abandon = abandon;
    for (const fs::path& p : everywhere)
        if (auto id = folder_id(p)) limits.left_out.push_back(*id);
    for (const fs::path& p : behind_links)
        if (auto id = folder_id(p)) limits.left_out_behind_links.push_back(*id);
    return limits;
}

bool Limits::leaves_out(const Listing& listing, const Entry& entry, bool behind_link) const {
    // Spares walks without left-out folders a stat for each entry.
    if (left_out.empty() && left_out_behind_links.empty()) return false;
    struct stat st {};
    if (!listing.status_of(entry.name.c_str(), st)) return false;
    const FolderId id{st.st_dev, st.st_ino};
    auto among = [&id](const std::vector<FolderId>& ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    if (among(left_out)) return true;
    // A folder in this second list stays in when met in the tree itself; behind_link covers
    // folders below a link, which need not be links themselves.
    return among(left_out_behind_links) && (behind_link || listing.is_link(entry));
}

bool Limits::leaves_out_root(const fs::path& root) const {
    if (left_out.empty()) return false;
    auto id = folder_id(root);
    return id && std::find(left_out.begin(), left_out.end(), *id) != left_out.end();
}

// The key is the path's exact text, so "a/b" and "a//b" are separate; keeping a path again
// replaces its entries.
void Listings::keep(const fs::path& dir, std::vector<Entry> entries) {
    by_path_.insert_or_assign(dir.native(), std::move(entries));
}

const std::vector<Entry>* Listings::find(const fs::path& dir) const {
    auto it = by_path_.find(dir.native());
    return it == by_path_.end() ? nullptr : &it->second;
}

}  // namespace velmont_core::tree_walk
