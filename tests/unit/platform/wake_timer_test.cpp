#include "platform/wake_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeTimer, AnArmingFromAnotherThreadRunsTheWaitOnceOnTheIoThread) {
    // Zero included: to the system a time of zero would disarm the timer.
    for (const auto delay : {0ns, std::chrono::nanoseconds(10ms)}) {
        SCOPED_TRACE(delay.count());
        boost::asio::io_context io;
        WakeTimer timer(io);
        int calls = 0;
        std::thread::id ran_on;
        timer.async_wait([&] {
            ++calls;
            ran_on = std::this_thread::get_id();
        });
        std::thread([&] { timer.arm(delay); }).join();
        // Returns once the wait has run, as no work is left then.
        io.run_for(5s);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
}

TEST(WakeTimer, ALaterArmingReplacesOneNotYetExpiredAndAClosedTimerRunsNothing) {
    boost::asio::io_context io;
    WakeTimer timer(io);
    int calls = 0;
    timer.async_wait([&] { ++calls; });
    timer.arm(60s);
    timer.arm(10ms);
    io.run_for(5s);
    EXPECT_EQ(calls, 1) << "the first arming was not replaced";

    timer.async_wait([&] { ++calls; });
    timer.arm(10ms);
    timer.close();
    io.restart();
    io.run_for(1s);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tolvane::platform
