// The threads a post's work on the file system runs on: one caught in a
// file system that stopped answering holds no later post's work, at most a
// few are caught, and a closed resolver hands nothing back to its pool.

#include "usage_collector/post_resolver.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using velmont_deck::usage_collector::PostResolver;
using namespace std::chrono_literals;

// Work that waits until let go of, as a stat on a stalled mount does.
class Stall {
public:
    PostResolver::Work work(std::function<void()> then = [] {}) {
        return [this, then = std::move(then)]() -> PostResolver::Then {
            std::unique_lock lock(mu_);
            ++caught_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
            return then;
        };
    }
    // Whether `n` works are caught, within a few seconds.
    bool caught(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return caught_ >= n; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    ~Stall() { release(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int caught_ = 0;
    bool released_ = false;
};

// Counts what was handed back to the pool.
struct Handed {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void add() {
        std::lock_guard lock(mu);
        ++n;
        cv.notify_all();
    }
    bool reaches(int want, std::chrono::milliseconds within = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, within, [&] { return n >= want; });
    }
};

std::size_t threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(PostResolverTest, AThreadCaughtInAFileSystemHoldsNoLaterWorkUpToAFewCaught) {
    boost::asio::thread_pool pool(2);
    Stall stall;
    Handed handed;
    PostResolver resolver(pool);
    auto quick = [&] { return [&]() -> PostResolver::Then { return [&] { handed.add(); }; }; };

    resolver.run(stall.work());
    ASSERT_TRUE(stall.caught(1));
    resolver.run(quick());
    EXPECT_TRUE(handed.reaches(1)) << "the next work waited for the caught thread";

    for (unsigned n = 1; n < PostResolver::most_threads; ++n) resolver.run(stall.work([&] { handed.add(); }));
    ASSERT_TRUE(stall.caught(static_cast<int>(PostResolver::most_threads)));
    resolver.run(quick());
    // No thread past the few: it waits for one to come free.
    EXPECT_FALSE(handed.reaches(2, 200ms));
    stall.release();
    EXPECT_TRUE(handed.reaches(2 + static_cast<int>(PostResolver::most_threads) - 1));
    resolver.close();
    pool.join();
}

TEST(PostResolverTest, AClosedResolverHandsNothingBackAndItsIdleThreadsEnd) {
    boost::asio::thread_pool pool(1);
    const std::size_t with_pool = threads();
    Stall stall;
    Handed handed;
    {
        PostResolver resolver(pool);
        resolver.run(stall.work([&] { handed.add(); }));
        ASSERT_TRUE(stall.caught(1));
        resolver.run([&]() -> PostResolver::Then { return [&] { handed.add(); }; });
        EXPECT_TRUE(handed.reaches(1));
        resolver.close();
        resolver.run([&]() -> PostResolver::Then { return [&] { handed.add(); }; });
        // The caught one comes back after the close: what it hands back is dropped.
        stall.release();
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (threads() > with_pool && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads(), with_pool);
    pool.join();
    EXPECT_EQ(handed.n, 1);
}

}  // namespace
