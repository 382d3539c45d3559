#include "base/managed_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/fd_io.hpp"
#include "base/file_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/read_cache.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace velmont_core::managed_copy {

namespace {

std::string sha256_hex(std::string_view bytes) { return sha256::hex(sha256::of(bytes)); }

// Small inputs recur: a skill file is hashed for its source and for its
// copy, round after round. Their hashes are kept by content (a hash is a
// function of the bytes alone), a bounded few.
class SmallHashes {
public:
    static constexpr std::size_t max_input = 4096;

    std::string of(std::string_view bytes) {
        {
            std::lock_guard lock(mu_);
            if (auto it = kept_.find(bytes); it != kept_.end()) return it->second;
        }
        std::string hash = sha256_hex(bytes);
        std::lock_guard lock(mu_);
        if (kept_.size() >= max_entries) kept_.clear();
        kept_.emplace(std::string(bytes), hash);
        return hash;
    }

private:
    static constexpr std::size_t max_entries = 4096;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::mutex mu_;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> kept_;
};

}  // namespace

std::string hash_unique_bytes(std::string_view bytes) { return sha256_hex(bytes); }

std::string hash_bytes(std::string_view bytes) {
    if (bytes.size() > SmallHashes::max_input) return sha256_hex(bytes);
    static SmallHashes small;
    return small.of(bytes);
}

std::optional<std::string> content_hash(const fs::path& p, bool is_folder) {
    if (!is_folder) {
        auto bytes = read_cache::read_bytes(p);
        if (!bytes) return std::nullopt;
        return hash_bytes(*bytes);
    }
    // The folder's SKILL.md, joined as `/` joins them but as one text: every
    // copy and its source are hashed this way on every inspection.
    std::string file;
    file.reserve(p.native().size() + 9);
    file = p.native();
    if (!file.empty() && file.back() != '/') file.push_back('/');
    file += "SKILL.md";
    auto bytes = read_cache::read_bytes(fs::path(std::move(file)));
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

std::string now_iso8601_basic() {
    std::string text = now_iso8601();
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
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

CoreError errno_error() { return CoreError::io_errno(errno); }

// The system's text after the entry it happened on: a skill holds many.
CoreError at(const fs::path& p, const CoreError& e) {
    return CoreError::io_message(paths::display(p) + ": " + e.message());
}
CoreError errno_at(const fs::path& p) { return at(p, errno_error()); }

// "more than 2 GiB", "more than 1 MiB", "more than 4096 bytes".
std::string size_text(uint64_t bytes) {
    if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0)
        return "more than " + std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
        return "more than " + std::to_string(bytes >> 20) + " MiB";
    return "more than " + std::to_string(bytes) + " bytes";
}

CoreError through_link(const fs::path& p) {
    return CoreError::io_message("refusing to write through the link or file at " + paths::display(p));
}

// Bytes of one regular file, read from `in`, into `out`; with `hasher`,
// they pass through memory a piece at a time and are hashed on the way.
CoreResult<void> copy_bytes(int in, const struct stat& st, int out, sha256::Hasher* hasher) {
    if (hasher) {
        constexpr std::size_t piece = 256 * 1024;
        // One byte more than the file holds meets its end in the first read.
        std::string buffer(std::min(piece, static_cast<std::size_t>(st.st_size) + 1), '\0');
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_error());
            if (n == 0) return {};
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
            hasher->update(bytes);
            if (!write_all(out, bytes)) return std::unexpected(errno_error());
        }
    }
    off_t size = st.st_size;
    off_t sent = 0;
    while (sent < size) {
        ssize_t n = ::sendfile(out, in, nullptr, static_cast<std::size_t>(size - sent));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS) {
                std::string rest;
                if (!read_all(in, rest) || !write_all(out, rest)) return std::unexpected(errno_error());
                return {};
            }
            return std::unexpected(errno_error());
        }
        if (n == 0) break;
        sent += n;
    }
    return {};
}

// Copies a source tree into a destination that is reached only through
// folders this copy opened itself: nothing that stands in the destination
// is followed, so a link there can never make the copy write elsewhere.
// Without a destination it only looks: it walks the source as a copy would
// and hands back the files a copy would write.
class TreeCopier {
public:
    // What the copy is for: a plain tree (an install), a managed copy,
    // which leaves out `.git` and names the links it leaves out, or a
    // published tree (`filter`).
    struct Kind {
        const CopyFilter* filter = nullptr;
        bool managed = false;
    };

