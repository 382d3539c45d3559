#pragma once
// A change watcher over inotify: one watch per folder, added for every
// folder below a watched tree (never through a link, never inside a ".git"
// folder) and for folders that appear later; a single file is watched
// through its folder and told apart by its name. Only events that change
// something are reported (creation, removal, renames, writes, attributes),
// never reads. A full kernel queue and a watch the kernel dropped are
// reported too, since what changed is then unknown.
//
// Threads: the watcher reads on a thread of its own, which runs the callback;
// the callback must not wait. Watches may be added from any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velmont_deck::fs_watch {

namespace fs = std::filesystem;

struct FsEvent {
    enum class Kind {
        // Something at `path` was created, removed, renamed or written.
        Changed,
        // The kernel's queue overflowed: events were lost.
        Overflow,
        // The kernel dropped the watch of the folder at `path`, or the
        // folder at the top of a tree moved away: its path is not watched.
        WatchLost,
        // Every event queued before the matching sync request was delivered.
        Synced,
        // The reader stopped (its poll failed): no event comes any more.
        Failed,
    };
    Kind kind = Kind::Changed;
    fs::path path;
};

using Callback = std::function<void(const FsEvent&)>;

struct WatchFailure {
    // The system's watch limit (fs.inotify.max_user_watches) is reached.
    bool limit_reached = false;
    std::string message;
};

class FsWatcher {
public:
    // Fails with the system's reason when no inotify instance can be had
    // (fs.inotify.max_user_instances) or the reader thread cannot start.
    static std::expected<std::unique_ptr<FsWatcher>, std::string> create(Callback callback);

    // Ends every watch; no callback runs once it has returned.
    ~FsWatcher();
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

    // The folder and every folder below it. A folder below it that cannot be
    // watched is skipped; reaching the watch limit stops and fails.
    std::expected<void, WatchFailure> watch_tree(const fs::path& dir);
    // Events in the file's folder that name the file; a file renamed over it
    // is still the file.
    std::expected<void, WatchFailure> watch_file(const fs::path& file);

    // The number of kernel watches held.
    std::size_t watch_count() const;

    // False once the reader has stopped on a failure.
    bool alive() const;

    // A request for a Synced event after everything the kernel has queued
    // up to the call. Safe to call after the watcher is gone (it then does
    // nothing, and no Synced comes).
    std::function<void()> sync_requester() const;

private:
    struct Impl;
    explicit FsWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmont_deck::fs_watch
