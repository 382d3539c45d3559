#include "watcher/watcher.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_projection.hpp"
#include "api/api_scan.hpp"
#include "api/reconcile.hpp"
#include "base/path_compare.hpp"
#include "library/workspace_target_store.hpp"
#include "settings/settings.hpp"
#include "watcher/fs_watcher.hpp"
#include "watcher/projection_lock.hpp"

namespace velmont_deck::watcher {

namespace core = velmont_core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::reconcile::KnownIds;

namespace {

constexpr std::chrono::milliseconds quiet_period = 400ms;
// How long a round, or a resync, waits for the reader to hand over the
// events of its own writes; past it they count as changes again.
constexpr std::chrono::milliseconds drain_limit = 10s;

// The active project's entries that are watched: folders as trees, the
// instruction files by themselves.
constexpr const char* project_folders[] = {".agents", ".agent", ".claude", ".cursor",
                                           ".codex",  ".kiro",  ".github", ".grok"};
constexpr const char* project_files[] = {"AGENTS.md", "CLAUDE.md"};

struct Msg {
    // Drain: a resync wrote into the watched folders and asked the reader
    // for a Synced; Failed: the reader stopped.
    enum class Kind { Changed, Stop, Synced, Drain, Failed };
    Kind kind = Kind::Changed;
    // False for a change in a project folder, where a round's own writes can
    // land; the library, suites and starred-skills files are never written
    // by a round.
    bool library = true;
};

// Unbounded, first in first out, one receiver; closed once every sender is
// gone. Sending never waits.
struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Msg> items;
    int senders = 0;
};

class Sender {
public:
    explicit Sender(std::shared_ptr<Queue> q) : q_(std::move(q)) { adjust(+1); }
    Sender(const Sender& o) : q_(o.q_) { adjust(+1); }
    Sender& operator=(const Sender&) = delete;
    ~Sender() { adjust(-1); }

    void send(Msg m) const {
        {
            std::lock_guard lock(q_->mu);
            q_->items.push_back(m);
        }
        q_->cv.notify_one();
    }

private:
    void adjust(int by) {
        {
            std::lock_guard lock(q_->mu);
            q_->senders += by;
        }
        if (by < 0) q_->cv.notify_one();
    }
    std::shared_ptr<Queue> q_;
};

class Receiver {
public:
    explicit Receiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}

    // None when the channel is closed.
    std::optional<Msg> recv() {
        std::unique_lock lock(q_->mu);
        q_->cv.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
        return take();
    }

    enum class Wait { Got, TimedOut, Closed };
    Wait recv_for(std::chrono::milliseconds limit, Msg& out) {
        std::unique_lock lock(q_->mu);
        if (!q_->cv.wait_for(lock, limit, [&] { return !q_->items.empty() || q_->senders == 0; }))
            return Wait::TimedOut;
        auto m = take();
        if (!m) return Wait::Closed;
        out = *m;
        return Wait::Got;
    }

private:
    std::optional<Msg> take() {
        if (q_->items.empty()) return std::nullopt;
        Msg m = q_->items.front();
        q_->items.pop_front();
        return m;
    }
    std::shared_ptr<Queue> q_;
};

bool inside_git(const fs::path& p) {
    for (const fs::path& part : p)
        if (part == ".git") return true;
    return false;
}

KnownIds ids_of(const core::ScanResult& scan) {
    KnownIds ids;
    for (const core::CapabilityItem& item : scan.items) ids.insert(item.id);
    return ids;
}

struct Projected {
    KnownIds ids;
    RoundReport report;
};

// Scan and reconcile under the projection lock; the events go after it is
// released, so a worker never holds it while a window is told. Without
// known ids every scanned item counts as known (the explicit resync).
std::expected<Projected, core::CoreError> project_round(const KnownIds* known) {
    ProjectionGuard guard = projection_transaction_guard();
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(settings.error());
    core::ScanResult scan = core::api::scan(*settings);
    KnownIds ids = ids_of(scan);
    auto outcomes = core::reconcile::reconcile_all(scan.items, *settings, known ? *known : ids);
    return Projected{std::move(ids), RoundReport{core::reconcile::failures(outcomes)}};
}

}  // namespace

// Live worker threads, so that the application can wait for them to end
// before the platform they send events through goes.
struct WatcherState::Workers {
    std::mutex mu;
    std::condition_variable cv;
    int live = 0;

