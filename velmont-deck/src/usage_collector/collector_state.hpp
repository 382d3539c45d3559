#pragma once
// The local usage collector as the shell runs it: started on the configured
// port with the configured token (and again when either changes), stopped
// when usage tracing is switched off, probed, brought back when it does not
// answer, and watched by an hourly health check that tells the user once
// per failure episode. A spool drainer replays, every 30 s, what the tracer
// script could not post, and attributes what a stopped collector kept.
//
// The collector's listener, connections and timers run on a pool of its
// own, so that storing a burst of posts never holds up the UI's commands.
// The pool is made by the first start, with the catalogs it attributes
// against, and let go of when tracing is switched off: while it is off, the
// collector holds no thread at all (but a look, or a post's work, left
// behind in a file system that does not answer), and the two timers wait
// for the next start. No look at the library, and no post's work on the
// file system (post_resolver), is waited for by a start, a switch-off or a
// quit.
// Locks: the server slot and the health record each have their own; the
// health lock serialises whole checks and recoveries and may be held while
// either of the others is taken; the two are never held together. The
// pool's lock is taken last.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "usage/usage_attribution.hpp"
#include "usage/usage_catalog.hpp"
#include "usage_collector/catalog_looks.hpp"
#include "usage_collector/collector_server.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class CatalogCache;
class UsageWriter;

// The payload of "usage-tracing-health-failed".
struct UsageTracingHealthFailure {
    uint8_t attempts = 3;
    std::string message;
};

struct UsageToolTracingDiagnostic {
    velmont_core::ToolId tool = velmont_core::ToolId::Codex;
    bool hook_installed = false;
    std::optional<std::string> last_captured_at;
    uint32_t resolved_event_count = 0;
    uint32_t unresolved_event_count = 0;
};

struct UsageTracingStatus {
    bool enabled = false;
    bool collector_running = false;
    uint16_t collector_port = 0;
    std::optional<std::string> db_path;
    std::vector<velmont_core::ToolId> supported_tools;
    uint32_t stored_event_count = 0;
    uint32_t resolved_event_count = 0;
    uint32_t unresolved_event_count = 0;
    std::vector<UsageToolTracingDiagnostic> tool_diagnostics;
    // What else holds the port while tracing is on and this collector does
    // not answer there.
    PortHolder port_held_by = PortHolder::Nobody;
};

struct UsageTracerHooksSyncResult {
    UsageTracingStatus status;
    std::vector<velmont_core::ToolId> synced_tools;
};

// The collector's pool while tracing is on. Its connections wait for the
// writer without a thread, and never for a look at the library (which runs
// on a thread of its own) nor for what a post looks at on disk (on the
// resolver's), so a few serve 64 of them; the timers' work (the health
// checks, the spool drains) and a start's re-resolution take at most one
// of them at a time.
inline constexpr unsigned collector_threads = 4;

inline constexpr std::string_view health_failure_message =
    "Local usage tracing is paused. Restart Velmont Deck to resume collection.";

class UsageCollectorState {
public:
    // `scan` is the catalogs' look at the library; `bounds` how long posts
    // wait for one.
    explicit UsageCollectorState(
        velmont_core::usage_catalog::LibraryScan scan = velmont_core::usage_catalog::scan_global_sources,
        LookBounds bounds = {});
    // Ends the timers, the server and its connections.
    ~UsageCollectorState();
    UsageCollectorState(const UsageCollectorState&) = delete;
    UsageCollectorState& operator=(const UsageCollectorState&) = delete;

    // Makes the database ready and serves on the settings' port: a server
    // already running there with the same token stays; one on another port
    // or with another token is replaced. Then, on the pool, once a look at
    // the library has run: attributes the posts a stopped collector kept,
    // re-resolves and purges stored events, and replays the spool.
    std::expected<void, std::string> start(const velmont_core::Settings& settings);
    void stop();
    // start when tracing is on; otherwise stop and clear the failure mark.
    std::expected<void, std::string> apply_settings(const velmont_core::Settings& settings);
    // stop, a pause for the old listener to close, start; the start's
    // failure is left to the next probe.
    void restart(const velmont_core::Settings& settings);
    // The settings were saved: when what the catalogs are built from
    // changed, no post is attributed against them before a look on the new
    // ones ran.
    void settings_saved(const velmont_core::Settings& settings);

