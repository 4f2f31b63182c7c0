/*
 * Compares platform_release() with the release that the running kernel reports under /proc, and
 * expects "linux" as the identifier, so it can pass only there.
 */
#include "platform/operating_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tolvane::platform {
namespace {

TEST(OperatingSystem, TheReleaseIsTheRunningKernels) {
    std::ifstream kernel("/proc/sys/kernel/osrelease");
    std::string release;
    ASSERT_TRUE(std::getline(kernel, release));
    EXPECT_EQ(platform_release(), release);
    EXPECT_EQ(platform_identifier(), "linux");
}

}  // namespace
}  // namespace tolvane::platform
