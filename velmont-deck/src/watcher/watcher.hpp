#pragma once
// The watcher keeps every enabled tool in step with the library: it watches
// the library sources, the active project's tool folders and instruction
// files, and the suites and starred-skills files; once a burst of changes has
// been quiet for 400 ms it rescans the library and reconciles every enabled
// tool under the projection lock, then tells every window to refresh.
//
// Locks: the state's own mutex is held for the whole of start and stop (the
// first library scan included); a rebuild asked for by restart_if_running
// reads the disk on a thread of its own and takes the mutex only to put
// what it built in place. A worker takes only the projection lock, and
// building never takes it, so the two are never held in opposite orders.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/plan.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace velmont_deck::watcher {

// The payload of "suite-store-changed": a suite command's kind and suite
// id, or "external" and none after a watcher round or resync.
struct SuiteStoreChangedEvent {
    std::string kind;
    std::optional<std::string> suite_id;
};

// What a round left undone, each with the file it concerns and why (a copy
// left for the Manager's Apply, a path behind a link refused, a write that
// failed): the resync's answer, and the payload of the "sources-changed"
// that follows a watcher round which left anything.
struct RoundReport {
    std::vector<velmont_core::SyncError> failures;
};

class WatcherState {
public:
    WatcherState();
    // Stops the watcher and waits for every worker to end.
    ~WatcherState();
    WatcherState(const WatcherState&) = delete;
    WatcherState& operator=(const WatcherState&) = delete;

    // Builds the watcher anew in place of a running one. On failure (the
    // settings cannot be read, no inotify instance, the watch limit) the
    // watcher is left stopped and the reason returned.
    std::expected<void, std::string> start(platform::Platform& platform);
    // The same on settings already loaded: the set-up's, which are the
    // defaults when the file does not load. Each round still reads the file
    // and skips its work while the file does not load.
    std::expected<void, std::string> start(platform::Platform& platform, const velmont_core::Settings& settings);
    void stop();
    // Rebuilds a running watcher, so that it watches what the settings and
    // the active workspace name now; a stopped one stays stopped. Returns at
    // once: the rebuild runs on a thread of its own, the old watcher serving
    // until it is done, so that a library that is large, or on a file system
    // that stopped answering, holds up no command and no quit. Asked again
    // while one runs, it is rebuilt once more when that one is done.
    void restart_if_running(platform::Platform& platform);
    // Whether a rebuild asked for is still under way.
    bool rebuilding() const;

    // False also once the watcher's reader has failed: it watches nothing
    // then, and the next start builds a fresh one.
    bool running() const;
    // The kernel watches of the running watcher; 0 when stopped.
    std::size_t watch_count() const;

    // The changes the resync just wrote into the watched folders are
    // drained like a round's own, so they start no round.
    void drain_own_writes();

    // Stops the watcher for good and waits until every worker has ended
    // (each finishes the round it is in). Later starts do nothing. The
    // application calls it before its platform goes.
    void shutdown();

private:
    struct Running;
    struct Workers;
    struct Built;
    struct Rebuilds;

    std::expected<void, std::string> replace(platform::Platform& platform,
                                             const std::expected<velmont_core::Settings, velmont_core::CoreError>& settings);
    static std::expected<Built, std::string> build(
        const std::expected<velmont_core::Settings, velmont_core::CoreError>& settings);
    // With `mu_` held, none running.
    std::expected<void, std::string> install(platform::Platform& platform, Built built);
    static void rebuild_while_wanted(const std::shared_ptr<Rebuilds>& rebuilds, platform::Platform& platform);
    void take_down();

    mutable std::mutex mu_;
    std::unique_ptr<Running> running_;
    std::shared_ptr<Workers> workers_;
    std::shared_ptr<Rebuilds> rebuilds_;
    bool closed_ = false;
};

// One round now, whether or not the watcher runs: every scanned item counts
// as known, so nothing new is switched on; current selections are repaired
// and refreshed. Fails with the settings error and sends nothing when the
// settings cannot be read.
std::expected<RoundReport, velmont_core::CoreError> resync_now(WatcherState& watcher, platform::Platform& platform);

// "sources-changed" (with the report as its payload when the round left
// anything undone, else null), "workspace-changed", "suite-store-changed"
// (external) and "skills-favorites-changed", in this order; a failed send
// is skipped.
void emit_refresh(platform::Platform& platform, const RoundReport& report = {});

}  // namespace velmont_deck::watcher

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::watcher::RoundReport> {
    static Value write(const velmont_deck::watcher::RoundReport& r) {
        Value o = Value::object();
        o.push("failures", to_value(r.failures));
        return o;
    }
};

template <>
struct Codec<velmont_deck::watcher::SuiteStoreChangedEvent> {
    static Value write(const velmont_deck::watcher::SuiteStoreChangedEvent& e) {
        Value o = Value::object();
        o.push("kind", e.kind);
        o.push("suiteId", to_value(e.suite_id));
        return o;
    }
};
}  // namespace velmont_core::json
