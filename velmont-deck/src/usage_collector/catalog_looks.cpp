#include "usage_collector/catalog_looks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mimalloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "usage_collector/catalog_cache.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;
using core::usage_catalog::GlobalCatalog;

namespace {

// How much longer than the processor time it took a look waits before the
// next one.
constexpr int pause_per_look = 4;
// How many looks as long as the last one the oldest waiting post's bound
// must still leave room for when the next one begins: the next may take
// longer.
constexpr int looks_left_in_bound = 2;

std::shared_ptr<const GlobalCatalog> empty_part() {
    static const auto empty = std::make_shared<const GlobalCatalog>();
    return empty;
}

// The processor time of the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

struct CatalogLooks::Impl {
    Impl(asio::thread_pool& p, std::shared_ptr<CatalogCache> c, LookBounds b)
        : strand(asio::make_strand(p)), due(strand), bound(strand), cache(std::move(c)), bounds(b) {}

    struct Waiter {
        // The latest of what waits here came then.
        Clock::time_point since{};
        Clock::time_point queued{};
        // Runs on the strand once the waiter is served: after a look, or
        // past its bound.
        std::function<void(bool looked)> serve{};
        // Kept posts instead: the last of their rows, while more may join
        // (until a look begins).
        int64_t upto = 0;
        Then then{};
        bool open = false;
    };

    // What a look's own thread shares with the looks that started it: it
    // reports back while they are open, and is told to give up once they
    // close.
    struct Report {
        std::mutex mu;
        Impl* looks = nullptr;
        std::atomic<bool> abandon{false};
    };

    // On the strand from here on.
    void wait(std::shared_ptr<const core::Settings> s, Clock::time_point since, std::function<void(bool looked)> serve) {
        if (closed) return;
        settings = std::move(s);
        waiting.push_back(Waiter{.since = since, .queued = Clock::now(), .serve = std::move(serve)});
        arm_bound();
        start_look();
    }

    // A look that began after the others that wait with it began after
    // this one too: it joins them.
    void keep_waiting(std::shared_ptr<const core::Settings> s, Clock::time_point since, int64_t row, Then then) {
        if (closed) return;
        settings = std::move(s);
        auto joined = std::find_if(waiting.rbegin(), waiting.rend(), [](const Waiter& w) { return w.open; });
        if (joined != waiting.rend()) {
            joined->since = std::max(joined->since, since);
            joined->upto = std::max(joined->upto, row);
            return;
        }
        waiting.push_back(
            Waiter{.since = since, .queued = Clock::now(), .upto = row, .then = std::move(then), .open = true});
        arm_bound();
        start_look();
    }

    // Posted to run after what the strand already holds.
    void serve(Waiter& w, bool looked) {
        if (w.serve) return asio::post(strand, [serve = std::move(w.serve), looked] { serve(looked); });
        asio::post(strand, [upto = w.upto, then = std::move(w.then)] { then(upto); });
    }

    void start_look() {
        if (running || waiting.empty() || closed) return;
        // Paced by what the last look cost the processor, but never so late
        // that the oldest post's bound passes before a look began after it
        // has ended.
        const Clock::time_point latest = waiting.front().queued + bounds.wait - looks_left_in_bound * last_took;
        const Clock::time_point at = std::max(spaced_until, std::min(paced_until, latest));
        if (Clock::now() < at) {
            due.expires_at(at);
            due.async_wait([this](const boost::system::error_code& ec) {
                if (!ec) start_look();
            });
            return;
        }
        running = true;
        // What joins now came after this look began.
        for (Waiter& w : waiting) w.open = false;
        try {
            std::thread([cache = cache, report = report, s = settings] {
                ::pthread_setname_np(::pthread_self(), "vd-catalog-look");
                const Clock::time_point began = Clock::now();
                const std::chrono::nanoseconds cpu_before = thread_cpu_time();
                const uint64_t scans = cache->scans();
                cache->look_at_saved(*s, &report->abandon);
                // What a look that scanned let go of (the last trail and
                // scan, hundreds of thousands of entries behind a large
                // link) goes back to the system now: the next look may be
                // minutes away. One that only checked freed little.
                if (cache->scans() != scans) mi_collect(true);
                const std::chrono::nanoseconds cpu = thread_cpu_time() - cpu_before;
                const Clock::time_point ended = Clock::now();
                std::lock_guard lock(report->mu);
                if (Impl* looks = report->looks)
                    asio::post(looks->strand, [looks, began, ended, cpu] { looks->finished(began, ended, cpu); });
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had now: the bound serves what waits, and the
            // next post tries again.
            running = false;
        }
    }

    void finished(Clock::time_point began, Clock::time_point ended, std::chrono::nanoseconds cpu) {
        running = false;
        spaced_until = began + interval;
        paced_until = ended + std::chrono::duration_cast<Clock::duration>(pause_per_look * cpu);
        last_took = ended - began;
        // Each one after the other on the strand: after a change hundreds
        // may wait, and the pool's other threads go on answering posts.
        std::deque<Waiter> later;
        for (Waiter& w : waiting) {
            if (w.since <= began) serve(w, true);
            else later.push_back(std::move(w));
        }
        waiting = std::move(later);
        arm_bound();
        start_look();
    }

    void arm_bound() {
        if (waiting.empty()) {
            bound.cancel();
            return;
        }
        bound.expires_at(waiting.front().queued + bounds.wait);
        bound.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            const Clock::time_point now = Clock::now();
            while (!waiting.empty() && waiting.front().queued + bounds.wait <= now) {
                serve(waiting.front(), false);
                waiting.pop_front();
            }
            arm_bound();
        });
    }

