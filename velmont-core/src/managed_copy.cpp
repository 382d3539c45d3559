/*
 * Supplies the file work beneath managed copies: content hashes, UTC time text, removal of what
 * stands at a path, and a recursive folder copy. The copy is done by two methods that call each
 * other, one for a folder and one for an entry in it, sharing the chain of folders now open. It
 * adds to a destination that already exists, so a caller who wants no leftovers clears it first
 * with remove_existing().
 */
#include "managed_copy.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "file_io.hpp"
#include "paths.hpp"

namespace velmont_core::managed_copy {

std::string hash_bytes(std::string_view bytes) {
    // A static local is initialised once even when several threads arrive together, so
    // sodium_init() runs before the first digest and not again.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(sizeof digest * 2);
    for (unsigned char b : digest) {
        // The high half of the byte goes first: 0xAF gives "af", and 32 bytes give 64 characters.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// A folder is represented by its SKILL.md alone, so a change to another file in it leaves the hash
// as it was. A file that cannot be read gives no hash.
std::optional<std::string> content_hash(const fs::path& p) {
    std::error_code ec;
    fs::path file = fs::is_directory(p, ec) ? p / "SKILL.md" : p;
    auto bytes = file_io::read_bytes(file);
    if (!bytes) return std::nullopt;
    return hash_bytes(*bytes);
}

std::string format_iso8601(int64_t secs) {
    if (secs < 0) secs = 0;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // Civil-from-days (proleptic Gregorian), days counted from 1970-01-01.
    int64_t z = days + 719468;
    // Years are counted from 1 March here, which puts a leap day at the end of its year. For day
    // 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306; that makes mp 10, so d is 1, m is 1
    // and y is 1969.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year that began before them, so day 0 moves from
    // 1969 to 1970.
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
    // The path itself is looked at, not what a link points to. A link to a folder therefore takes
    // the fs::remove branch, and the folder behind it stays.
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

class TreeCopier {
public:
    explicit TreeCopier(fs::path root) : root_(std::move(root)) {}

    CoreResult<void> copy(const fs::path& source, const fs::path& dest) {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return std::unexpected(CoreError::io_errno(errno));
        // Just the folders now being copied are compared, not those already finished. Two links to
        // one folder are both copied, while a link back to an enclosing folder ends the copy with
        // ELOOP instead of recursing without end.
        for (const auto& id : path_) {
            if (id.dev == st.st_dev && id.ino == st.st_ino) return std::unexpected(CoreError::io_errno(ELOOP));
        }
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        fs::directory_iterator it(source, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        // Pushed after the last early return above, so that each way out from here on has exactly
        // one entry to pop.
        path_.push_back(DirId{st.st_dev, st.st_ino});
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (auto r = copy_entry(it->path(), dest / it->path().filename()); !r) {
                path_.pop_back();
                return r;
            }
        }
        path_.pop_back();
        // A failed increment turns the iterator into the end iterator, so a listing that broke off
        // looks finished until this check.
        if (ec) return std::unexpected(CoreError::io(ec));
        return {};
    }

private:
    CoreResult<void> copy_entry(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        auto lst = fs::symlink_status(from, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        if (lst.type() == fs::file_type::symlink) {
            // A link whose target is gone has no canonical path, so it fails the whole copy
            // instead of being passed over.
            fs::path resolved = fs::canonical(from, ec);
            if (ec) return std::unexpected(CoreError::io(ec));
            // A link that leads out of the tree it belongs to is not copied.
            if (!paths::is_within(root_, resolved)) return {};
        }
        // Links are followed here, so the copy holds real files and folders where the source had
        // links.
        auto st = fs::status(from, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        if (st.type() == fs::file_type::directory) return copy(from, to);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        // Overwriting a file that already exists can leave its old mode in place, so the source's
        // mode is set explicitly.
        fs::permissions(to, st.permissions(), fs::perm_options::replace, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
        return {};
    }

    fs::path root_;
    std::vector<DirId> path_;
};

}  // namespace

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root) {
    std::error_code ec;
    // Link targets are compared in canonical form, so the root needs that form too. Otherwise a
    // root reached through a link would make its own inner links look as if they led outside.
    fs::path root = fs::weakly_canonical(link_root, ec);
    if (ec) root = link_root.lexically_normal();
    return TreeCopier(root).copy(source, dest);
}

}  // namespace velmont_core::managed_copy
