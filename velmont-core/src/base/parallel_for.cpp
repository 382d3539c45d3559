#include "base/parallel_for.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmont_core::parallel {

namespace {

// Asked once: the C library reads it from /sys on every call.
std::size_t cores() {
    static const std::size_t n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

// One call's work as the helpers see it. A helper that has not started by
// the time the caller ran out of work does nothing: the caller waits only
// for helpers that started, so a call made from inside another call's work
// never waits on a helper queued behind busy threads.
struct Job {
    std::function<void()> run;
    std::mutex mu;
    std::condition_variable done;
    std::size_t started = 0, finished = 0;
    bool closed = false;

    void help() {
        {
            const std::lock_guard lock(mu);
            if (closed) return;
            ++started;
        }
        run();
        const std::lock_guard lock(mu);
        if (++finished == started) done.notify_all();
    }

    void close_and_wait() {
        std::unique_lock lock(mu);
        closed = true;
        done.wait(lock, [&] { return finished == started; });
    }
};

// Threads kept for the life of the process, so that a call costs a wake-up
// rather than a thread start; each is started when a call first finds no
// idle one for its work, up to one a core less the caller's. Never torn
// down: a thread still waiting at exit holds nothing.
class Workers {
public:
    static Workers& shared() {
        static Workers* w = new Workers(cores() - 1);
        return *w;
    }

    std::size_t capacity() const { return capacity_; }

    void post(const std::shared_ptr<Job>& job, std::size_t helpers) {
        {
            const std::lock_guard lock(mu_);
            for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(job);
            while (idle_ < queue_.size() && threads_.size() < capacity_) {
                try {
                    threads_.emplace_back([this] {
                        ::pthread_setname_np(::pthread_self(), "vd-parallel");
                        serve();
                    });
                } catch (const std::system_error&) {
                    break;  // No more threads to be had: the ones started do.
                }
                ++idle_;
            }
        }
        if (helpers == 1) ready_.notify_one();
        else ready_.notify_all();
    }

private:
    explicit Workers(std::size_t capacity) : capacity_(capacity) {}

    void serve() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
                --idle_;
            }
            job->help();
            const std::lock_guard lock(mu_);
            ++idle_;
        }
    }

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    // Started and waiting for a job.
    std::size_t idle_ = 0;
};

// Calls `task(t)` for every t in [0, tasks) from up to `threads` threads,
// the calling one among them.
void spread(std::size_t tasks, std::size_t threads, const std::function<void(std::size_t)>& task) {
    const std::size_t helpers = threads > 1 ? std::min(threads - 1, Workers::shared().capacity()) : 0;
    if (helpers == 0) {
        for (std::size_t t = 0; t < tasks; ++t) task(t);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto job = std::make_shared<Job>();
    job->run = [&] {
        try {
            for (std::size_t t; !failed.load(std::memory_order_relaxed) && (t = next.fetch_add(1)) < tasks;) task(t);
        } catch (...) {
            const std::lock_guard lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
            failed = true;
        }
    };
    Workers::shared().post(job, helpers);
    job->run();
    // Helpers still queued find the job closed and never touch what `run`
    // refers to, which ends with this call.
    job->close_and_wait();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) {
    // Below this many items a thread costs more than it saves.
    constexpr std::size_t items_per_thread = 16;
    spread(count, std::min(cores(), count / items_per_thread), work);
}

void for_each_run(std::size_t count, std::size_t run, const std::function<void(std::size_t, std::size_t)>& work) {
    run = std::max<std::size_t>(run, 1);
    const std::size_t runs = (count + run - 1) / run;
    spread(runs, std::min(cores(), runs), [&](std::size_t r) { work(r * run, std::min(count, (r + 1) * run)); });
}

}  // namespace velmont_core::parallel
