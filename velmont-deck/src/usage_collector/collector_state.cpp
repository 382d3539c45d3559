#include "usage_collector/collector_state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage/usage_catalog.hpp"
#include "usage/usage_pending.hpp"
#include "usage/usage_spool.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/catalog_cache.hpp"
#include "usage_collector/catalog_looks.hpp"
#include "usage_collector/collector_server.hpp"
#include "usage_collector/kept_settling.hpp"
#include "usage_collector/post_resolver.hpp"
#include "usage_collector/spool_replay.hpp"
#include "usage_collector/stalled_places.hpp"
#include "usage_collector/stored_resolution.hpp"
#include "usage_collector/usage_writer.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;
using core::Settings;
using core::usage_store::UsageStore;

namespace {

using Chores = asio::strand<asio::thread_pool::executor_type>;

// A timer that runs its tick on the chores' strand, first after `first`,
// then every `period`, until it is cancelled. The strand orders the ticks
// and the cancel.
struct Ticker : std::enable_shared_from_this<Ticker> {
    Ticker(const Chores& chores, std::chrono::milliseconds p, std::function<void()> t)
        : timer(std::make_shared<asio::steady_timer>(chores)), period(p), tick(std::move(t)) {}

    void arm(std::chrono::milliseconds after) {
        timer->expires_after(after);
        timer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->tick();
            self->arm(self->period);
        });
    }

    std::shared_ptr<asio::steady_timer> timer;
    std::chrono::milliseconds period;
    std::function<void()> tick;
};

enum class Reconcile { StoredEvents, KeptAndSpooledOnly };

// How long a post's work may take on the resolver before the post is kept
// whole and waits as a miss does: the rest of the tracer's second is for
// its commit.
constexpr std::chrono::milliseconds resolve_within{250};

// What waits for a look that saw every change before it: the posts a
// stopped collector kept, the spooled ones and, at a start, the stored
// events without a capability. Only what has something waiting costs a
// look; when none comes (the collector closes, or the bound passes), all
// of it stays as it is for the next drain, never attributed against parts
// that did not look. The attribution looks at what the posts name, so it
// runs on the resolver; `then`, when given, is told once all of it is
// attributed, whether a look came and attributed what waited.
void settle_after_a_look(CatalogLooks& looks, KeptSettling& settling, StoredResolution& resolution, SpoolReplay& replay,
                         const std::function<std::weak_ptr<UsageWriter>()>& writer, const Settings& settings,
                         const std::shared_ptr<core::usage_attribution::AttributionState>& attribution,
                         Reconcile reconcile, std::function<void(bool looked)> then = {}) {
    const UsageStore store;
    // Read before the look: every post kept up to it had that look, and
    // every event stored up to the other was stored before it.
    const int64_t kept = core::usage_pending::last_kept(store).value_or(0);
    const bool spooled = core::usage_spool::has_spooled_posts();
    const int64_t unresolved = reconcile == Reconcile::StoredEvents ? store.unresolved_upto().value_or(0) : 0;
    if ((kept == 0 && !spooled && unresolved == 0) || !looks.look_now(settings)) {
        if (then) then(false);
        return;
    }
    // Told when the last of the kept posts, the stored events and the spool
    // is done.
    // None when nobody waits: a drain every 30 s while the settling is held
    // would leave one more behind each time.
    std::function<void()> one_done;
    if (then) {
        auto left = std::make_shared<std::atomic<int>>((kept > 0) + spooled + (unresolved > 0));
        one_done = [left, then = std::move(then)] {
            if (--*left == 0) then(true);
        };
    }
    const auto skipped = [&] {
        if (one_done) one_done();
    };
    if (kept > 0) settling.again(writer(), kept, one_done);
    auto catalogs = looks.kept_source();
    // One pass at a time: this one skips its turn while another runs.
    if (unresolved > 0 && !resolution.resolve(catalogs, unresolved, one_done)) skipped();
    // One replay at a time: this one skips its turn while another runs.
    if (spooled && !replay.drain(attribution, catalogs, one_done)) skipped();
}

// What a post's work hands back: the rows of what the kept catalog
// resolves and vouches for, with the catalog they were resolved against,
// and what is left to attribute after a look.
struct Prepared {
    std::vector<core::usage_store::UsageEventInput> rows{};
    std::optional<core::usage_catalog::Catalog> catalog{};
    std::optional<core::usage_pending::PendingPost> rest{};
};