    asio::strand<asio::thread_pool::executor_type> strand;
    asio::steady_timer due;
    asio::steady_timer bound;
    const std::shared_ptr<CatalogCache> cache;
    const LookBounds bounds;
    std::deque<Waiter> waiting;
    std::shared_ptr<const core::Settings> settings;
    bool running = false;
    Clock::time_point spaced_until{};
    Clock::time_point paced_until{};
    Clock::duration last_took{};
    const std::shared_ptr<Report> report = std::make_shared<Report>();

    std::atomic<bool> closed{false};
    // The waits of `look_now`.
    std::mutex mu;
    std::condition_variable cv;
};

CatalogLooks::CatalogLooks(asio::thread_pool& pool, std::shared_ptr<CatalogCache> cache, LookBounds bounds)
    : impl_(std::make_shared<Impl>(pool, std::move(cache), bounds)) {
    impl_->report->looks = impl_.get();
}

CatalogLooks::~CatalogLooks() { close(); }

void CatalogLooks::close() {
    {
        std::lock_guard lock(impl_->report->mu);
        impl_->report->looks = nullptr;
        impl_->report->abandon = true;
    }
    {
        std::lock_guard lock(impl_->mu);
        impl_->closed = true;
    }
    impl_->cv.notify_all();
}

void CatalogLooks::after(std::shared_ptr<const core::Settings> settings, Clock::time_point since, int64_t row,
                         Then then) {
    Impl* impl = impl_.get();
    asio::post(impl->strand, [impl, settings = std::move(settings), since, row, then = std::move(then)]() mutable {
        impl->keep_waiting(std::move(settings), since, row, std::move(then));
    });
}

void CatalogLooks::prepare(const core::Settings& settings) {
    Impl* impl = impl_.get();
    asio::post(impl->strand, [impl, settings = std::make_shared<const core::Settings>(settings)] {
        impl->wait(settings, Clock::now(), [](bool) {});
    });
}

bool CatalogLooks::look_now(const core::Settings& settings) {
    Impl* impl = impl_.get();
    auto looked = std::make_shared<std::optional<bool>>();
    asio::post(impl->strand, [impl, settings = std::make_shared<const core::Settings>(settings), looked] {
        impl->wait(settings, Clock::now(), [impl, looked](bool after_a_look) {
            {
                std::lock_guard lock(impl->mu);
                *looked = after_a_look;
            }
            impl->cv.notify_all();
        });
    });
    std::unique_lock lock(impl->mu);
    // The bound serves it; the margin is for a pool that stopped.
    impl->cv.wait_for(lock, impl->bounds.wait + std::chrono::seconds(5), [&] { return looked->has_value() || impl->closed; });
    return looked->value_or(false);
}

core::usage_catalog::CatalogSource CatalogLooks::kept_source() {
    // The cache, not the looks: the source may be used after they closed.
    return [cache = impl_->cache](std::string_view tool, const std::vector<std::filesystem::path>& roots) {
        auto kept = cache->kept(tool);
        core::usage_catalog::Catalog catalog(kept ? std::move(kept) : empty_part());
        catalog.add_repository_entries(tool, roots);
        return catalog;
    };
}

}  // namespace velmont_deck::usage_collector
