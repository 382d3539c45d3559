#pragma once
// A pool of threads that grows with its load: a thread is started only when
// a task finds every started one busy, up to the pool's limit, so an idle
// program holds no thread that no work asked for. Threads, once started,
// stay until the pool ends: a later burst costs a wake-up, not a start.
//
// Tasks, and the handlers of timers made on its context, run on its threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velmont_deck {

class WorkPool {
public:
    // At least one thread is allowed. The threads carry `name` (at most 15
    // bytes), so that a look at the process tells them apart.
    WorkPool(std::string name, std::size_t max_threads);
    // Stops and joins.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void post(std::function<void()> task);

    // For timers (include <boost/asio/io_context.hpp>). Their handlers count
    // as no task, so no thread is started for them: make them from a task,
    // whose thread is there to run them.
    boost::asio::io_context& context();

    // Tasks not yet started are dropped; the running ones finish.
    void stop();
    // Returns once every task posted (and every task those post) has run,
    // or after stop() once the running ones have; the threads are gone then.
    void join();

    std::size_t started_threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmont_deck
