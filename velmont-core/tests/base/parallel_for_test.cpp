/*
 * Runs index loops spread over threads and checks what their callers rely on. Work items leave
 * their traces in atomics, since several threads may write at once, and the test reads those once
 * the call has returned. Besides coverage of the indices, the tests pin down when threads start,
 * that nested calls finish, and that an exception surfaces only after the work has stopped.
 */
#include "base/parallel_for.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmont_core::parallel {
namespace {

// Reads the kernel's status text word by word until the "Threads:" key, whose next word is the
// count. It gives -1 when that key can't be read; two such readings differ by 0, so the test below
// then fails instead of passing.
int threads_now() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    }
    return -1;
}

TEST(ParallelFor, ThreadsStartOnlyAsTheWorkFirstNeedsThem) {
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "one helper is all there could be";
    // In a fresh process, where no call has started a thread yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the growth in threads, so 1 means exactly one helper was
    // started and still lives after the call.
    EXPECT_EXIT(
        {
            const int before = threads_now();
            // Two threads' worth of items: the caller's and one helper's.
            for_each_index(32, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
            std::_Exit(threads_now() - before);
        },
        testing::ExitedWithCode(1), "");
}

TEST(ParallelFor, EveryIndexIsWorkedOnExactlyOnce) {
    // Small counts run on the calling thread, large ones on several.
    for (std::size_t count : {0u, 1u, 15u, 17u, 1000u, 100000u}) {
        std::vector<std::atomic<int>> seen(count);
        for_each_index(count, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << count;
    }
}

TEST(ParallelFor, RunsCoverEveryIndexOnceInConsecutiveStretches) {
    struct Case {
        std::size_t count, run;
    };
    // 1001 is no multiple of 32, so some run must be shorter; a run length of 0 counts as 1.
    for (Case c : {Case{0, 8}, Case{5, 8}, Case{64, 8}, Case{1000, 32}, Case{1001, 32}, Case{10, 0}}) {
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<bool> too_long{false};
        for_each_run(c.count, c.run, [&](std::size_t begin, std::size_t end) {
            if (end <= begin || end - begin > std::max<std::size_t>(c.run, 1)) too_long = true;
            for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
        });
        EXPECT_FALSE(too_long.load()) << c.count << " by " << c.run;
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << c.count;
    }
}

TEST(ParallelFor, WorkThatSpreadsWorkOfItsOwnFinishes) {
    // Every thread busy with an outer call still finishes the inner ones,
    // from several callers at once.
    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            // An inner call that waited for a free helper could hang here, with the helpers all
            // held by outer calls.
            for_each_index(64, [&](std::size_t) {
                for_each_index(64, [&](std::size_t) { total.fetch_add(1); });
            });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 3 * 64 * 64);
}

TEST(ParallelFor, AnExceptionReachesTheCallerAfterEveryThreadStopped) {
    std::atomic<int> running{0};
    EXPECT_THROW(for_each_index(10000,
                                [&](std::size_t i) {
                                    // Thrown before the increment, so the failing item leaves the
                                    // counter balanced; anything but 0 afterwards is an item still
                                    // in progress.
                                    if (i == 500) throw std::runtime_error("no");
                                    running.fetch_add(1);
                                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                                    running.fetch_sub(1);
                                }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace velmont_core::parallel
