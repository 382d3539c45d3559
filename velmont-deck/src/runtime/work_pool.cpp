#include "runtime/work_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velmont_deck {

namespace asio = boost::asio;

struct WorkPool::Impl {
    Impl(std::string n, std::size_t max) : name(std::move(n)), max_threads(std::max<std::size_t>(max, 1)) {}

    const std::string name;
    const std::size_t max_threads;
    asio::io_context io;
    // Keeps the threads waiting for tasks until join().
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
    mutable std::mutex mu;
    // A deque: join() holds on to one while another is added.
    std::deque<std::thread> threads;
    // Posted and not yet finished.
    std::size_t outstanding = 0;

    void finished() {
        const std::lock_guard lock(mu);
        --outstanding;
    }
};

WorkPool::WorkPool(std::string name, std::size_t max_threads)
    : impl_(std::make_unique<Impl>(std::move(name), max_threads)) {}

WorkPool::~WorkPool() {
    stop();
    join();
}

void WorkPool::post(std::function<void()> task) {
    {
        const std::lock_guard lock(impl_->mu);
        ++impl_->outstanding;
        if (impl_->outstanding > impl_->threads.size() && impl_->threads.size() < impl_->max_threads) {
            try {
                impl_->threads.emplace_back([impl = impl_.get()] {
                    ::pthread_setname_np(::pthread_self(), impl->name.c_str());
                    impl->io.run();
                });
            } catch (const std::system_error&) {
                // No thread to be had now: the started ones take the task.
            }
        }
    }
    asio::post(impl_->io, [impl = impl_.get(), task = std::move(task)] {
        struct Done {
            Impl* impl;
            ~Done() { impl->finished(); }
        } done{impl};
        task();
    });
}

asio::io_context& WorkPool::context() { return impl_->io; }

void WorkPool::stop() { impl_->io.stop(); }

void WorkPool::join() {
    impl_->guard.reset();
    // A task still running may start another thread: joined in turn.
    for (std::size_t i = 0;; ++i) {
        std::thread* next = nullptr;
        {
            const std::lock_guard lock(impl_->mu);
            if (i < impl_->threads.size()) next = &impl_->threads[i];
        }
        if (!next) break;
        if (next->joinable()) next->join();
    }
}

std::size_t WorkPool::started_threads() const {
    const std::lock_guard lock(impl_->mu);
    return impl_->threads.size();
}

}  // namespace velmont_deck