    TreeCopier(const fs::path& link_root, WrittenFiles* written, Kind kind, const CopyLimits& limits)
        : link_root_(link_root), written_(written), filter_(kind.filter), managed_(kind.managed), limits_(limits) {}

    // For a managed copy that writes: where it names what it leaves out
    // and what it found standing.
    void report(std::vector<std::string>* links_left_out, std::vector<std::string>* folders_found) {
        links_left_out_ = links_left_out;
        folders_found_ = folders_found;
    }

    CoreResult<void> run(const fs::path& source, const fs::path& dest) {
        source_ = &source;
        if (filter_) links_left_out_ = filter_->links_left_out;
        auto result = copy_root(source, dest);
        // What this copy created goes again; files it replaced stay.
        if (!result) {
            for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)remove_existing(*it);
            if (written_) written_->clear();
        }
        return result;
    }

    CoreResult<void> look(const fs::path& source, KnownFiles known, quiet_folders::Marks* marks) {
        source_ = &source;
        looking_ = true;
        known_ = known;
        marks_ = marks;
        umask_ = file_io::process_umask();
        auto result = copy_folder(source, -1, source, true);
        if (!result && written_) written_->clear();
        return result;
    }

private:
    CoreResult<void> copy_root(const fs::path& source, const fs::path& dest) {
        bool made = false;
        auto out = open_folder(AT_FDCWD, dest.c_str(), dest, true, made);
        // The destination's folder is usually there already, so its
        // missing parents are made only when the first try says so.
        fs::path parent = dest.parent_path();
        if (!out && out.error().os_error() == ENOENT && !parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(CoreError::io(ec));
            out = open_folder(AT_FDCWD, dest.c_str(), dest, true, made);
        }
        if (!out) return std::unexpected(out.error());
        if (!made && folders_found_) folders_found_->emplace_back();
        return copy_folder(source, out->get(), dest, made);
    }

    // Makes the folder `name` in `at` (recorded for the clean-up when
    // `record`), or opens the real folder already there; refuses a link or
    // anything else.
    CoreResult<Fd> open_folder(int at, const char* name, const fs::path& shown, bool record, bool& made) {
        made = ::mkdirat(at, name, 0777) == 0;
        if (!made && errno != EEXIST) return std::unexpected(errno_error());
        if (made && record) created_.push_back(shown);
        Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(through_link(shown));
            return std::unexpected(errno_error());
        }
        return fd;
    }

    // `inside_new`: the destination folder was made by this copy, so
    // nothing in it needs recording for the clean-up.
    CoreResult<void> copy_folder(const fs::path& source, int out_dir, const fs::path& dest, bool inside_new) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
        if (!dir) return std::unexpected(errno_at(source));
        const int dfd = ::dirfd(dir.get());
        struct stat st {};
        if (::fstat(dfd, &st) != 0) return std::unexpected(errno_at(source));
        for (const auto& id : path_) {
            if (id.dev == st.st_dev && id.ino == st.st_ino)
                return std::unexpected(at(source, CoreError::io_errno(ELOOP)));
        }
        path_.push_back(DirId{st.st_dev, st.st_ino});
        if (marks_) marks_->add(source.c_str(), st);
        auto result = copy_entries(dir.get(), dfd, source, out_dir, dest, inside_new);
        path_.pop_back();
        return result;
    }

    // The path of the entry `name` in the copy, as a record keeps it.
    std::string written_key(std::string_view name) const {
        std::string key;
        key.reserve(prefix_.size() + name.size());
        key = prefix_;
        key += utf8::lossy(name);
        return key;
    }

    // Whether the copy keeps the paths of what it meets.
    bool keys_paths() const { return written_ || folders_found_; }

    CoreResult<void> copy_entries(DIR* dir, int dfd, const fs::path& source, int out_dir, const fs::path& dest,
                                  bool inside_new) {
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) {
                if (errno != 0) return std::unexpected(errno_at(source));
                return {};
            }
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (filter_ && !filter_->leave_out_name.empty() && name == filter_->leave_out_name) continue;
            if (managed_ && name == ".git") continue;
            if (++entries_ > limits_.max_entries)
                return std::unexpected(too_large("more than " + std::to_string(limits_.max_entries) + " entries"));
            // A look at a plain file names it only when it must: most of a
            // tree is files, met round after round.
            if (looking_ && e->d_type == DT_REG) {
                if (auto r = look_at_file(dfd, e->d_name, source); !r) return r;
                continue;
            }
            if (auto r = copy_entry(dfd, e->d_name, e->d_type, source / name, out_dir, dest / name, inside_new); !r)
                return r;
        }
    }

    // A failure names the entry it happened on; a folder's own failures
    // are named by the copy of that folder.
    CoreResult<void> copy_entry(int dfd, const char* name, unsigned char type, const fs::path& from, int out_dir,
                                const fs::path& to, bool inside_new) {
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_at(from));
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_LNK) {
            // What a link leads to lies outside every watch of this walk.
            if (marks_) marks_->spoil();
            std::error_code ec;
            fs::path resolved = fs::canonical(from, ec);
            // A link that leads nowhere stops a copy, a published tree's aside.
            if (ec && !filter_) return std::unexpected(at(from, CoreError::io(ec)));
            // A link that leads out of the tree it belongs to is not copied.
            if (ec || !path_compare::is_at_or_under(root(), resolved)) {
                if (links_left_out_) links_left_out_->push_back(from.lexically_relative(*source_).generic_string());
                return {};
            }
            if (::fstatat(dfd, name, &st, 0) != 0) return std::unexpected(errno_at(from));
            // A published tree holds each folder once, where it really
            // is; a link back up ("self -> .") could not loop it either.
            if (filter_ && S_ISDIR(st.st_mode)) return {};
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            const std::size_t outer = prefix_.size();
            const std::size_t files_before = written_ ? written_->size() : 0;
            if (keys_paths()) prefix_ = written_key(name) + "/";
            CoreResult<void> copied;
            if (looking_) {
                copied = copy_folder(from, -1, to, true);
            } else {
                bool made = false;
                auto sub = open_folder(out_dir, name, to, !inside_new, made);
                if (!sub) return std::unexpected(sub.error());
                if (!made && folders_found_) folders_found_->push_back(prefix_);
                copied = copy_folder(from, sub->get(), to, inside_new || made);
            }
            // A folder the copy leaves without a file in it is recorded
            // itself: nothing else would tell that the program made it.
            if (copied && written_ && written_->size() == files_before)
                written_->emplace(prefix_, WrittenFile{});
            prefix_.resize(outer);
            return copied;
        }
        // Only plain files are copied: opening anything else (a pipe, a
        // device) could wait forever or read what is not file content.
        if (type != DT_REG)
            return filter_ ? CoreResult<void>{} : std::unexpected(at(from, CoreError::io_errno(ENOTSUP)));
        if (looking_) return look_at_file(dfd, name, from.parent_path());
        Fd in(::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (in.get() < 0) return std::unexpected(errno_at(from));
        if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_at(from));
        if (!S_ISREG(st.st_mode)) return std::unexpected(at(from, CoreError::io_errno(ENOTSUP)));
        if (auto r = count_bytes(st); !r) return r;
        return write_file(in.get(), st, out_dir, name, from, to, inside_new);
    }

    // Writes the file open at `in` as `name` in `out_dir`. The source's
    // permission bits are asked for at creation, so the umask applies. A
    // file already there is replaced by a fresh temporary renamed over it:
    // it takes the new mode, and a copy that fails leaves it as it was.
    CoreResult<void> write_file(int in, const struct stat& st, int out_dir, const char* name, const fs::path& from,
                                const fs::path& to, bool inside_new) {
        const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_EXCL;
        const mode_t mode = st.st_mode & 0777;
        Fd out(::openat(out_dir, name, flags, mode));
        std::optional<fs::path> temp;
        if (out.get() >= 0) {
            if (!inside_new) created_.push_back(to);
        } else {
            if (errno != EEXIST) return std::unexpected(errno_at(to));
            struct stat there {};
            if (::fstatat(out_dir, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(there.st_mode))
                return std::unexpected(through_link(to));
            int fresh = -1;
            auto made = file_io::make_temp_sibling(to, [&](const fs::path& t) {
                fresh = ::openat(out_dir, t.filename().c_str(), flags, mode);
                return fresh < 0 ? errno : 0;
            });
            if (!made) return std::unexpected(at(to, made.error()));
            out = Fd(fresh);
            temp = std::move(*made);
        }
        auto dropped = [&](CoreError e) -> CoreResult<void> {
            if (temp) ::unlinkat(out_dir, temp->filename().c_str(), 0);
            return std::unexpected(std::move(e));
        };
        std::optional<sha256::Hasher> hasher;
        if (written_) hasher.emplace();
        if (auto copied = copy_bytes(in, st, out.get(), hasher ? &*hasher : nullptr); !copied)
            return dropped(at(from, copied.error()));
        if (temp && ::renameat(out_dir, temp->filename().c_str(), out_dir, name) != 0) return dropped(errno_at(to));
        if (!written_) return {};
        // Looked at in place: a rename gives the file a new change time.
        struct stat now {};
        if (::fstat(out.get(), &now) != 0) return std::unexpected(errno_at(to));
        written_->insert_or_assign(written_key(name), WrittenFile{sha256::hex(hasher->finish()), now.st_mode & 0777,
                                                                  file_look::of(now), file_look::of(st)});
        return {};
    }

    // A file as a copy would write it now: its hash, known while the file
    // looks as it did when a copy read it, else from memory while the file
    // is as it was, and its mode less the umask.
    CoreResult<void> look_at_file(int dfd, const char* name, const fs::path& folder) {
        struct stat st {};
        if (::fstatat(dfd, name, &st, 0) != 0) return std::unexpected(errno_at(folder / name));
        if (!S_ISREG(st.st_mode)) return std::unexpected(at(folder / name, CoreError::io_errno(ENOTSUP)));
        if (auto r = count_bytes(st); !r) return r;
        // A write through the file's other name reaches no watch here.
        if (marks_ && st.st_nlink > 1) marks_->spoil();
        std::string key = written_key(name);
        const file_look::Look look = file_look::of(st);
        std::string hash;
        if (const WrittenFile* was = known(key); was && was->from == look && file_look::settled(look, known_.at)) {
            hash = was->sha256;
        } else {
            const fs::path from = folder / name;
            auto read = read_cache::sha256_hex(from);
            if (!read) return std::unexpected(at(from, read.error()));
            hash = std::move(*read);
        }
        written_->insert_or_assign(std::move(key),
                                   WrittenFile{std::move(hash), st.st_mode & 0777 & ~umask_, std::nullopt, look});
        return {};
    }

    const WrittenFile* known(const std::string& key) const {
        if (!known_.files) return nullptr;
        auto it = known_.files->find(key);
        return it == known_.files->end() ? nullptr : &it->second;
    }

    CoreResult<void> count_bytes(const struct stat& st) {
        bytes_ += static_cast<uint64_t>(st.st_size);
        if (bytes_ > limits_.max_bytes) return std::unexpected(too_large(size_text(limits_.max_bytes)));
        return {};
    }

    CoreError too_large(const std::string& what) const {
        return CoreError::io_message("folder copy stopped: " + paths::display(*source_) + " holds " + what);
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

    const fs::path& link_root_;
    const fs::path* source_ = nullptr;
    WrittenFiles* written_;
    // Where the entries met now stand in the copy, "/"-separated.
    std::string prefix_;
    bool looking_ = false;
    KnownFiles known_;
    quiet_folders::Marks* marks_ = nullptr;
    mode_t umask_ = 0;
    const CopyFilter* filter_;
    const bool managed_;
    std::vector<std::string>* links_left_out_ = nullptr;
    std::vector<std::string>* folders_found_ = nullptr;
    const CopyLimits limits_;
    std::optional<fs::path> root_;
    std::vector<DirId> path_;
    // Outermost first: each folder or file this copy made where nothing
    // stood, leaving out what lies inside a folder already listed.
    std::vector<fs::path> created_;
    std::size_t entries_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root,
                          const CopyLimits& limits) {
    return TreeCopier(link_root, nullptr, {}, limits).run(source, dest);
}

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root, FolderCopy& out,
                          const CopyLimits& limits) {
    out = FolderCopy{};
    TreeCopier copier(link_root, &out.files, {.filter = nullptr, .managed = true}, limits);
    copier.report(&out.links_left_out, &out.folders_found);
    auto copied = copier.run(source, dest);
    if (!copied) out = FolderCopy{};
    return copied;
}

CoreResult<WrittenFiles> files_a_copy_writes(const fs::path& source, const fs::path& link_root,
                                             const CopyLimits& limits, KnownFiles known,
                                             quiet_folders::Marks* marks) {
    WrittenFiles files;
    TreeCopier copier(link_root, &files, {.filter = nullptr, .managed = true}, limits);
    if (auto r = copier.look(source, known, marks); !r) return std::unexpected(r.error());
    return files;
}

CoreResult<void> copy_dir(const fs::path& source, const fs::path& dest, const fs::path& link_root,
                          const CopyFilter& filter) {
    return TreeCopier(link_root, nullptr, {.filter = &filter, .managed = false}, CopyLimits{}).run(source, dest);
}

}  // namespace velmont_core::managed_copy
