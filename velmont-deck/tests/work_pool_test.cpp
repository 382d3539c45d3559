/*
 * Checks that a WorkPool starts threads only as posted tasks need them, up to its limit, and that
 * join also runs tasks posted by running ones. Tasks are held back with a shared future or a
 * sleep, and finished ones are counted in an atomic.
 */
#include "runtime/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using velmont_deck::WorkPool;
using namespace std::chrono_literals;

TEST(WorkPool, ThreadsStartAsTasksFindThemBusyUpToTheLimit) {
    WorkPool pool("test", 3);
    EXPECT_EQ(pool.started_threads(), 0u);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    auto blocked = [&] {
        released.wait();
        ++ran;
    };
    pool.post(blocked);
    EXPECT_EQ(pool.started_threads(), 1u);
    // Five blocked tasks now share three threads, so two of them must wait for a thread to come
    // free.
    for (int i = 0; i < 4; ++i) pool.post(blocked);
    EXPECT_EQ(pool.started_threads(), 3u);
    release.set_value();
    // Polls for about 5 s at most (500 times 10 ms), so a lost task fails the test instead of
    // hanging it.
    for (int i = 0; i < 500 && ran < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran, 5);

    // One at a time: the thread that is free takes each.
    for (int i = 0; i < 20; ++i) {
        std::promise<void> done;
        pool.post([&] { done.set_value(); });
        done.get_future().wait();
    }
    EXPECT_EQ(pool.started_threads(), 3u);
}

TEST(WorkPool, JoinRunsWhatTasksPostWhileItWaits) {
    std::atomic<int> ran{0};
    {
        WorkPool pool("test", 1);
        pool.post([&] {
            std::this_thread::sleep_for(50ms);
            // Posted after the sleep, when join is most likely already waiting on a single busy
            // thread.
            pool.post([&] { ++ran; });
            ++ran;
        });
        pool.join();
        EXPECT_EQ(ran, 2);
    }
    EXPECT_EQ(ran, 2);
}