// What the kept catalog holds is attributed now while what the hits lean
// on vouches for it; what it misses, and the whole post when it cannot
// vouch, is left to attribute after a look that began after the post came.
Prepared prepare(CatalogCache& catalogs, std::string_view tool, core::usage_attribution::NormalizedBatch batch) {
    Prepared p;
    auto kept = catalogs.kept(tool);
    if (!kept) {
        p.rest = core::usage_pending::pending_post(tool, std::move(batch));
        return p;
    }
    p.catalog.emplace(std::move(kept));
    p.catalog->add_repository_entries(tool, batch.workspace_roots);
    core::usage_attribution::NormalizedBatch whole = batch;
    auto split = core::usage_catalog::split_misses(std::move(batch), *p.catalog, tool);
    if (split.hits > 0 && !catalogs.vouches_for(p.catalog->global(), split)) {
        p.catalog.reset();
        p.rest = core::usage_pending::pending_post(tool, std::move(whole));
        return p;
    }
    p.rows = core::usage_catalog::attribute_batch(std::move(split.resolved), *p.catalog, tool).events;
    if (!split.missed.occurrences.empty()) p.rest = core::usage_pending::pending_post(tool, std::move(split.missed));
    return p;
}

// A post whose work is out on the resolver: answered by the first of that
// work and its bound.
struct Answering {
    explicit Answering(StoreDone d) : done(std::move(d)) {}
    StoreDone take() {
        std::lock_guard lock(mu);
        return std::exchange(done, nullptr);
    }
    std::mutex mu;
    StoreDone done;
};

}  // namespace

bool probe_collector(const Settings& settings) {
    return probe_collector(settings.usage_tracing.collector_port, settings.usage_tracing.collector_token);
}

UsageCollectorState::UsageCollectorState(core::usage_catalog::LibraryScan scan, LookBounds bounds)
    : attribution_(std::make_shared<core::usage_attribution::AttributionState>()),
      scan_(std::move(scan)),
      bounds_(bounds) {}

UsageCollectorState::~UsageCollectorState() { shutdown(); }

// The threads, and one strand for the work of the timers and of a start,
// which may block: it keeps that work to one thread, and the rest serve.
// The catalogs go with it: a pool made anew starts from none.
struct UsageCollectorState::Pool {
    // Threads of its own that join the pool, so that they carry a name.
    asio::thread_pool threads{0};
    Chores chores = asio::make_strand(threads);
    std::vector<std::thread> own;
    // Shared with a look that may outlive the pool.
    const std::shared_ptr<CatalogCache> catalogs;
    // After the threads: what waits there goes before the pool does.
    CatalogLooks looks;
    PostResolver resolver{threads};
    // Shared with the work it notes, which a file system may hold past the
    // pool.
    const std::shared_ptr<StalledPlaces> stalled = std::make_shared<StalledPlaces>(resolve_within);
    KeptSettling settling{threads, resolver, stalled, catalogs, resolve_within};
    StoredResolution resolution{threads, resolver, stalled, resolve_within};
    SpoolReplay replay{threads, resolver, stalled, resolve_within};

    Pool(const core::usage_catalog::LibraryScan& scan, LookBounds bounds)
        : catalogs(std::make_shared<CatalogCache>(scan)), looks(threads, catalogs, bounds) {
        try {
            for (unsigned i = 0; i < collector_threads; ++i)
                own.emplace_back([this] {
                    ::pthread_setname_np(::pthread_self(), "vd-collector");
                    threads.attach();
                });
        } catch (const std::system_error&) {
            // No more threads to be had now: the started ones serve, and a
            // pool of none fails the health checks, which tell the user.
        }
    }
    ~Pool() { stop(); }
    // Handlers not yet run are dropped; the running ones finish, and a look
    // is told to give up and left to end on its own. Never on one of its
    // own threads.
    void stop() {
        // A drain waiting for a look, which will not come now, goes on.
        looks.close();
        resolver.close();
        threads.stop();
        for (std::thread& t : own)
            if (t.joinable()) t.join();
    }
};

