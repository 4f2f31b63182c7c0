#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvane::core {
namespace {

TEST(ManualClock, SleepReturnsOnlyOnceTimeHasBeenAdvancedPastItsDeadline) {
    ManualClock clock(100.0);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep(20.0);
        woke = true;
    });
    ASSERT_TRUE(clock.wait_for_pauses(1));
    clock.advance(19.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    clock.advance(0.5);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_DOUBLE_EQ(clock.now(), 120.0);
    EXPECT_EQ(clock.pauses(), std::vector<double>{20.0});
}

TEST(ManualClock, ZeroOrNegativePausesReturnAtOnce) {
    ManualClock clock;
    clock.sleep(0);
    clock.sleep(-3);
    EXPECT_DOUBLE_EQ(clock.now(), 0.0);
    EXPECT_TRUE(clock.pauses().empty());
    EXPECT_FALSE(clock.wait_for_pauses(1, 0.01));
}

TEST(RealClock, SleepsAtLeastTheAskedTime) {
    RealClock clock;
    double start = clock.now();
    clock.sleep(0.05);
    EXPECT_GE(clock.now() - start, 0.05);
}

}  // namespace
}  // namespace tolvane::core
