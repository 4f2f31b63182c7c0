/*
 * Checks the data, downloads and configuration folders, first with the real environment of the
 * user and then with environments filled in by hand. The second test shows that the functions go
 * by the UserEnvironment they are given: the same user gets no folder when its fields are empty.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {
namespace {

TEST(UserFoldersOnWindows, TheKnownFoldersAreTheUsersOwnAndExist) {
    const UserEnvironment user = process_user_environment();
    const auto data = application_data_folder(user);
    const auto downloads = downloads_folder(user);
    const auto config = config_folder(user);
    ASSERT_TRUE(data && downloads && config);
    // Each lies in the user's profile, and the data folder is the local,
    // non-roaming one.
    for (const auto& folder : {*data, *downloads, *config}) {
        SCOPED_TRACE(folder.string());
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        // True when the path begins with the profile: the search may match at position 0 alone.
        EXPECT_EQ(folder.string().rfind(user.home, 0), 0u) << "outside the profile " << user.home;
    }
    EXPECT_EQ(data->filename(), "Local");
    EXPECT_EQ(config->filename(), "Roaming");
    EXPECT_NE(*data, *config);
}

TEST(UserFoldersOnWindows, AFolderThatIsMissingOrRelativeIsNone) {
    struct Case {
        std::string value;
        bool found;
    };
    // The absolute path counts as found although the test does not create it; what matters is its
    // form.
    for (const auto& [value, found] :
         {Case{"", false}, Case{"relative\\folder", false}, Case{"C:\\users\\someone\\AppData\\Local", true}}) {
        SCOPED_TRACE(value);
        // One value fills the three fields, so each function meets the same case.
        const UserEnvironment user{.local_app_data = value, .roaming_app_data = value, .downloads = value};
        EXPECT_EQ(application_data_folder(user).has_value(), found);
        EXPECT_EQ(config_folder(user).has_value(), found);
        EXPECT_EQ(downloads_folder(user).has_value(), found);
    }
}

}  // namespace
}  // namespace tolvane::platform
