// Where an updater link's file lands in the Downloads folder, and which last
// segments name no file there at all.
#include "host/updater_download.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::host {
namespace {

TEST(UpdaterPathTest, TheFileIsNamedByTheTextAfterTheLastSlashQueryIncluded) {
    const std::filesystem::path downloads = "/home/writer/Downloads";
    const struct {
        std::string link;
        std::string name;
    } cases[] = {
        {"http://updates.example/tolvane/TolvaneSetup-2.2.exe", "TolvaneSetup-2.2.exe"},
        {"http://updates.example/get?file=setup.exe&v=2.2", "get?file=setup.exe&v=2.2"},
        {"http://updates.example/a/b/update.exe?token=x/y", "y"},
        {"setup.exe", "setup.exe"},
        {"...", "..."},
        {"-rf", "-rf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater_path(downloads, c.link), downloads / c.name) << c.link;
    }
}

TEST(UpdaterPathTest, ASegmentThatNamesNoFileOfTheFolderIsRefused) {
    const std::string refused[] = {
        "http://updates.example/tolvane/",
        "",
        "http://updates.example/.",
        "http://updates.example/..",
        "http://updates.example/..\\..\\Startup\\setup.exe",
        "http://updates.example/C:setup.exe",
        std::string("http://updates.example/setup.exe\0.txt", 38),
    };
    for (const auto& link : refused) {
        EXPECT_EQ(updater_path("/home/writer/Downloads", link), std::nullopt) << link;
    }
}

}  // namespace
}  // namespace tolvane::host