    void enter() {
        std::lock_guard lock(mu);
        ++live;
    }
    void leave() {
        {
            std::lock_guard lock(mu);
            --live;
        }
        cv.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return live == 0; });
    }
};

struct WatcherState::Running {
    Sender tx;
    std::unique_ptr<fs_watch::FsWatcher> fs;

    bool alive() const { return fs->alive(); }
};

namespace {

struct Worker {
    Receiver rx;
    platform::Platform* platform;
    KnownIds known;
    std::function<void()> sync;

    // Changes waiting for their round, by where they happened.
    bool library_pending = false;
    bool project_pending = false;
    // Synced answers still awaited: until the last one comes (or the limit
    // passes), changes in the project folders are the program's own writes.
    int draining = 0;
    std::chrono::steady_clock::time_point drain_until{};
    // A round's refresh waits until its own writes are read, so a change
    // that a window makes once it is told is never taken for one of them.
    bool refresh_due = false;
    // What that round left undone, told with its refresh.
    RoundReport report{};

    // Ends on Stop, on a reader that failed, or on a closed channel. A
    // round runs once the changes have been quiet for 400 ms; waiting for
    // the reader always has a limit.
    void run() {
        tend_records();
        for (;;) {
            const bool pending = library_pending || project_pending;
            Msg m;
            Receiver::Wait got;
            if (pending) {
                got = rx.recv_for(quiet_period, m);
            } else if (draining > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until -
                                                                                  std::chrono::steady_clock::now());
                got = left.count() > 0 ? rx.recv_for(left, m) : Receiver::Wait::TimedOut;
            } else {
                auto next = rx.recv();
                got = next ? Receiver::Wait::Got : Receiver::Wait::Closed;
                if (next) m = *next;
            }
            if (got == Receiver::Wait::Closed) return;
            if (got == Receiver::Wait::TimedOut) {
                if (pending) {
                    round();
                } else {
                    draining = 0;
                    refresh();
                }
                continue;
            }
            switch (m.kind) {
                case Msg::Kind::Stop:
                case Msg::Kind::Failed: return;
                case Msg::Kind::Synced:
                    if (draining > 0 && --draining == 0) refresh();
                    break;
                case Msg::Kind::Drain:
                    // The resync did what a pending project round would.
                    project_pending = false;
                    expect_synced();
                    break;
                case Msg::Kind::Changed:
                    if (m.library) library_pending = true;
                    else if (draining == 0) project_pending = true;
                    break;
            }
        }
    }

    // As it begins, the watcher tends each switched-on tool's records of
    // copies, as a round does, so that an entry of an earlier build's form
    // is written file by file before the library next changes (a `git
    // pull` then refreshes its copy as the program's), and a copy deleted
    // while the app was closed is forgotten.
    static void tend_records() {
        ProjectionGuard guard = projection_transaction_guard();
        auto settings = core::Settings::load();
        if (!settings) return;
        for (core::ToolId tool : core::all_tools)
            if (core::ResolvedAdapter adapter = core::adapter_registry::resolve(*settings, tool); adapter.enabled)
                core::api::tend_copy_records(adapter);
    }

    void round() {
        // Each round is told: one whose writes are still being read when
        // the next begins is told now.
        refresh();
        library_pending = project_pending = false;
        auto projected = project_round(&known);
        if (!projected) return;
        known = std::move(projected->ids);
        report = std::move(projected->report);
        // Everything the kernel queued up to now is read before the next
        // round may start; the project changes among it are this round's
        // own writes. The windows are told once they are read.
        sync();
        expect_synced();
        refresh_due = true;
    }

    void refresh() {
        if (!refresh_due) return;
        refresh_due = false;
        emit_refresh(*platform, std::exchange(report, {}));
    }

    void expect_synced() {
        ++draining;
        drain_until = std::chrono::steady_clock::now() + drain_limit;
    }
};

}  // namespace

void WatcherState::take_down() {
    if (!running_) return;
    running_->tx.send(Msg{Msg::Kind::Stop});
    running_.reset();
}

// A watcher set up on the settings, with what the library holds now, not
// yet running: everything a rebuild reads from the disk.
struct WatcherState::Built {
    std::shared_ptr<Queue> queue;
    Sender tx;
    std::unique_ptr<fs_watch::FsWatcher> fs;
    KnownIds known;
};

