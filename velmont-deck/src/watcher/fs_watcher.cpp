#include "watcher/fs_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/path_compare.hpp"

namespace velmont_deck::fs_watch {

namespace path_compare = velmont_core::path_compare;

namespace {

// Changes only: opening, reading and closing a file are not looked at.
// Unlinked entries stop reporting, so a file removed while open is quiet.
constexpr uint32_t change_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string system_text(int err) { return std::system_category().message(err); }

// What wakes the reader besides the kernel. Shared with sync requesters,
// which may outlive the watcher.
struct Wake {
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> sync_wanted{false};
    ~Wake() {
        if (fd >= 0) ::close(fd);
    }
    void ring() const {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
};

}  // namespace

struct FsWatcher::Impl {
    struct Entry {
        fs::path path;
        // Part of a watched tree: every event counts, new folders are added.
        bool tree = false;
        // Watched files in this folder: events naming one of them count.
        std::set<std::string> names;
    };
    struct Added {
        int wd = -1;
        int err = 0;
        bool was_tree = false;
    };

    int inotify_fd = -1;
    std::atomic<bool> alive{true};
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    Callback callback;
    std::thread reader;

    mutable std::mutex mu;
    std::unordered_map<int, Entry> by_wd;
    std::map<fs::path, int> by_path;

    ~Impl() {
        if (reader.joinable()) {
            wake->stopping = true;
            wake->ring();
            reader.join();
        }
        // Closing the instance ends every watch.
        if (inotify_fd >= 0) ::close(inotify_fd);
    }

    // With `mu` held.
    Added add(const fs::path& dir, bool follow_link) {
        uint32_t mask = change_mask | (follow_link ? 0u : uint32_t(IN_DONT_FOLLOW));
        int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
        if (wd < 0) return Added{-1, errno, false};
        auto [it, fresh] = by_wd.try_emplace(wd, Entry{dir, false, {}});
        // The same folder reached again (a second root over it) keeps its
        // first path.
        if (fresh) by_path[dir] = wd;
        return Added{wd, 0, it->second.tree};
    }

    static WatchFailure failure(const fs::path& dir, int err) {
        if (err == ENOSPC)
            return WatchFailure{true, "inotify watch limit reached (fs.inotify.max_user_watches) at " + dir.string()};
        return WatchFailure{false, "cannot watch " + dir.string() + ": " + system_text(err)};
    }

    // With `mu` held. The folder below `root` that cannot be watched is
    // skipped; only the limit stops the walk. Links are never entered, so
    // the walk cannot loop; a folder already in a tree is not walked again.
    // With `found`, every entry met is reported as changed: in a folder that
    // has just appeared, what was made before its watch has no event of its own.
    std::expected<void, WatchFailure> add_tree(const fs::path& root, bool follow_root,
                                               std::vector<FsEvent>* found = nullptr) {
        Added top = add(root, follow_root);
        if (top.wd < 0) return std::unexpected(failure(root, top.err));
        if (top.was_tree) return {};
        by_wd[top.wd].tree = true;
        std::vector<fs::path> pending{root};
        while (!pending.empty()) {
            fs::path dir = std::move(pending.back());
            pending.pop_back();
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path& sub = it->path();
                if (sub.filename() == ".git") continue;
                if (found) found->push_back({FsEvent::Kind::Changed, sub});
                std::error_code type_ec;
                fs::file_status st = it->symlink_status(type_ec);
                if (type_ec || !fs::is_directory(st)) continue;
                Added a = add(sub, false);
                if (a.wd < 0) {
                    if (a.err == ENOSPC) return std::unexpected(failure(sub, a.err));
                    continue;
                }
                if (a.was_tree) continue;
                by_wd[a.wd].tree = true;
                pending.push_back(sub);
            }
        }
        return {};
    }

    // With `mu` held: a folder of a tree moved away takes its watches along.
    void drop_tree(const fs::path& dir) {
        for (auto it = by_path.lower_bound(dir); it != by_path.end() && path_compare::is_at_or_under(dir, it->first);) {
            Entry& e = by_wd[it->second];
            if (!e.names.empty()) {
                e.tree = false;
                ++it;
                continue;
            }
            // Forgotten first, so its IN_IGNORED is not taken for a lost watch.
            ::inotify_rm_watch(inotify_fd, it->second);
            by_wd.erase(it->second);
            it = by_path.erase(it);
        }
    }

    // With `mu` held: a folder renamed inside the watched trees keeps its
    // watches under the new path.
    void move_tree(const fs::path& from, const fs::path& to) {
        std::vector<std::pair<fs::path, int>> moved;
        for (auto it = by_path.lower_bound(from); it != by_path.end() && path_compare::is_at_or_under(from, it->first);) {
            moved.emplace_back(to / it->first.lexically_relative(from), it->second);
            it = by_path.erase(it);
        }
        for (auto& [path, wd] : moved) {
            by_wd[wd].path = path;
            by_path[path] = wd;
        }
    }

