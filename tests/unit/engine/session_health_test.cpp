/*
 * Feeds a SessionHealth made-up times in seconds and checks its two decisions: whether failures
 * have lasted long enough to mean a lost session, and whether another recovery may be taken. Each
 * test owns its object and passes times that only go forward.
 */
#include "engine/session_health.h"

#include <gtest/gtest.h>

namespace tolvane::testing {
namespace {

using engine::SessionHealth;

TEST(SessionHealthTest, OnlyFailuresThatLastAWholeMinuteMeanALostSession) {
    SessionHealth health;
    health.poll_succeeded(10.0);
    EXPECT_FALSE(health.poll_failed(20.0, "status 500"));
    EXPECT_FALSE(health.poll_failed(40.0, "status 500"));
    EXPECT_FALSE(health.poll_failed(79.9, "timed out"));
    EXPECT_EQ(health.failing_since(), 20.0) << "counted from the first failure, not the last good poll";
    EXPECT_EQ(health.last_failure(), "timed out");
    // 80 - 20 = 60, so exactly a minute is enough; 79.9 gave 59.9 and was not.
    EXPECT_TRUE(health.poll_failed(80.0, "timed out"));

    // One good poll ends the run of failures.
    health.poll_succeeded(81.0);
    EXPECT_EQ(health.failing_since(), -1.0);
    EXPECT_EQ(health.last_failure(), "");
    EXPECT_EQ(health.last_good_poll(), 81.0);
    EXPECT_FALSE(health.poll_failed(100.0, "status 500"));
    // 159 - 100 = 59: the success at 81 discarded the run that began at 20.
    EXPECT_FALSE(health.poll_failed(159.0, "status 500"));
}

TEST(SessionHealthTest, ThreeRecoveriesAnHourAndTheFourthOnlyOnceTheFirstIsAnHourOld) {
    SessionHealth health;
    EXPECT_TRUE(health.take_recovery(0.0));
    EXPECT_TRUE(health.take_recovery(600.0));
    EXPECT_TRUE(health.take_recovery(1200.0));
    EXPECT_FALSE(health.take_recovery(3599.0));
    EXPECT_FALSE(health.take_recovery(3599.9)) << "a refusal is not counted, but it does not free a place either";
    // The recovery taken at 0 is now 3600 s old and gives up its place; 600, 1200 and 3600 fill
    // the three.
    EXPECT_TRUE(health.take_recovery(3600.0));
    // The oldest is now the one at 600, only 3500 s old; at 4200 it reaches 3600.
    EXPECT_FALSE(health.take_recovery(4100.0));
    EXPECT_TRUE(health.take_recovery(4200.0));
}

TEST(SessionHealthTest, ARecoveryStartsTheRunOfFailuresAfresh) {
    SessionHealth health;
    health.poll_failed(0.0, "status 500");
    ASSERT_TRUE(health.poll_failed(60.0, "status 500"));
    ASSERT_TRUE(health.take_recovery(61.0));
    EXPECT_EQ(health.failing_since(), -1.0);
    EXPECT_FALSE(health.poll_failed(70.0, "status 500")) << "the renewed session gets its own minute";
    EXPECT_TRUE(health.poll_failed(130.0, "status 500"));
}

}  // namespace
}  // namespace tolvane::testing
