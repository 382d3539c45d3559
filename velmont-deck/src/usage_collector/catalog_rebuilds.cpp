/*
 * Gives each caller a tool's global catalog part recent enough for its post, with one rebuild
 * shared by those that wait together. Calls from outside only post work to one strand, where the
 * per-tool state lives, so that state needs no lock. There a request is answered from the cache at
 * once or queued under the tool's timer; when the timer fires, one rebuild runs and its result
 * goes to the whole queue.
 */
#include "usage_collector/catalog_rebuilds.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usage_collector/catalog_cache.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace core = velmont_core;
using Clock = std::chrono::steady_clock;

struct CatalogRebuilds::Impl {
    Impl(asio::thread_pool& pool, CatalogCache& c) : strand(asio::make_strand(pool)), cache(c) {}

    // One tool's rebuilds; only touched on the strand.
    struct Tool {
        std::optional<Clock::time_point> last_started;
        // Set while a rebuild is due.
        std::unique_ptr<asio::steady_timer> due;
        std::vector<Fresh> waiting;
        core::Settings settings;
    };

    void wait(const core::Settings& settings, const std::string& name, Clock::time_point since,
              std::optional<uint64_t> seen, Fresh then) {
        if (auto kept = cache.kept_since(name, since, seen)) return then(std::move(kept));
        Tool& tool = tools[name];
        tool.waiting.push_back(std::move(then));
        tool.settings = settings;
        // The timer armed by the first waiter serves the later ones too; they only join the queue
        // and replace the settings it will build with.
        if (tool.due) return;
        const Clock::time_point now = Clock::now();
        // With a last start at 10.0 s, a request at 10.2 s is due at 10.5 s, and one at 11.0 s at
        // once.
        tool.due = std::make_unique<asio::steady_timer>(
            strand, tool.last_started ? std::max(now, *tool.last_started + interval) : now);
        // Destroying the timer cancels the wait with an error, and the handler then leaves `this`
        // alone.
        tool.due->async_wait([this, name](const boost::system::error_code& ec) {
            if (!ec) rebuild(name);
        });
    }

    void rebuild(const std::string& name) {
        Tool& tool = tools[name];
        // Whoever asks from now on waits for the next one.
        const std::unique_ptr<asio::steady_timer> fired = std::move(tool.due);
        // Taken before the build, so the interval runs from start to start: after a build of 700
        // ms the next may begin at once.
        tool.last_started = Clock::now();
        std::vector<Fresh> waiting = std::move(tool.waiting);
        tool.waiting.clear();
        auto global = cache.rebuild(tool.settings, name);
        // One after the other on the strand: after a change hundreds may
        // wait, and the pool's other threads go on answering posts.
        for (Fresh& then : waiting) asio::post(strand, [then = std::move(then), global] { then(global); });
    }

    asio::strand<asio::thread_pool::executor_type> strand;
    CatalogCache& cache;
    std::map<std::string, Tool, std::less<>> tools;
};

CatalogRebuilds::CatalogRebuilds(asio::thread_pool& pool, CatalogCache& cache)
    : impl_(std::make_unique<Impl>(pool, cache)) {}

CatalogRebuilds::~CatalogRebuilds() = default;

void CatalogRebuilds::after(const core::Settings& settings, std::string_view tool, Clock::time_point since,
                            std::optional<uint64_t> seen, Fresh then) {
    // The name is copied because the caller's view may be gone when this runs. `impl` is a plain
    // pointer, so the object must outlive the posted work.
    asio::post(impl_->strand, [impl = impl_.get(), settings, name = std::string(tool), since, seen,
                               then = std::move(then)]() mutable {
        impl->wait(settings, name, since, seen, std::move(then));
    });
}

void CatalogRebuilds::prepare(const core::Settings& settings, const std::vector<std::string>& tools) {
    asio::post(impl_->strand, [impl = impl_.get(), settings, tools] {
        for (const std::string& name : tools) {
            // A tool whose rebuild is due already is left to it.
            Impl::Tool& tool = impl->tools[name];
            if (tool.due) continue;
            tool.settings = settings;
            impl->rebuild(name);
        }
    });
}

}  // namespace velmont_deck::usage_collector
