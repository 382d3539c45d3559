/*
 * Replays scripted page events against PageRecovery on a made-up clock and checks the pause it
 * returns for each end. No timer runs: the steps carry their own times, so long crash loops are
 * tested at once. Each case gets a fresh PageRecovery, because a pause depends on the events
 * before it.
 */
#include "platform/gtk/page_recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

using velmont_deck::gtk::PageRecovery;

namespace {

// One thing that happens to the pages, at a time of the fake clock.
struct Step {
    enum Kind { Ended, Reloading, Back } kind;
    int at_ms;
    // For an end: the pause it waits before the pages load again, -1 for none.
    int pause_ms = -1;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The pages come back `after_ms` into a pause's end, and their process ends `up_ms` later.
std::vector<Step> loop(std::vector<int> pauses_ms, int up_ms) {
    std::vector<Step> steps;
    int now = 0;
    // With pauses 500 and 1000 and up_ms 1000: end at 0, reload at 500, back at 600, then end at
    // 1600, reload at 2600, back at 2700.
    for (int pause : pauses_ms) {
        steps.push_back({Step::Ended, now, pause});
        now += pause;
        steps.push_back({Step::Reloading, now});
        now += 100;
        steps.push_back({Step::Back, now});
        now += up_ms;
    }
    return steps;
}

}  // namespace

TEST(PageRecovery, BringsThePagesBackAfterEveryEndWithAPauseThatGrowsInALoop) {
    // Two cases sit on either side of the ten-second limit. Back at 2100 and ended at 12100 is
    // 10000 ms up, so the pause starts over at 500. Back at 600 and ended at 10599 is 9999 ms up,
    // so it goes on to 1000.
    const Case cases[] = {
        {"a process that ends before the reload has come through: loaded again, after a longer pause",
         {{Step::Ended, 0, 500},
          {Step::Reloading, 500},
          {Step::Ended, 600, 1000},
          {Step::Reloading, 1600},
          {Step::Ended, 1700, 2000},
          {Step::Reloading, 3700},
          {Step::Back, 3800}}},
        {"end after end, up a moment each time: the pause doubles up to its longest",
         loop({500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}, 1000)},
        {"pages that stayed up a while wait the first pause again",
         {{Step::Ended, 0, 500},
          {Step::Reloading, 500},
          {Step::Back, 600},
          {Step::Ended, 1000, 1000},
          {Step::Reloading, 2000},
          {Step::Back, 2100},
          {Step::Ended, 12100, 500}}},
        {"pages up a little less than that are still in the loop",
         {{Step::Ended, 0, 500}, {Step::Reloading, 500}, {Step::Back, 600}, {Step::Ended, 10599, 1000}}},
        {"a reload that never came through is no time up, however long ago the pages last were",
         {{Step::Ended, 0, 500},
          {Step::Reloading, 500},
          {Step::Back, 600},
          {Step::Ended, 1000, 1000},
          {Step::Reloading, 2000},
          {Step::Ended, 15000, 2000}}},
        {"a first end long after the start waits the first pause",
         {{Step::Back, 0}, {Step::Ended, 60000, 500}}},
        {"every window tells of the one end: it counts once, and the next end again",
         {{Step::Ended, 0, 500},
          {Step::Ended, 0, -1},
          {Step::Ended, 20, -1},
          {Step::Reloading, 500},
          {Step::Ended, 600, 1000},
          {Step::Ended, 600, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageRecovery recovery;
        for (const Step& step : c.steps) {
            // The script's milliseconds count from the clock's zero point, not from the real time.
            const auto now = PageRecovery::Clock::time_point{} + std::chrono::milliseconds(step.at_ms);
            switch (step.kind) {
                case Step::Ended: {
                    auto pause = recovery.page_ended(now);
                    // A repeated report of an end already counted must give no pause.
                    if (step.pause_ms < 0) {
                        EXPECT_FALSE(pause) << "at " << step.at_ms;
                    } else {
                        // Stops the test here, as the next line dereferences the pause.
                        ASSERT_TRUE(pause) << "at " << step.at_ms;
                        EXPECT_EQ(*pause, std::chrono::milliseconds(step.pause_ms)) << "at " << step.at_ms;
                    }
                    break;
                }
                case Step::Reloading:
                    // After this an end counts as new even if the pages never came back: reloading
                    // at 500, the end at 600 gets 1000.
                    recovery.reloading();
                    break;
                case Step::Back:
                    recovery.page_back(now);
                    break;
            }
        }
    }
}
