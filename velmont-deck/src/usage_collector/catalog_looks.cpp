#include "usage_collector/catalog_looks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "usage_collector/catalog_cache.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;
using core::usage_catalog::GlobalCatalog;

namespace {

// How much longer than it took a look waits before the next one.
constexpr int pause_per_look = 4;

std::shared_ptr<const GlobalCatalog> empty_part() {
    static const auto empty = std::make_shared<const GlobalCatalog>();
    return empty;
}

}  // namespace

struct CatalogLooks::Impl {
    Impl(asio::thread_pool& p, CatalogCache& c, LookBounds b)
        : pool(p), strand(asio::make_strand(p)), due(strand), bound(strand), cache(c), bounds(b) {}

    struct Waiter {
        Clock::time_point since;
        Clock::time_point queued;
        // Runs on the strand once the waiter is served.
        std::function<void()> serve;
    };

    std::shared_ptr<const GlobalCatalog> kept_or_empty(const std::string& tool) {
        auto kept = cache.kept(tool);
        return kept ? kept : empty_part();
    }

    // On the strand from here on.
    void wait(const core::Settings& s, Clock::time_point since, std::function<void()> serve) {
        if (closed) return;
        settings = s;
        waiting.push_back(Waiter{since, Clock::now(), std::move(serve)});
        // The oldest beyond the bound are served as things are.
        while (waiting.size() > bounds.posts) serve_front();
        arm_bound();
        start_look();
    }

    void serve_front() {
        asio::post(strand, std::move(waiting.front().serve));
        waiting.pop_front();
    }

    void start_look() {
        if (running || waiting.empty() || closed) return;
        const Clock::time_point now = Clock::now();
        if (now < next_allowed) {
            due.expires_at(next_allowed);
            due.async_wait([this](const boost::system::error_code& ec) {
                if (!ec) start_look();
            });
            return;
        }
        running = true;
        // Beside the strand: the bounds are kept while it runs.
        asio::post(pool, [this, s = *settings] {
            const Clock::time_point began = Clock::now();
            cache.look(s);
            const Clock::time_point ended = Clock::now();
            asio::post(strand, [this, began, ended] { finished(began, ended); });
        });
    }

    void finished(Clock::time_point began, Clock::time_point ended) {
        running = false;
        next_allowed = std::max(began + interval, ended + pause_per_look * (ended - began));
        // Each one after the other on the strand: after a change hundreds
        // may wait, and the pool's other threads go on answering posts.
        std::deque<Waiter> later;
        for (Waiter& w : waiting) {
            if (w.since <= began) asio::post(strand, std::move(w.serve));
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
            while (!waiting.empty() && waiting.front().queued + bounds.wait <= now) serve_front();
            arm_bound();
        });
    }

    asio::thread_pool& pool;
    asio::strand<asio::thread_pool::executor_type> strand;
    asio::steady_timer due;
    asio::steady_timer bound;
    CatalogCache& cache;
    const LookBounds bounds;
    std::deque<Waiter> waiting;
    std::optional<core::Settings> settings;
    bool running = false;
    Clock::time_point next_allowed{};

    std::atomic<bool> closed{false};
    // The drains' waits.
    std::mutex mu;
    std::condition_variable cv;
};

CatalogLooks::CatalogLooks(asio::thread_pool& pool, CatalogCache& cache, LookBounds bounds)
    : impl_(std::make_shared<Impl>(pool, cache, bounds)) {}

CatalogLooks::~CatalogLooks() { close(); }

void CatalogLooks::close() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->closed = true;
    }
    impl_->cv.notify_all();
}

void CatalogLooks::after(const core::Settings& settings, std::string_view tool, Clock::time_point since, Then then) {
    Impl* impl = impl_.get();
    asio::post(impl->strand, [impl, settings, tool = std::string(tool), since, then = std::move(then)]() mutable {
        impl->wait(settings, since, [impl, tool = std::move(tool), then = std::move(then)] {
            then(impl->kept_or_empty(tool));
        });
    });
}

void CatalogLooks::prepare(const core::Settings& settings) {
    Impl* impl = impl_.get();
    asio::post(impl->strand, [impl, settings] { impl->wait(settings, Clock::now(), [] {}); });
}

core::usage_catalog::CatalogSource CatalogLooks::drain_source(const core::Settings& settings) {
    auto waited = std::make_shared<bool>(false);
    Impl* impl = impl_.get();
    return [impl, settings, waited](std::string_view tool, const std::vector<std::filesystem::path>& roots) {
        if (!*waited) {
            *waited = true;
            auto served = std::make_shared<bool>(false);
            asio::post(impl->strand, [impl, settings, served] {
                impl->wait(settings, Clock::now(), [impl, served] {
                    {
                        std::lock_guard lock(impl->mu);
                        *served = true;
                    }
                    impl->cv.notify_all();
                });
            });
            std::unique_lock lock(impl->mu);
            // The bound serves it; the margin is for a pool that stopped.
            impl->cv.wait_for(lock, impl->bounds.wait + std::chrono::seconds(5),
                              [&] { return *served || impl->closed; });
        }
        core::usage_catalog::Catalog catalog(impl->kept_or_empty(std::string(tool)));
        catalog.add_repository_entries(tool, roots);
        return catalog;
    };
}

}  // namespace velmont_deck::usage_collector