std::shared_ptr<UsageCollectorState::Pool> UsageCollectorState::pool() {
    std::lock_guard lock(pool_mu_);
    if (pool_closed_) return nullptr;
    if (!pool_) {
        pool_ = std::make_shared<Pool>(scan_, bounds_);
        // Work caught where a file system stopped answering came back: what
        // was set aside there is tried again now, not at the next drain. On
        // the strand, as the timers' work is, while the pool is there.
        pool_->stalled->when_answered([weak = std::weak_ptr(pool_), this] {
            if (auto runner = weak.lock()) asio::post(runner->chores, [this] { settle_what_waits(); });
        });
        for (const Timer& t : timers_) arm(t);
    }
    return pool_;
}

void UsageCollectorState::arm(const Timer& t) {
    auto ticker = std::make_shared<Ticker>(pool_->chores, t.period, t.tick);
    armed_.push_back([timer = ticker->timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    ticker->arm(t.first);
}

void UsageCollectorState::retire_pool(bool for_good) {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lock(pool_mu_);
        pool_closed_ = pool_closed_ || for_good;
        for (auto& cancel : armed_) cancel();
        armed_.clear();
        pool = std::move(pool_);
    }
    // Joined here, so that a reference a start on one of its threads still
    // holds never ends it there.
    if (pool) pool->stop();
}

std::expected<void, std::string> UsageCollectorState::start(const Settings& settings) {
    // Made first, so that the health checks run while tracing is on even
    // when this start fails, and tell the user. Held, so that a pool let go
    // of meanwhile is not freed under it.
    const std::shared_ptr<Pool> runner = pool();
    if (!runner) return std::unexpected("usage collector is shut down");
    const std::string token = settings.usage_tracing.collector_token;
    if (core::text_trim::trim(token).empty()) return std::unexpected("usage tracing token is empty");
    // Without it every hook post is refused; what fails here shows in the
    // health checks, which write it again.
    (void)core::tracer_hooks::ensure_token_header(token);
    const UsageStore store;
    if (auto ready = store.ensure_ready(); !ready) return std::unexpected(ready.error().message());
    std::lock_guard lock(slot_mu_);
    if (closed_) return std::unexpected("usage collector is shut down");
    // One look at the library for all of it, taken after everything it
    // attributes came: the posts answered before this start (a process
    // killed right after its answer), the stored events still without a
    // capability and the spool. On the pool, so that no start (nor the
    // save or switch that made it) waits for a look; what it settles goes
    // to the writer this start leaves, which it asks for after the look.
    asio::post(runner->chores, [this, runner = runner.get(), settings] {
        settle_after_a_look(runner->looks, runner->settling, runner->resolution, runner->replay,
                            [this] { return current_writer(); }, settings, attribution_, Reconcile::StoredEvents,
                            [this](bool settled) {
                                const auto purged = UsageStore().purge_unattributed_events();
                                if ((settled || purged.value_or(0) > 0) && reconciled_) reconciled_();
                            });
    });
    const uint16_t port = settings.usage_tracing.collector_port;
    if (server_ && running_port_ == port && running_token_ == token) return {};
    if (server_) server_->stop();
    server_.reset();
    writer_.reset();
    // One writer per server: its connection lives as long as the server.
    // The connections reach it weakly, so that it always ends on the
    // thread that lets the server go and never on its own.
    writer_ = std::make_shared<UsageWriter>(store.path());
    std::weak_ptr<UsageWriter> writer = writer_;
    EventStore events{
        .persist =
            [writer, catalogs = runner->catalogs, looks = &runner->looks, resolver = &runner->resolver,
             settling = &runner->settling, stalled = runner->stalled, pool = runner->threads.get_executor(),
             settings = std::make_shared<const Settings>(settings)](
                core::usage_attribution::NormalizedBatch batch, std::string_view tool, Deadline due,
                std::optional<core::post_receipts::PostIdentity> post, StoreDone done) {
                const auto arrived = std::chrono::steady_clock::now();
                if (writer.expired()) return done(std::unexpected("usage collector stopped"));
                // On the pool, with what the post's work made of it, or the
                // whole post kept when its bound came first.
                auto finish = [writer, looks, settling, settings, tool = std::string(tool), arrived, due, post](
                                  Prepared p, StoreDone done) {
                    auto to = writer.lock();
                    if (!to) return done(std::unexpected("usage collector stopped"));
                    if (!p.rest) return to->store(std::move(p.rows), std::move(*p.catalog), due, post, std::move(done));
                    // Attributed after a look that began after the post
                    // came; what waits for it is the row the post is kept
                    // in. The look goes by the settings as their file has
                    // them then, these while it does not read.
                    auto answer = [looks, settings, writer, settling, arrived,
                                   done = std::move(done)](std::expected<int64_t, std::string> kept) mutable {
                        if (!kept) return done(std::unexpected(std::move(kept.error())));
                        looks->after(settings, arrived, *kept,
                                     [writer, settling](int64_t upto) { settling->ready(writer, upto); });
                        done({});
                    };
                    if (p.catalog)
                        to->store_and_keep(std::move(p.rows), std::move(*p.catalog), std::move(*p.rest), due, post,
                                           std::move(answer));
                    else to->keep(std::move(*p.rest), due, post, std::move(answer));
                };
                // Where work of the collector has been caught already: the
                // post waits whole, and no more threads are caught there.
                // So too while every resolving thread is caught: no thread
                // would come for it before its bound.
                auto places = StalledPlaces::of(batch);
                if (stalled->caught_at(places) || stalled->caught() >= PostResolver::most_threads)
                    return finish(Prepared{.rest = core::usage_pending::pending_post(tool, std::move(batch))},
                                  std::move(done));
                auto answering = std::make_shared<Answering>(std::move(done));
                auto bound = std::make_shared<asio::steady_timer>(pool, resolve_within);
                bound->async_wait([bound, answering, finish, tool = std::string(tool), whole = batch](
                                      const boost::system::error_code& ec) mutable {
                    if (ec) return;
                    if (StoreDone done = answering->take())
                        finish(Prepared{.rest = core::usage_pending::pending_post(tool, std::move(whole))}, std::move(done));
                });
                // Reaches the post weakly: a thread caught in a file system
                // keeps nothing of the connection. Let go of unrun once the
                // bound has kept the post.
                resolver->run(
                    [catalogs, stalled, places = std::move(places), finish, answering = std::weak_ptr(answering),
                     bound = std::weak_ptr(bound), tool = std::string(tool),
                     batch = std::move(batch)]() mutable -> PostResolver::Then {
                        const auto looking = stalled->looking_at(std::move(places));
                        Prepared p = prepare(*catalogs, tool, std::move(batch));
                        return [finish, answering, bound, p = std::move(p)]() mutable {
                            auto waiting = answering.lock();
                            StoreDone done = waiting ? waiting->take() : nullptr;
                            if (!done) return;
                            if (auto timer = bound.lock()) timer->cancel();
                            finish(std::move(p), std::move(done));
                        };
                    },
                    arrived + resolve_within);
            },
        .probe =
            [writer, token](Deadline due, StoreDone done) {
                auto to = writer.lock();
                if (!to) return done(std::unexpected("usage collector stopped"));
                // A token file deleted while the collector runs comes back
                // here, not an hour later: without it every post is spooled.
                (void)core::tracer_hooks::ensure_token_header(token);
                to->probe(due, std::move(done));
            },
    };
    auto started = CollectorServer::start(
        runner->threads, port, [this, token, events = std::move(events)](const HttpRequest& request, Respond respond) {
            handle_request(request, token, *attribution_, events, std::move(respond));
        });
    if (!started) return std::unexpected(started.error());
    server_ = std::move(*started);
    running_port_ = port;
    running_token_ = token;
    // The first posts need not wait for the catalogs of the traced tools:
    // asked for now, they are built by the look made ahead.
    for (core::ToolId tool : core::tracer_hooks::synced_tracer_tools(settings))
        (void)runner->catalogs->kept(core::wire_name(tool));
    runner->looks.prepare(settings);
    return {};
}

void UsageCollectorState::stop() {
    std::lock_guard lock(slot_mu_);
    if (server_) server_->stop();
    server_.reset();
    writer_.reset();
    running_port_.reset();
    running_token_.clear();
}

std::expected<void, std::string> UsageCollectorState::apply_settings(const Settings& settings) {
    if (settings.usage_tracing.enabled) return start(settings);
    stop();
    // Nothing of the collector stays running while tracing is off; the
    // next start makes its catalogs anew.
    retire_pool(false);
    clear_health_failure();
    return {};
}

void UsageCollectorState::restart(const Settings& settings) {
    stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)start(settings);
}