    // Folders moved from a tree, by rename cookie, until their arrival is
    // seen. The kernel queues both halves of a rename together, so what is
    // still here once the queue is read went out of the trees.
    std::map<uint32_t, fs::path> moved_out;

    void settle_moves() {
        for (auto& [cookie, from] : moved_out) drop_tree(from);
        moved_out.clear();
    }

    // With `mu` held; what to report goes to `out`.
    void handle(const inotify_event& ev, std::vector<FsEvent>& out) {
        if (ev.mask & IN_Q_OVERFLOW) {
            out.push_back({FsEvent::Kind::Overflow, {}});
            return;
        }
        auto found = by_wd.find(ev.wd);
        if (found == by_wd.end()) return;
        Entry& e = found->second;
        if (ev.mask & IN_IGNORED) {
            out.push_back({FsEvent::Kind::WatchLost, e.path});
            // The path may already belong to a new folder made in its place.
            if (auto p = by_path.find(e.path); p != by_path.end() && p->second == ev.wd) by_path.erase(p);
            by_wd.erase(found);
            return;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // Moved away from the top of a tree, the folder takes its watch
            // along, and nothing watches its path any more.
            auto parent = by_path.find(e.path.parent_path());
            const bool top = parent == by_path.end() || !by_wd[parent->second].tree;
            const bool gone = (ev.mask & IN_MOVE_SELF) && e.tree && top;
            out.push_back({gone ? FsEvent::Kind::WatchLost : FsEvent::Kind::Changed, e.path});
            return;
        }
        if (ev.len == 0) return;
        std::string name(ev.name);
        if (!e.tree) {
            if (e.names.contains(name)) out.push_back({FsEvent::Kind::Changed, e.path / name});
            return;
        }
        fs::path full = e.path / name;
        if ((ev.mask & IN_ISDIR) && name != ".git") {
            if (ev.mask & IN_MOVED_FROM) moved_out[ev.cookie] = full;
            if (ev.mask & IN_MOVED_TO) {
                if (auto from = moved_out.find(ev.cookie); from != moved_out.end()) {
                    move_tree(from->second, full);
                    moved_out.erase(from);
                }
            }
            // Also for a moved folder: what came from outside the trees has
            // no watches yet. A watch that cannot be had is reported by the
            // change itself.
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                out.push_back({FsEvent::Kind::Changed, full});
                (void)add_tree(full, false, &out);
                return;
            }
        }
        out.push_back({FsEvent::Kind::Changed, std::move(full)});
    }

    void run() {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
        alignas(inotify_event) char buf[64 * 1024];
        std::vector<FsEvent> out;
        // A poll that fails, or a descriptor it reports broken, would
        // otherwise end the reader unseen or spin it: it stops and says so.
        auto fail = [&] {
            alive = false;
            callback(FsEvent{FsEvent::Kind::Failed, {}});
        };
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return fail();
            }
            if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return fail();
            bool sync = false;
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(wake->fd, &count, sizeof count);
                if (wake->stopping) return;
                // Taken before the queue is read, so that everything queued
                // before the request comes out before its Synced.
                sync = wake->sync_wanted.exchange(false);
            }
            {
                std::lock_guard lock(mu);
                for (;;) {
                    ssize_t n = ::read(inotify_fd, buf, sizeof buf);
                    if (n <= 0) break;
                    for (char* p = buf; p < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        handle(*ev, out);
                        p += sizeof(inotify_event) + ev->len;
                    }
                }
                settle_moves();
            }
            if (sync) out.push_back({FsEvent::Kind::Synced, {}});
            for (const FsEvent& ev : out) callback(ev);
            out.clear();
        }
    }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsWatcher::~FsWatcher() = default;

std::expected<std::unique_ptr<FsWatcher>, std::string> FsWatcher::create(Callback callback) {
    auto impl = std::make_unique<Impl>();
    impl->callback = std::move(callback);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return std::unexpected("cannot create an inotify instance: " + system_text(errno));
    impl->wake->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake->fd < 0) return std::unexpected("cannot create an event descriptor: " + system_text(errno));
    try {
        impl->reader = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the watcher thread: ") + e.what());
    }
    return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

std::expected<void, WatchFailure> FsWatcher::watch_tree(const fs::path& dir) {
    std::lock_guard lock(impl_->mu);
    return impl_->add_tree(dir, true);
}

std::expected<void, WatchFailure> FsWatcher::watch_file(const fs::path& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    std::lock_guard lock(impl_->mu);
    Impl::Added a = impl_->add(dir, true);
    if (a.wd < 0) return std::unexpected(Impl::failure(dir, a.err));
    impl_->by_wd[a.wd].names.insert(file.filename().string());
    return {};
}

bool FsWatcher::alive() const { return impl_->alive; }

std::size_t FsWatcher::watch_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->by_wd.size();
}

std::function<void()> FsWatcher::sync_requester() const {
    return [wake = impl_->wake] {
        wake->sync_wanted = true;
        wake->ring();
    };
}

}  // namespace velmont_deck::fs_watch
