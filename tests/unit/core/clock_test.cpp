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

// A pause that a stop may cut short: both clocks end it once the flag falls,
// which a minute-long pause on either would otherwise never do within the test.
TEST(Clocks, APauseWhileAFlagHoldsEndsWhenTheFlagFalls) {
    RealClock real;
    ManualClock manual;
    for (Clock* clock : {static_cast<Clock*>(&real), static_cast<Clock*>(&manual)}) {
        std::atomic<bool> keep_going{true};
        std::atomic<bool> result{true};
        std::thread sleeper([&] { result = clock->sleep_while(60.0, keep_going); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        keep_going = false;
        sleeper.join();
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(manual.pauses(), std::vector<double>{60.0});
}

TEST(ManualClock, APauseWhileAFlagHoldsPassesWhenAdvanced) {
    ManualClock clock;
    std::atomic<bool> keep_going{true};
    std::atomic<bool> result{false};
    std::thread sleeper([&] { result = clock.sleep_while(60.0, keep_going); });
    ASSERT_TRUE(clock.wait_for_pauses(1));
    clock.advance(60.0);
    sleeper.join();
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace tolvane::core