void UsageCollectorState::settings_saved(const Settings& settings) {
    if (auto cache = catalogs()) cache->settings_saved(settings);
}

std::shared_ptr<CatalogCache> UsageCollectorState::catalogs() {
    std::lock_guard lock(pool_mu_);
    return pool_ ? pool_->catalogs : nullptr;
}

std::expected<void, std::string> UsageCollectorState::ensure_healthy(const Settings& settings) {
    if (!settings.usage_tracing.enabled) {
        clear_health_failure();
        return {};
    }
    std::lock_guard lock(health_lock_);
    (void)core::tracer_hooks::ensure_token_header(settings.usage_tracing.collector_token);
    if (!probe_collector(settings)) {
        restart(settings);
        if (!probe_collector(settings)) return std::unexpected("usage collector health check failed");
    }
    clear_health_failure();
    return {};
}

std::optional<UsageTracingHealthFailure> UsageCollectorState::check_health(int attempts,
                                                                           std::chrono::milliseconds pause) {
    std::lock_guard lock(health_lock_);
    auto settings = Settings::load();
    if (!settings) return std::nullopt;
    if (settings->usage_tracing.enabled)
        (void)core::tracer_hooks::ensure_token_header(settings->usage_tracing.collector_token);
    if (!settings->usage_tracing.enabled || probe_collector(*settings)) {
        clear_health_failure();
        return std::nullopt;
    }
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) std::this_thread::sleep_for(pause);
        settings = Settings::load();
        if (!settings) return std::nullopt;
        if (!settings->usage_tracing.enabled) {
            clear_health_failure();
            return std::nullopt;
        }
        restart(*settings);
        if (probe_collector(*settings)) {
            clear_health_failure();
            return std::nullopt;
        }
    }
    if (!mark_health_failure()) return std::nullopt;
    return UsageTracingHealthFailure{static_cast<uint8_t>(attempts), std::string(health_failure_message)};
}

