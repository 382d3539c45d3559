#include "base/parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmont_core::parallel {
namespace {

TEST(ParallelFor, EveryIndexIsWorkedOnExactlyOnce) {
    // Small counts run on the calling thread, large ones on several.
    for (std::size_t count : {0u, 1u, 15u, 17u, 1000u, 100000u}) {
        std::vector<std::atomic<int>> seen(count);
        for_each_index(count, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << count;
    }
}

TEST(ParallelFor, AnExceptionReachesTheCallerAfterEveryThreadStopped) {
    std::atomic<int> running{0};
    EXPECT_THROW(for_each_index(10000,
                                [&](std::size_t i) {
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
