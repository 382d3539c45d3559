#pragma once
// The part of a post's work that looks at the file system beyond the usage
// database: its workspace folders and the repository around them, the
// files it read, the library's statuses its hits lean on. It runs on
// threads of its own, so that a post whose path or project lies on a file
// system that stopped answering (an sshfs or NFS mount whose server went
// away) holds none of the collector's: its connection waits for the work
// without a thread, for a bound, and then the post waits as a miss does.
//
// A thread caught in such a file system is left to end when it answers; the
// next post's work takes another, up to a few, and after that waits for one
// to come free, but never past its caller's bound: what has waited that long
// is let go of unrun, so that while every thread is caught what waits in
// memory stays a few posts' worth. Nobody waits for these threads: closing
// lets the idle ones end at once, and what a thread that was caught hands
// back afterwards is dropped. What it runs therefore holds nothing of the pool (no connection,
// no timer): only what it computes from, and ways to reach the rest weakly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

class PostResolver {
public:
    // What the work hands back, run on the pool; empty for nothing.
    using Then = std::function<void()>;
    using Work = std::function<Then()>;

    explicit PostResolver(boost::asio::thread_pool& pool);
    ~PostResolver();
    PostResolver(const PostResolver&) = delete;
    PostResolver& operator=(const PostResolver&) = delete;

    using Clock = std::chrono::steady_clock;

    // Runs `work` on a thread of the resolver, and what it hands back on
    // the pool, unless the resolver is closed by then; work that has not
    // begun by `due` is let go of unrun. False, and nothing run, once it is
    // closed, or while `most_waiting` works wait for a thread (every thread
    // caught).
    bool run(Work work, Clock::time_point due = Clock::time_point::max());
    // Nothing more is run; what waits is dropped. Never waits for a thread.
    void close();

    // Threads at most, caught ones included.
    static constexpr unsigned most_threads = 4;
    // Work waiting for a thread at most: a post at each of the collector's
    // connections, and the few runs of its own.
    static constexpr std::size_t most_waiting = 72;
    // How long an idle thread waits for more work before it ends.
    static constexpr std::chrono::seconds idle_for{2};

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmont_deck::usage_collector
