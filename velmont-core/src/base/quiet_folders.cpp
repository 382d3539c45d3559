#include "base/quiet_folders.hpp"

#include <errno.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace velmont_core::quiet_folders {

namespace {

// Whatever changes what a look at a folder's entries or their files sees.
constexpr uint32_t watched_changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change passes through this kernel, so that a
// watch sees it.
bool local_file_system(const char* folder) {
    struct statfs fs {};
    if (::statfs(folder, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC: return true;
        default: return false;
    }
}

std::size_t system_bound() {
    unsigned long most = 8192;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
        if (std::fscanf(f, "%lu", &most) != 1) most = 8192;
        std::fclose(f);
    }
    return most / 4;
}

struct Watch {
    uint64_t serial = 0;
    uint64_t generation = 0;
    std::size_t refs = 0;
};

struct Watching {
    // Held shared while a mark adds its watch (the call is made outside
    // `mu`, as the looks of a round go side by side) and alone to end one:
    // no watch ends between the call that found it and its mark.
    std::shared_mutex gate;
    std::mutex mu;
    int fd = -1;
    std::size_t bound = 0;
    std::chrono::milliseconds trusted_for{0};
    // Counts every change seen; a generation is the count at a folder's
    // last change (or when its watch began).
    uint64_t clock = 0;
    // The count when the queue last overflowed: changes were lost then,
    // so no mark taken before vouches for anything.
    uint64_t overflowed = 0;
    std::unordered_map<int, Watch> watches;
    std::unordered_set<int> ended;
    std::unordered_map<dev_t, bool> local_devices;

    // Takes in every change queued so far.
    void drain() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    overflowed = ++clock;
                    continue;
                }
                auto it = watches.find(e->wd);
                if (it == watches.end()) {
                    // A watch ended before its mark took it in.
                    if (e->mask & IN_IGNORED) ended.insert(e->wd);
                    continue;
                }
                it->second.generation = ++clock;
                // The folder is gone (or its file system): its watch with it.
                if (e->mask & IN_IGNORED) watches.erase(it);
            }
        }
    }

    // Whether the file system of the device `dev`, which `folder` is on,
    // is local; asked once per device.
    bool local(const char* folder, dev_t dev) {
        auto it = local_devices.find(dev);
        if (it == local_devices.end()) it = local_devices.emplace(dev, local_file_system(folder)).first;
        return it->second;
    }

    // Whether the watch's last mark went.
    bool let_go(int wd, uint64_t serial) {
        auto it = watches.find(wd);
        if (it == watches.end() || it->second.serial != serial) return false;
        return --it->second.refs == 0;
    }

    // Ends the watch when no mark took it again meanwhile.
    void end_unmarked(int wd, uint64_t serial) {
        auto it = watches.find(wd);
        if (it == watches.end() || it->second.serial != serial || it->second.refs > 0) return;
        ::inotify_rm_watch(fd, wd);
        watches.erase(it);
    }

    void hold(int wd, uint64_t serial) {
        auto it = watches.find(wd);
        if (it != watches.end() && it->second.serial == serial) ++it->second.refs;
    }
};

// Never destroyed: the watches end with the process.
Watching& watching() {
    static Watching* w = new Watching;
    return *w;
}

}  // namespace

