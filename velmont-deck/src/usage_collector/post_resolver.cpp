#include "usage_collector/post_resolver.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mimalloc.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;

struct PostResolver::Impl {
    explicit Impl(asio::thread_pool& pool) : pool(pool.get_executor()) {}

    // On a thread of its own, until it has been idle for a while or the
    // resolver closes.
    static void serve(const std::shared_ptr<Impl>& self) {
        ::pthread_setname_np(::pthread_self(), "vd-post-paths");
        std::unique_lock lock(self->mu);
        for (;;) {
            ++self->idle;
            const bool woken = self->cv.wait_for(lock, idle_for, [&] { return self->closed || !self->work.empty(); });
            --self->idle;
            if (!woken || self->closed) break;
            Waiting next = std::move(self->work.front());
            self->work.pop_front();
            lock.unlock();
            Then then = Clock::now() < next.due ? next.work() : nullptr;
            next.work = nullptr;
            lock.lock();
            // Posted only while the pool is there: it is closed before it stops.
            if (!self->closed && then) asio::post(self->pool, std::move(then));
        }
        --self->threads;
        lock.unlock();
        // What other threads freed of what it made (the rows the writer
        // stored) is taken back first: only then are those pages free, and
        // given back to the system as the thread ends (freed_memory).
        mi_collect(true);
    }

    struct Waiting {
        Work work;
        Clock::time_point due;
    };

    // With `mu` held: what has waited past its bound, taken out to be let
    // go of once the lock is given back.
    std::deque<Waiting> overdue() {
        std::deque<Waiting> late;
        const Clock::time_point now = Clock::now();
        for (auto at = work.begin(); at != work.end();) {
            if (at->due > now) {
                ++at;
                continue;
            }
            late.push_back(std::move(*at));
            at = work.erase(at);
        }
        return late;
    }

    asio::thread_pool::executor_type pool;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Waiting> work;
    unsigned threads = 0;
    unsigned idle = 0;
    bool closed = false;
};

PostResolver::PostResolver(asio::thread_pool& pool) : impl_(std::make_shared<Impl>(pool)) {}

PostResolver::~PostResolver() { close(); }

bool PostResolver::run(Work work, Clock::time_point due) {
    std::deque<Impl::Waiting> late;
    std::lock_guard lock(impl_->mu);
    late = impl_->overdue();
    if (impl_->closed || impl_->work.size() >= most_waiting) return false;
    impl_->work.push_back(Impl::Waiting{std::move(work), due});
    if (impl_->idle >= impl_->work.size()) {
        impl_->cv.notify_one();
        return true;
    }
    if (impl_->threads >= most_threads) return true;
    try {
        std::thread([impl = impl_] { Impl::serve(impl); }).detach();
        ++impl_->threads;
    } catch (const std::system_error&) {
        // No thread to be had now: the work waits for one that comes free,
        // and its post passes its bound meanwhile.
    }
    return true;
}

void PostResolver::close() {
    std::deque<Impl::Waiting> dropped;
    {
        std::lock_guard lock(impl_->mu);
        impl_->closed = true;
        dropped.swap(impl_->work);
    }
    impl_->cv.notify_all();
}

}  // namespace velmont_deck::usage_collector