// What a rebuild on its own thread shares with the state: it outlives the
// state when its build hangs on a file system that does not answer.
struct WatcherState::Rebuilds {
    std::mutex mu;
    // None once the state shut down: a rebuild done later is dropped.
    WatcherState* owner = nullptr;
    bool wanted = false;
    bool running = false;
};

WatcherState::WatcherState() : workers_(std::make_shared<Workers>()), rebuilds_(std::make_shared<Rebuilds>()) {
    rebuilds_->owner = this;
}

WatcherState::~WatcherState() { shutdown(); }

std::expected<WatcherState::Built, std::string> WatcherState::build(
    const std::expected<core::Settings, core::CoreError>& settings) {
    if (!settings) return std::unexpected(settings.error().message());

    std::vector<fs::path> library_roots;
    for (const core::SourceConfig& s : settings->resolve_sources()) library_roots.push_back(s.path);
    const fs::path suites = settings->resolved_suites_path();
    const fs::path favorites = settings->resolved_favorites_path();

    auto queue = std::make_shared<Queue>();
    Sender tx(queue);
    auto classify = [library_roots, suites, favorites](const fs::path& p) {
        if (core::path_compare::same_path(p, suites) || core::path_compare::same_path(p, favorites)) return true;
        for (const fs::path& root : library_roots)
            if (core::path_compare::is_at_or_under(root, p)) return true;
        return false;
    };
    auto callback = [events = Sender(tx), classify](const fs_watch::FsEvent& ev) {
        using Kind = fs_watch::FsEvent::Kind;
        switch (ev.kind) {
            case Kind::Synced: events.send(Msg{Msg::Kind::Synced}); return;
            case Kind::Failed: events.send(Msg{Msg::Kind::Failed}); return;
            case Kind::Overflow: events.send(Msg{Msg::Kind::Changed, true}); return;
            case Kind::Changed:
            case Kind::WatchLost:
                // Version-control activity alone never starts a round.
                if (ev.path.empty()) events.send(Msg{Msg::Kind::Changed, true});
                else if (!inside_git(ev.path)) events.send(Msg{Msg::Kind::Changed, classify(ev.path)});
                return;
        }
    };
    auto created = fs_watch::FsWatcher::create(std::move(callback));
    if (!created) return std::unexpected(created.error());
    std::unique_ptr<fs_watch::FsWatcher> watcher = std::move(*created);

    // A path is watched only if it exists now with the expected type; one
    // made later waits for the next rebuild.
    auto limit = [](const std::expected<void, fs_watch::WatchFailure>& r) { return !r && r.error().limit_reached; };
    std::error_code ec;
    for (const fs::path& root : library_roots) {
        if (!fs::is_directory(root, ec)) continue;
        if (auto r = watcher->watch_tree(root); limit(r)) return std::unexpected(r.error().message);
    }
    if (auto active = core::WorkspaceTargetStore().get_active(); active && *active) {
        const fs::path& dir = (*active)->dir;
        for (const char* name : project_folders) {
            if (!fs::is_directory(dir / name, ec)) continue;
            if (auto r = watcher->watch_tree(dir / name); limit(r)) return std::unexpected(r.error().message);
        }
        for (const char* name : project_files) {
            if (!fs::is_regular_file(dir / name, ec)) continue;
            if (auto r = watcher->watch_file(dir / name); limit(r)) return std::unexpected(r.error().message);
        }
    }
    for (const fs::path& file : {suites, favorites}) {
        if (!fs::is_regular_file(file, ec)) continue;
        if (auto r = watcher->watch_file(file); limit(r)) return std::unexpected(r.error().message);
    }

    // Taken without the projection lock: the building side never holds it.
    KnownIds known = ids_of(core::api::scan(*settings));
    return Built{std::move(queue), std::move(tx), std::move(watcher), std::move(known)};
}

std::expected<void, std::string> WatcherState::install(platform::Platform& platform, Built built) {
    workers_->enter();
    try {
        std::thread([worker = Worker{Receiver(built.queue), &platform, std::move(built.known), built.fs->sync_requester()},
                     workers = workers_]() mutable {
            worker.run();
            workers->leave();
        }).detach();
    } catch (const std::system_error& e) {
        workers_->leave();
        return std::unexpected(std::string("cannot start the watcher's worker: ") + e.what());
    }
    running_ = std::make_unique<Running>(Running{std::move(built.tx), std::move(built.fs)});
    return {};
}

