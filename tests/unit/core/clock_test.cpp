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

// A clock whose pauses are real but whose calendar a test moves: the
// calendar's pause as every clock but the manual one takes it.
class JumpingCalendar final : public Clock {
public:
    double now() override { return real_clock().now(); }
    void sleep(double seconds) override { real_clock().sleep(seconds); }
    bool sleep_while(double seconds, const std::atomic<bool>& keep_going) override {
        return real_clock().sleep_while(seconds, keep_going);
    }
    double unix_now() override { return calendar; }
    std::atomic<double> calendar{1'700'000'000.0};
};

TEST(Clocks, APauseUntilATimeOfTheCalendarEndsWhenTheCalendarJumpsPastIt) {
    // A machine that sleeps an hour wakes an hour on; a pause until then must
    // not sit out the hour on the clock that stood still.
    JumpingCalendar jumping;
    ManualClock manual(0.0, 1'700'000'000.0);
    const auto jump = [&](Clock& clock, double seconds) {
        if (&clock == &manual) {
            manual.jump_calendar(seconds);
        } else {
            jumping.calendar = jumping.calendar + seconds;
        }
    };
    for (Clock* clock : {static_cast<Clock*>(&jumping), static_cast<Clock*>(&manual)}) {
        std::atomic<bool> keep_going{true};
        std::atomic<bool> ended{false};
        const double target = clock->unix_now() + 3600.0;
        std::thread sleeper([&] {
            EXPECT_TRUE(clock->sleep_until_unix(target, keep_going));
            ended = true;
        });
        // The jump must come while the pause runs: the manual clock says when
        // it has begun; the real one is given a moment.
        if (clock == &manual) {
            EXPECT_TRUE(manual.wait_for_pauses(1)) << "the pause never began";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(ended);
        jump(*clock, 3600.0);
        const auto woke = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!ended && std::chrono::steady_clock::now() < woke) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << "the pause went on after the calendar reached its time";
        keep_going = false;  // frees a sleeper that never woke, so the test ends either way
        sleeper.join();
        // A time already past needs no pause.
        const std::atomic<bool> go{true};
        EXPECT_TRUE(clock->sleep_until_unix(target - 1.0, go));
    }
    EXPECT_EQ(manual.pauses(), std::vector<double>{3600.0});
    EXPECT_DOUBLE_EQ(manual.now(), 0.0) << "the clock stood still";
}

TEST(ManualClock, ItsCalendarMovesWithItButForTheJumps) {
    ManualClock clock(10.0, 1000.0);
    clock.advance(5.0);
    EXPECT_DOUBLE_EQ(clock.unix_now(), 1005.0);
    clock.jump_calendar(-300.0);
    EXPECT_DOUBLE_EQ(clock.unix_now(), 705.0);
    EXPECT_DOUBLE_EQ(clock.now(), 15.0);
    EXPECT_DOUBLE_EQ(ManualClock(42.0).unix_now(), 42.0) << "without a calendar of its own, its time is the calendar";
}

}  // namespace
}  // namespace tolvane::core