bool UsageCollectorState::mark_health_failure() {
    std::lock_guard lock(health_mu_);
    if (failure_reported_) return false;
    failure_reported_ = true;
    return true;
}

void UsageCollectorState::clear_health_failure() {
    std::lock_guard lock(health_mu_);
    failure_reported_ = false;
}

UsageTracingStatus UsageCollectorState::status(const Settings& settings) {
    UsageTracingStatus s;
    s.enabled = settings.usage_tracing.enabled;
    if (s.enabled) {
        // Here too, so that the file comes back while the collector is away.
        (void)core::tracer_hooks::ensure_token_header(settings.usage_tracing.collector_token);
        s.collector_running = probe_collector(settings);
        if (s.collector_running) clear_health_failure();
        else if (bound_port() != settings.usage_tracing.collector_port)
            s.port_held_by = port_holder(settings.usage_tracing.collector_port, settings.usage_tracing.collector_token);
    }
    s.collector_port = settings.usage_tracing.collector_port;
    const UsageStore store;
    s.db_path = core::utf8::lossy(store.path().string());
    s.supported_tools = {core::ToolId::Codex, core::ToolId::Claude, core::ToolId::Cursor, core::ToolId::Kiro,
                         core::ToolId::Grok};
    auto summaries = store.tool_diagnostics();
    for (core::ToolId tool : s.supported_tools) {
        UsageToolTracingDiagnostic d;
        d.tool = tool;
        d.hook_installed = core::tracer_hooks::tracer_hook_installed(settings, tool);
        if (summaries) {
            auto found = std::find_if(summaries->begin(), summaries->end(),
                                      [&](const auto& row) { return row.source_tool == core::wire_name(tool); });
            if (found != summaries->end()) {
                d.last_captured_at = found->last_captured_at;
                d.resolved_event_count = found->resolved_event_count;
                d.unresolved_event_count = found->unresolved_event_count;
            }
        }
        s.tool_diagnostics.push_back(std::move(d));
    }
    s.stored_event_count = store.event_count().value_or(0);
    s.resolved_event_count = store.resolved_event_count().value_or(0);
    s.unresolved_event_count = store.unresolved_event_count().value_or(0);
    return s;
}