std::expected<void, std::string> WatcherState::replace(platform::Platform& platform,
                                                       const std::expected<core::Settings, core::CoreError>& settings) {
    take_down();
    if (closed_) return std::unexpected(std::string("the application is shutting down"));
    auto built = build(settings);
    if (!built) return std::unexpected(built.error());
    return install(platform, std::move(*built));
}

std::expected<void, std::string> WatcherState::start(platform::Platform& platform) {
    std::lock_guard lock(mu_);
    return replace(platform, core::Settings::load());
}

std::expected<void, std::string> WatcherState::start(platform::Platform& platform, const core::Settings& settings) {
    std::lock_guard lock(mu_);
    return replace(platform, settings);
}

void WatcherState::stop() {
    std::lock_guard lock(mu_);
    take_down();
}

void WatcherState::restart_if_running(platform::Platform& platform) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || !running_ || !running_->alive()) return;
    }
    {
        std::lock_guard lock(rebuilds_->mu);
        rebuilds_->wanted = true;
        // The rebuild under way takes it up once it is done.
        if (rebuilds_->running) return;
        rebuilds_->running = true;
    }
    try {
        std::thread([rebuilds = rebuilds_, &platform] { rebuild_while_wanted(rebuilds, platform); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the caller waits for the rebuild.
        rebuild_while_wanted(rebuilds_, platform);
    }
}

void WatcherState::rebuild_while_wanted(const std::shared_ptr<Rebuilds>& rebuilds, platform::Platform& platform) {
    for (;;) {
        {
            std::lock_guard lock(rebuilds->mu);
            if (!rebuilds->wanted || !rebuilds->owner) {
                rebuilds->running = false;
                return;
            }
            rebuilds->wanted = false;
        }
        // Outside every lock: a library on a file system that has stopped
        // answering holds this thread alone.
        auto built = build(core::Settings::load());
        std::lock_guard lock(rebuilds->mu);
        WatcherState* owner = rebuilds->owner;
        if (!owner) continue;
        std::lock_guard state(owner->mu_);
        // A watcher stopped meanwhile stays stopped; one that fails to build
        // is taken down, as a start that fails leaves none.
        if (owner->closed_ || !owner->running_) continue;
        owner->take_down();
        if (built) (void)owner->install(platform, std::move(*built));
    }
}

bool WatcherState::rebuilding() const {
    std::lock_guard lock(rebuilds_->mu);
    return rebuilds_->running;
}

bool WatcherState::running() const {
    std::lock_guard lock(mu_);
    return running_ && running_->alive();
}

std::size_t WatcherState::watch_count() const {
    std::lock_guard lock(mu_);
    return running_ && running_->alive() ? running_->fs->watch_count() : 0;
}

void WatcherState::drain_own_writes() {
    std::lock_guard lock(mu_);
    if (!running_ || !running_->alive()) return;
    // Drain first, so that the Synced it waits for can only come after it.
    running_->tx.send(Msg{Msg::Kind::Drain});
    running_->fs->sync_requester()();
}

void WatcherState::shutdown() {
    {
        std::lock_guard lock(rebuilds_->mu);
        rebuilds_->owner = nullptr;
    }
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        take_down();
    }
    workers_->wait_all();
}

std::expected<RoundReport, core::CoreError> resync_now(WatcherState& watcher, platform::Platform& platform) {
    auto projected = project_round(nullptr);
    if (!projected) return std::unexpected(projected.error());
    // Like a round, the resync's own writes start no round of the watcher.
    watcher.drain_own_writes();
    // The caller hears what was left undone in the answer.
    emit_refresh(platform);
    return std::move(projected->report);
}

void emit_refresh(platform::Platform& platform, const RoundReport& report) {
    (void)platform.emit("sources-changed",
                        report.failures.empty() ? core::json::Value() : core::json::to_value(report));
    (void)platform.emit("workspace-changed", nullptr);
    (void)platform.emit("suite-store-changed",
                   core::json::to_value(SuiteStoreChangedEvent{"external", std::nullopt}));
    (void)platform.emit("skills-favorites-changed", nullptr);
}

}  // namespace velmont_deck::watcher
