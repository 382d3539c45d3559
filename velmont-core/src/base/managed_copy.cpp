#include "base/managed_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/fd_io.hpp"
#include "base/file_io.hpp"
#include "base/paths.hpp"

namespace velmont_core::managed_copy {

std::string hash_bytes(std::string_view bytes) {
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(sizeof digest * 2);
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::optional<std::string> content_hash(const fs::path& p, bool is_folder) {
    auto bytes = file_io::read_bytes(is_folder ? p / "SKILL.md" : p);
    if (!bytes) return std::nullopt;
    return hash_bytes(*bytes);
}

std::optional<std::string> content_hash(const fs::path& p) {
    std::error_code ec;
    return content_hash(p, fs::is_directory(p, ec));
}

std::string format_iso8601(int64_t secs) { return format_utc_iso8601(secs < 0 ? 0 : secs); }

std::string format_utc_iso8601(int64_t secs) {
    // Floor division, so that a second before the epoch falls on 1969-12-31.
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil-from-days (proleptic Gregorian), days counted from 1970-01-01.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
    return buf;
}

std::string now_iso8601() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return format_iso8601(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

CoreResult<void> remove_existing(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(CoreError::io(ec));
    }
    if (st.type() == fs::file_type::not_found) return {};
    if (st.type() == fs::file_type::directory) {
        fs::remove_all(p, ec);
    } else {
        fs::remove(p, ec);
    }
    if (ec) return std::unexpected(CoreError::io(ec));
    return {};
}

namespace {

struct DirId {
    dev_t dev;
    ino_t ino;
};

using fd_io::read_all;
using fd_io::write_all;
using Fd = fd_io::UniqueFd;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

CoreResult<void> errno_error() { return std::unexpected(CoreError::io_errno(errno)); }

// A folder made where nothing stands is one call; anything else (missing
// parents, something already there) goes the long way.
CoreResult<void> make_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    return {};
}


// Bytes and permission bits of one regular file, read from `in`; with
// `kept`, the bytes pass through memory and stay there.
CoreResult<void> copy_file_from(int in, const struct stat& st, const fs::path& to, std::optional<std::string>* kept) {
    std::string bytes;
    if (kept && !read_all(in, bytes)) return errno_error();
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, S_IWUSR));
    if (out.get() < 0) return errno_error();
    if (kept) {
        if (!write_all(out.get(), bytes)) return errno_error();
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error();
        *kept = std::move(bytes);
        return {};
    }
    off_t size = st.st_size;
    off_t sent = 0;
    bool by_hand = false;
    while (sent < size) {
        ssize_t n = ::sendfile(out.get(), in, nullptr, static_cast<std::size_t>(size - sent));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS) {
                by_hand = true;
                break;
            }
            return errno_error();
        }
        if (n == 0) break;
        sent += n;
    }
    if (by_hand) {
        std::string rest;
        if (!read_all(in, rest) || !write_all(out.get(), rest)) return errno_error();
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error();
    return {};
}

class TreeCopier {
public:
    TreeCopier(const fs::path& link_root, std::optional<std::string>* skill_file, const CopyFilter* filter = nullptr)
        : link_root_(link_root), skill_file_(skill_file), filter_(filter) {}

    CoreResult<void> copy(const fs::path& source, const fs::path& dest) {
        if (path_.empty()) top_ = &source;
        std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
        if (!dir) return errno_error();
        const int dfd = ::dirfd(dir.get());
        struct stat st {};
        if (::fstat(dfd, &st) != 0) return errno_error();
        for (const auto& id : path_) {
            if (id.dev == st.st_dev && id.ino == st.st_ino) return std::unexpected(CoreError::io_errno(ELOOP));
        }
        if (auto r = make_folder(dest); !r) return r;
        path_.push_back(DirId{st.st_dev, st.st_ino});
        auto result = copy_entries(dir.get(), dfd, source, dest);
        path_.pop_back();
        return result;
    }

private:
    CoreResult<void> copy_entries(DIR* dir, int dfd, const fs::path& source, const fs::path& dest) {
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) {
                if (errno != 0) return errno_error();
                return {};
            }
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (filter_ && !filter_->leave_out_name.empty() && name == filter_->leave_out_name) continue;
            if (auto r = copy_entry(dfd, e->d_name, e->d_type, source / name, dest / name); !r) return r;
        }
    }

    CoreResult<void> copy_entry(int dfd, const char* name, unsigned char type, const fs::path& from, const fs::path& to) {
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_LNK) {
            std::error_code ec;
            fs::path resolved = fs::canonical(from, ec);
            if (ec && !reports_links()) return std::unexpected(CoreError::io(ec));
            // A link that leads out of the tree it belongs to is not copied.
            if (ec || !paths::is_within(root(), resolved)) {
                if (reports_links()) filter_->links_left_out->push_back(from.lexically_relative(*top_).generic_string());
                return {};
            }
            if (::fstatat(dfd, name, &st, 0) != 0) return errno_error();
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) return copy(from, to);
        // Only plain files are copied: opening anything else (a pipe, a
        // device) could wait forever or read what is not file content.
        if (type != DT_REG) return filter_ ? CoreResult<void>{} : std::unexpected(CoreError::io_errno(ENOTSUP));
        Fd in(::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (in.get() < 0) return errno_error();
        if (::fstat(in.get(), &st) != 0) return errno_error();
        if (!S_ISREG(st.st_mode)) return std::unexpected(CoreError::io_errno(ENOTSUP));
        const bool top_skill_file = skill_file_ && path_.size() == 1 && std::string_view(name) == "SKILL.md";
        return copy_file_from(in.get(), st, to, top_skill_file ? skill_file_ : nullptr);
    }

    // Resolved on disk only once a link inside the tree needs judging: most
    // trees hold none.
    const fs::path& root() {
        if (!root_) {
            std::error_code ec;
            fs::path resolved = fs::weakly_canonical(link_root_, ec);
            root_ = ec ? link_root_.lexically_normal() : std::move(resolved);
        }
        return *root_;
    }

    bool reports_links() const { return filter_ && filter_->links_left_out; }

    const fs::path& link_root_;
    std::optional<std::string>* skill_file_;
    const CopyFilter* filter_;
    const fs::path* top_ = nullptr;
    std::optional<fs::path> root_;
    std::vector<DirId> path_;
};

}  // namespace

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root) {
    return TreeCopier(link_root, nullptr).copy(source, dest);
}

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root,
                          std::optional<std::string>& skill_file) {
    skill_file.reset();
    return TreeCopier(link_root, &skill_file).copy(source, dest);
}

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root,
                          const CopyFilter& filter) {
    return TreeCopier(link_root, nullptr, &filter).copy(source, dest);
}

}  // namespace velmont_core::managed_copy