void keep_watch(std::size_t bound, std::chrono::milliseconds trusted_for) {
    Watching& w = watching();
    std::lock_guard lock(w.mu);
    w.bound = std::min(bound, system_bound());
    w.trusted_for = trusted_for;
    if (w.fd < 0) w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

bool on() {
    Watching& w = watching();
    std::lock_guard lock(w.mu);
    return w.fd >= 0;
}

void stop_watch() {
    Watching& w = watching();
    std::unique_lock gate(w.gate);
    std::lock_guard lock(w.mu);
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    w.watches.clear();
    w.ended.clear();
    // Marks still held vouch for nothing from now on.
    w.overflowed = ++w.clock;
}

Marks::Marks(const Marks& other)
    : marks_(other.marks_),
      since_(other.since_),
      taken_at_(other.taken_at_),
      root_dev_(other.root_dev_),
      root_ino_(other.root_ino_),
      spoiled_(other.spoiled_) {
    if (marks_.empty()) return;
    Watching& w = watching();
    std::lock_guard lock(w.mu);
    for (const Mark& m : marks_) w.hold(m.wd, m.serial);
}

Marks& Marks::operator=(const Marks& other) {
    if (this != &other) *this = Marks(other);
    return *this;
}

Marks::Marks(Marks&& other) noexcept
    : marks_(std::move(other.marks_)),
      since_(other.since_),
      taken_at_(other.taken_at_),
      root_dev_(other.root_dev_),
      root_ino_(other.root_ino_),
      spoiled_(other.spoiled_) {
    other.marks_.clear();
}

Marks& Marks::operator=(Marks&& other) noexcept {
    if (this == &other) return *this;
    release();
    marks_ = std::move(other.marks_);
    other.marks_.clear();
    since_ = other.since_;
    taken_at_ = other.taken_at_;
    root_dev_ = other.root_dev_;
    root_ino_ = other.root_ino_;
    spoiled_ = other.spoiled_;
    return *this;
}

Marks::~Marks() { release(); }

void Marks::release() {
    if (marks_.empty()) return;
    Watching& w = watching();
    std::vector<Mark> unmarked;
    {
        std::lock_guard lock(w.mu);
        if (w.fd >= 0)
            for (const Mark& m : marks_)
                if (w.let_go(m.wd, m.serial)) unmarked.push_back(m);
    }
    marks_.clear();
    if (unmarked.empty()) return;
    std::unique_lock gate(w.gate);
    std::lock_guard lock(w.mu);
    for (const Mark& m : unmarked) w.end_unmarked(m.wd, m.serial);
}

void Marks::add(const char* folder, const struct stat& st) {
    if (spoiled_) return;
    Watching& w = watching();
    std::shared_lock gate(w.gate);
    int inotify = -1;
    {
        std::lock_guard lock(w.mu);
        if (w.fd < 0 || w.watches.size() >= w.bound || !w.local(folder, st.st_dev)) return spoil();
        inotify = w.fd;
    }
    // By its path: its parent is watched already (a look goes down from
    // the folder it began in, whose own path the caller checks), so that a
    // folder put in the place of the one read since it was opened is a
    // change the parent's watch has seen. A change taken in before the
    // mark below came before the folder is read, and the read sees it.
    const int wd = ::inotify_add_watch(inotify, folder, watched_changes);
    if (wd < 0) return spoil();
    std::lock_guard lock(w.mu);
    if (w.ended.erase(wd) > 0) return spoil();
    auto [it, made] = w.watches.try_emplace(wd);
    if (made) {
        it->second.serial = ++w.clock;
        it->second.generation = it->second.serial;
    }
    ++it->second.refs;
    if (marks_.empty()) {
        since_ = w.clock;
        taken_at_ = std::chrono::steady_clock::now();
        root_dev_ = static_cast<uint64_t>(st.st_dev);
        root_ino_ = static_cast<uint64_t>(st.st_ino);
    }
    marks_.push_back(Mark{wd, it->second.serial, it->second.generation});
}

void take_in() {
    Watching& w = watching();
    std::lock_guard lock(w.mu);
    if (w.fd >= 0) w.drain();
}

bool Marks::quiet() const {
    if (!taken()) return false;
    Watching& w = watching();
    std::lock_guard lock(w.mu);
    if (w.fd < 0) return false;
    if (w.overflowed > since_ || std::chrono::steady_clock::now() - taken_at_ > w.trusted_for) return false;
    return std::all_of(marks_.begin(), marks_.end(), [&](const Mark& m) {
        auto it = w.watches.find(m.wd);
        return it != w.watches.end() && it->second.serial == m.serial && it->second.generation == m.generation;
    });
}

}  // namespace velmont_core::quiet_folders