std::optional<uint16_t> UsageCollectorState::running_port() const {
    std::lock_guard lock(slot_mu_);
    return running_port_;
}

std::weak_ptr<UsageWriter> UsageCollectorState::current_writer() const {
    std::lock_guard lock(slot_mu_);
    return writer_;
}

std::optional<uint16_t> UsageCollectorState::bound_port() const {
    std::lock_guard lock(slot_mu_);
    if (!server_) return std::nullopt;
    return server_->port();
}

void UsageCollectorState::every(std::chrono::milliseconds first, std::chrono::milliseconds period,
                                std::function<void()> tick) {
    std::lock_guard lock(pool_mu_);
    timers_.push_back(Timer{first, period, std::move(tick)});
    if (pool_) arm(timers_.back());
}

void UsageCollectorState::start_health_checker(platform::Platform& platform) {
    every(std::chrono::hours(1), std::chrono::hours(1), [this, &platform] {
        if (auto failure = check_health())
            (void)platform.emit("usage-tracing-health-failed", core::json::to_value(*failure));
    });
}

void UsageCollectorState::start_spool_drainer() {
    every(std::chrono::milliseconds(0), std::chrono::seconds(30), [this] { settle_what_waits(); });
}

void UsageCollectorState::settle_what_waits() {
    auto settings = Settings::load();
    if (!settings || !settings->usage_tracing.enabled) return;
    std::shared_ptr<Pool> runner;
    {
        std::lock_guard lock(pool_mu_);
        runner = pool_;
    }
    if (!runner) return;
    // Posts kept by a collector whose look never came (it stopped), and
    // those set aside while their file system did not answer.
    settle_after_a_look(runner->looks, runner->settling, runner->resolution, runner->replay,
                        [this] { return current_writer(); }, *settings, attribution_, Reconcile::KeptAndSpooledOnly);
}

void UsageCollectorState::shutdown() {
    {
        std::lock_guard lock(slot_mu_);
        closed_ = true;
        if (server_) server_->stop();
        server_.reset();
        writer_.reset();
        running_port_.reset();
    }
    retire_pool(true);
}

}  // namespace velmont_deck::usage_collector

namespace velmont_core::json {

using namespace velmont_deck::usage_collector;

Value Codec<UsageTracingHealthFailure>::write(const UsageTracingHealthFailure& f) {
    Value o = Value::object();
    o.push("attempts", to_value(static_cast<uint32_t>(f.attempts)));
    o.push("message", f.message);
    return o;
}

Value Codec<UsageToolTracingDiagnostic>::write(const UsageToolTracingDiagnostic& d) {
    Value o = Value::object();
    o.push("tool", to_value(d.tool));
    o.push("hookInstalled", d.hook_installed);
    o.push("lastCapturedAt", to_value(d.last_captured_at));
    o.push("resolvedEventCount", to_value(d.resolved_event_count));
    o.push("unresolvedEventCount", to_value(d.unresolved_event_count));
    return o;
}

Value Codec<UsageTracingStatus>::write(const UsageTracingStatus& s) {
    Value o = Value::object();
    o.push("enabled", s.enabled);
    o.push("collectorRunning", s.collector_running);
    o.push("collectorPort", to_value(s.collector_port));
    o.push("dbPath", to_value(s.db_path));
    o.push("supportedTools", to_value(s.supported_tools));
    o.push("storedEventCount", to_value(s.stored_event_count));
    o.push("resolvedEventCount", to_value(s.resolved_event_count));
    o.push("unresolvedEventCount", to_value(s.unresolved_event_count));
    o.push("toolDiagnostics", to_value(s.tool_diagnostics));
    switch (s.port_held_by) {
        case PortHolder::Nobody: o.push("portHeldBy", nullptr); break;
        case PortHolder::AnotherCollector: o.push("portHeldBy", "anotherVelmontDeck"); break;
        case PortHolder::AnotherProgram: o.push("portHeldBy", "anotherProgram"); break;
    }
    return o;
}

Value Codec<UsageTracerHooksSyncResult>::write(const UsageTracerHooksSyncResult& r) {
    Value o = Value::object();
    o.push("status", to_value(r.status));
    o.push("syncedTools", to_value(r.synced_tools));
    return o;
}

}  // namespace velmont_core::json
