/*
 * Checks which data, config and downloads folders follow from a given environment. Each case
 * passes its UserEnvironment directly, so the tests neither read nor change the real variables.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane::platform {
namespace {

struct FolderCase {
    const char* description;
    // Filled in the order home, XDG data, XDG config; an empty string stands for a value that is
    // not set.
    UserEnvironment environment;
    std::optional<std::string> data;
    std::optional<std::string> config;
    std::optional<std::string> downloads;
};

// Keeps a missing folder distinct from an empty path, and lets the results be compared with the
// plain strings of the cases.
std::optional<std::string> text(const std::optional<std::filesystem::path>& path) {
    return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

TEST(UserFolders, FollowTheXdgRulesWithTheHomeAsFallback) {
    const FolderCase cases[] = {
        {"home only", {"/home/u", "", ""}, "/home/u/.local/share", "/home/u/.config", "/home/u/Downloads"},
        {"absolute XDG values win", {"/home/u", "/data/x", "/conf/y"}, "/data/x", "/conf/y", "/home/u/Downloads"},
        {"relative XDG values are ignored",
         {"/home/u", "rel/data", "rel/conf"},
         "/home/u/.local/share",
         "/home/u/.config",
         "/home/u/Downloads"},
        {"no home, XDG set", {"", "/data/x", "/conf/y"}, "/data/x", "/conf/y", std::nullopt},
        {"nothing known", {"", "", ""}, std::nullopt, std::nullopt, std::nullopt},
        {"relative home is no home", {"home/u", "", ""}, std::nullopt, std::nullopt, std::nullopt},
    };
    // The trace names the failing case, since the checks are the same for all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(text(application_data_folder(c.environment)), c.data);
        EXPECT_EQ(text(config_folder(c.environment)), c.config);
        EXPECT_EQ(text(downloads_folder(c.environment)), c.downloads);
    }
}

}  // namespace
}  // namespace tolvane::platform
