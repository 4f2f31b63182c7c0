#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_lock.h"
#include "support/temporary_folder.h"
#include "webdriver/driver_service.h"

namespace tolvane::webdriver {
namespace {

namespace fs = std::filesystem;

TEST(AbandonedDriverFolders, OnlyFoldersThatNoRunningServiceHoldsAreRemoved) {
    test::TemporaryFolder parent;
    auto folder_with_driver = [&](const std::string& name) {
        const fs::path folder = parent / name;
        fs::create_directory(folder);
        std::ofstream(folder / "chromedriver") << "a copy of the driver";
        return folder;
    };
    // Left by killed runs: one with its lock file, one from before the lock.
    const fs::path killed = folder_with_driver("kestrix-driver-Ab12Cd");
    std::ofstream(killed / owner_lock_name).flush();
    const fs::path older = folder_with_driver("kestrix-driver-Zz99Yy");
    // A running service's folder: its lock is held.
    const fs::path running = folder_with_driver("kestrix-driver-Run123");
    auto held = platform::FileLock::try_lock(running / owner_lock_name);
    ASSERT_TRUE(held);
    // Names that only look alike, and a link that anyone could have planted
    // in a shared temporary folder, pointing at a folder of value.
    const fs::path other_tag = folder_with_driver("other-driver-Ab12Cd");
    const fs::path longer = folder_with_driver("kestrix-driver-Ab12Cd7");
    const fs::path valued = folder_with_driver("valued");
    fs::create_directory_symlink(valued, parent / "kestrix-driver-Link12");

    remove_abandoned_driver_folders(parent.path());

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(running / "chromedriver")) << "a running service's folder was removed";
    EXPECT_TRUE(fs::exists(other_tag / "chromedriver"));
    EXPECT_TRUE(fs::exists(longer / "chromedriver"));
    EXPECT_TRUE(fs::is_symlink(parent / "kestrix-driver-Link12"));
    EXPECT_TRUE(fs::exists(valued / "chromedriver")) << "the link was followed";

    held.reset();
    remove_abandoned_driver_folders(parent.path());
    EXPECT_FALSE(fs::exists(running)) << "once its service is gone, the folder goes too";
}

}  // namespace
}  // namespace tolvane::webdriver
