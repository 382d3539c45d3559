#include "base/read_cache.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/file_io.hpp"

namespace velmont_core::read_cache {

namespace {

// Larger files are read every time; together the kept files stay small.
constexpr off_t max_kept_file = 256 * 1024;
constexpr std::size_t max_kept_total = 16 * 1024 * 1024;

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// What the file's status says of its content.
struct Look {
    dev_t dev;
    ino_t ino;
    off_t size;
    mode_t mode;
    int64_t mtime;
    int64_t ctime;
    bool operator==(const Look&) const = default;
};

Look look_of(const struct stat& st) {
    return Look{st.st_dev, st.st_ino, st.st_size, st.st_mode, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// Whether the file last changed long enough before `now` that any later
// change gets a later change time. A file system that keeps nanoseconds
// stamps times from the kernel's coarse clock, whose tick is 10 ms at most;
// one that keeps none may keep whole seconds, or two.
bool settled(const Look& look, int64_t now) {
    const int64_t margin = look.ctime % 1'000'000'000 != 0 ? 50'000'000 : 3'000'000'000;
    return look.ctime + margin < now;
}

int64_t now_nanos() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
}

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
    struct stat st {};
    // Anything but a small regular file is the plain read's to judge.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_kept_file)
        return {nullptr, file_io::read_bytes(p)};
    const Look look = look_of(st);
    if (auto kept = store().find(p.native(), look)) return {std::move(kept), {}};
    auto bytes = file_io::read_bytes(p);
    // Kept under the status seen before the read: a change while reading
    // gives the file another status, so the next call reads it anew.
    if (bytes && static_cast<off_t>(bytes->size()) == look.size && settled(look, now_nanos()))
        return {store().keep(p.native(), look, std::move(*bytes)), {}};
    return {nullptr, std::move(bytes)};
}

}  // namespace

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

}  // namespace velmont_core::read_cache
