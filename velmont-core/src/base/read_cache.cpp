#include "base/read_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/fd_io.hpp"
#include "base/file_look.hpp"
#include "base/file_io.hpp"
#include "base/sha256.hpp"

namespace velmont_core::read_cache {

namespace {

// Larger files are read every time; together the kept files stay small.
constexpr off_t max_kept_file = 256 * 1024;
constexpr std::size_t max_kept_total = 16 * 1024 * 1024;

// What the file's status says of its content, its mode among it.
struct Look {
    file_look::Look file;
    mode_t mode;
    bool operator==(const Look&) const = default;
};

Look look_of(const struct stat& st) { return Look{file_look::of(st), st.st_mode}; }

bool settled(const Look& look, int64_t now) { return file_look::settled(look.file.ctime, now); }

// The calls that asked for a file's bytes or hash.
std::atomic<uint64_t> asked{0};

void count_ask() { asked.fetch_add(1, std::memory_order_relaxed); }

struct Kept {
    Look look;
    std::shared_ptr<const std::string> bytes;
};

struct Store {
    std::mutex mu;
    std::unordered_map<std::string, Kept> files;
    std::size_t total = 0;

    std::shared_ptr<const std::string> find(const std::string& key, const Look& look) {
        std::lock_guard lock(mu);
        auto it = files.find(key);
        if (it == files.end()) return nullptr;
        if (it->second.look == look) return it->second.bytes;
        total -= it->second.bytes->size();
        files.erase(it);
        return nullptr;
    }

    std::shared_ptr<const std::string> keep(const std::string& key, const Look& look, std::string bytes) {
        auto kept = std::make_shared<const std::string>(std::move(bytes));
        std::lock_guard lock(mu);
        if (total + kept->size() > max_kept_total) {
            files.clear();
            total = 0;
        }
        total += kept->size();
        auto [it, fresh] = files.try_emplace(key, Kept{look, kept});
        if (!fresh) {
            total -= it->second.bytes->size();
            it->second = Kept{look, kept};
        }
        return kept;
    }
};

Store& store() {
    static Store s;
    return s;
}

// The bytes of a file: `kept` when they come from memory (or were kept just
// now), else `read` holds what the plain read gave.
struct Lookup {
    std::shared_ptr<const std::string> kept;
    CoreResult<std::string> read;
};

Lookup look_up(const fs::path& p) {
    count_ask();
    struct stat st {};
    // Anything but a small regular file is the plain read's to judge.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_kept_file)
        return {nullptr, file_io::read_bytes(p)};
    const Look look = look_of(st);
    if (auto kept = store().find(p.native(), look)) return {std::move(kept), {}};
    auto bytes = file_io::read_bytes(p);
    // Kept under the status seen before the read: a change while reading
    // gives the file another status, so the next call reads it anew.
    if (bytes && static_cast<int64_t>(bytes->size()) == look.file.size && settled(look, file_look::now()))
        return {store().keep(p.native(), look, std::move(*bytes)), {}};
    return {nullptr, std::move(bytes)};
}

// The hashes of files, by path, under the status each was hashed at: a
// few dozen bytes each, so many are kept.
struct Hashes {
    static constexpr std::size_t max_kept = 65536;
    struct Hashed {
        Look look;
        std::string hex;
    };
    std::mutex mu;
    std::unordered_map<std::string, Hashed> files;

    std::optional<std::string> find(const std::string& key, const Look& look) {
        std::lock_guard lock(mu);
        auto it = files.find(key);
        if (it == files.end() || !(it->second.look == look)) return std::nullopt;
        return it->second.hex;
    }

    void keep(const std::string& key, const Look& look, const std::string& hex) {
        std::lock_guard lock(mu);
        if (files.size() >= max_kept) files.clear();
        files.insert_or_assign(key, Hashed{look, hex});
    }
};

Hashes& hashes() {
    static Hashes h;
    return h;
}

// The file's bytes (`size` of them, as its status said) fed to the hash a
// piece at a time: a large asset never sits in memory whole.
bool hash_all(int fd, off_t size, sha256::Hasher& hasher) {
    constexpr std::size_t piece = 256 * 1024;
    // One byte more than the file holds meets its end in the first read.
    std::string buffer(std::min(piece, static_cast<std::size_t>(size) + 1), '\0');
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

CoreResult<std::string> sha256_hex(const fs::path& p) {
    count_ask();
    struct stat st {};
    // Anything but a regular file fails as the plain read says.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        auto bytes = file_io::read_bytes(p);
        if (!bytes) return std::unexpected(bytes.error());
        return sha256::hex(sha256::of(*bytes));
    }
    const Look look = look_of(st);
    if (auto kept = hashes().find(p.native(), look)) return std::move(*kept);
    fd_io::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) return std::unexpected(CoreError::io_errno(errno));
    // Replaced by something else since the look.
    if (!S_ISREG(opened.st_mode)) return std::unexpected(CoreError::io_message("not a regular file"));
    sha256::Hasher hasher;
    if (!hash_all(fd.get(), opened.st_size, hasher)) return std::unexpected(CoreError::io_errno(errno));
    std::string hex = sha256::hex(hasher.finish());
    // Kept under the status seen before the read, as the bytes are.
    if (look_of(opened) == look && settled(look, file_look::now())) hashes().keep(p.native(), look, hex);
    return hex;
}

CoreResult<std::string> read_bytes(const fs::path& p) {
    Lookup found = look_up(p);
    if (found.kept) return *found.kept;
    return std::move(found.read);
}

CoreResult<std::shared_ptr<const std::string>> read_shared(const fs::path& p) {
    Lookup found = look_up(p);
    if (found.kept) return std::move(found.kept);
    if (!found.read) return std::unexpected(std::move(found.read.error()));
    return std::make_shared<const std::string>(std::move(*found.read));
}

CoreResult<std::string> read_text(const fs::path& p) { return file_io::as_text(read_bytes(p)); }

uint64_t files_asked() { return asked.load(std::memory_order_relaxed); }

}  // namespace velmont_core::read_cache