    // Probes and, when needed, restarts once and probes again; "usage
    // collector health check failed" when it still does not answer.
    std::expected<void, std::string> ensure_healthy(const velmont_core::Settings& settings);
    // One periodic check on the settings as the file now has them: up to
    // `attempts` restarts, `pause` apart. The payload to send when they all
    // failed and the user has not been told yet.
    std::optional<UsageTracingHealthFailure> check_health(int attempts = 3,
                                                          std::chrono::milliseconds pause = std::chrono::seconds(5));

    // True when the mark was not set yet (it is now).
    bool mark_health_failure();
    void clear_health_failure();

    // Probes the collector when tracing is on (a healthy answer clears the
    // failure mark); a database that cannot be read shows as zero counts.
    UsageTracingStatus status(const velmont_core::Settings& settings);

    // The port of the server this state runs, while one is meant to run.
    std::optional<uint16_t> running_port() const;
    // The port actually bound (the system's choice for port 0).
    std::optional<uint16_t> bound_port() const;

    // Hourly, the first an hour after the pool is made.
    void start_health_checker(platform::Platform& platform);
    // Called on the pool once a start has attributed after a look what
    // waited for one (kept and spooled posts, stored events without a
    // capability) or purged events that name nothing, when there was any
    // of it. Set before the first start.
    void on_reconciled(std::function<void()> told) { reconciled_ = std::move(told); }
    // Each time the pool is made, then every 30 s.
    void start_spool_drainer();

    velmont_core::usage_attribution::AttributionState& attribution() { return *attribution_; }
    // The catalogs of the running pool; null while tracing is off.
    std::shared_ptr<CatalogCache> catalogs();

    // Stops everything for good; later starts do nothing. The application
    // calls it before its platform goes.
    void shutdown();

private:
    struct Pool;
    struct Timer {
        std::chrono::milliseconds first;
        std::chrono::milliseconds period;
        std::function<void()> tick;
    };

    // Runs `tick` while the pool is there: armed now when it is, else when
    // a start makes it.
    void every(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> tick);
    // The collector's pool, made when first needed (with the timers armed on
    // it); null once shut down.
    std::shared_ptr<Pool> pool();
    void arm(const Timer& t);
    // Ends the timers and the pool's threads; `for_good` keeps any other
    // from being made.
    void retire_pool(bool for_good);
    // The running server's writer, reached weakly.
    std::weak_ptr<UsageWriter> current_writer() const;
    // A look, then the kept posts and the spool settled (the drainer's
    // work).
    void settle_what_waits();

    // Shared with a spool drain that a file system holds on the resolver.
    std::shared_ptr<velmont_core::usage_attribution::AttributionState> attribution_;
    const velmont_core::usage_catalog::LibraryScan scan_;
    const LookBounds bounds_;

    // Guards the pool and the timers.
    std::mutex pool_mu_;
    std::shared_ptr<Pool> pool_;
    bool pool_closed_ = false;
    std::vector<Timer> timers_;
    // Cancels each timer armed on the pool.
    std::vector<std::function<void()>> armed_;

    mutable std::mutex slot_mu_;
    std::shared_ptr<CollectorServer> server_;
    std::shared_ptr<UsageWriter> writer_;
    std::optional<uint16_t> running_port_;
    std::string running_token_;
    bool closed_ = false;

    std::mutex health_lock_;
    mutable std::mutex health_mu_;
    bool failure_reported_ = false;

    std::function<void()> reconciled_;

};

// The probe of the collector at the settings' port with their token.
bool probe_collector(const velmont_core::Settings& settings);

}  // namespace velmont_deck::usage_collector

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::usage_collector::UsageTracingHealthFailure> {
    static Value write(const velmont_deck::usage_collector::UsageTracingHealthFailure& f);
};
template <>
struct Codec<velmont_deck::usage_collector::UsageToolTracingDiagnostic> {
    static Value write(const velmont_deck::usage_collector::UsageToolTracingDiagnostic& d);
};
template <>
struct Codec<velmont_deck::usage_collector::UsageTracingStatus> {
    static Value write(const velmont_deck::usage_collector::UsageTracingStatus& s);
};
template <>
struct Codec<velmont_deck::usage_collector::UsageTracerHooksSyncResult> {
    static Value write(const velmont_deck::usage_collector::UsageTracerHooksSyncResult& r);
};
}  // namespace velmont_core::json
