/*
 * Checks that primary_screen_size() gives the fallback of 1366 by 768 when no display can be
 * reached, whether named by argument or by DISPLAY.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {
namespace {

TEST(Screen, WithoutAReachableDisplayTheFallbackSizeIsUsed) {
    const std::vector<std::optional<std::string>> displays = {
        std::nullopt, "", ":9871", "no display here", "unix:9871.0",
    };
    for (const auto& display : displays) {
        EXPECT_EQ(primary_screen_size(display), k_fallback_screen_size) << display.value_or("(none)");
    }
}

TEST(Screen, AnUnsetDisplayVariableGivesTheFallbackSize) {
    const char* before = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv() may not survive the change to the environment.
    std::optional<std::string> saved = before == nullptr ? std::nullopt : std::optional<std::string>(before);
    ::unsetenv("DISPLAY");
    // Asked while DISPLAY is unset; the checks wait until it is restored.
    const ScreenSize size = primary_screen_size();
    if (saved) {
        ::setenv("DISPLAY", saved->c_str(), 1);
    }
    EXPECT_EQ(size.width, 1366);
    EXPECT_EQ(size.height, 768);
}

}  // namespace
}  // namespace tolvane::platform
