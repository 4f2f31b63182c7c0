// The provisioning's two local steps: the ".tmp" clean-up of the electron
// folder and the unpacking's one message for every failure. The whole
// provisioning against the update service is tested against the sandbox.
#include "host/shell_provisioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host_fixture.h"
#include "support/seven_zip.h"
#include "support/temporary_folder.h"

namespace tolvane::host {
namespace {

namespace fs = std::filesystem;

// Lists everything below the folder as relative paths, nested entries included. Directory
// iteration has no fixed order, so the names are sorted to be comparable with a literal list.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The ending must be ".tmp" with its dot and in lower case: "tmp", "electron.7z.TMP" and
// "electron.tmp.7z" all stay. The file in "nested" stays too, although its name fits.
TEST(RemoveAllTmpFilesTest, OnlyEntriesEndingInLowerCaseTmpGoAndSubfoldersAreNotEntered) {
    test::TemporaryFolder folder;
    for (const char* name : {"electron.7z.tmp", "electron.7z.a1B2c3.tmp", "electron.7z.TMP", "notes.Tmp", "electron.7z",
                             "tmp", "electron.tmp.7z"}) {
        std::ofstream(folder / name) << "x";
    }
    fs::create_directories(folder / "nested");
    std::ofstream(folder / "nested" / "inner.tmp") << "x";
    // An empty folder with the ending is removed like a file.
    fs::create_directories(folder / "empty.tmp");
    // Only the link may go; its target electron.7z must still be in the list afterwards.
    fs::create_symlink(folder / "electron.7z", folder / "link.tmp");

    remove_all_tmp_files(folder.path());

    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"electron.7z", "electron.7z.TMP", "electron.tmp.7z",
                                                                 "nested", "nested/inner.tmp", "notes.Tmp", "tmp"}));
}

// Removal is not recursive, so a folder with content cannot be deleted and the error reaches the
// caller. A folder that does not exist fails in the same way instead of counting as already clean.
TEST(RemoveAllTmpFilesTest, ADeletionThatFailsEndsTheCleanUpWithItsError) {
    test::TemporaryFolder folder;
    fs::create_directories(folder / "full.tmp");
    std::ofstream(folder / "full.tmp" / "inside") << "x";
    EXPECT_THROW(remove_all_tmp_files(folder.path()), fs::filesystem_error);
    EXPECT_THROW(remove_all_tmp_files(folder / "missing"), fs::filesystem_error);
}

// The electron folder is made up front because the cases write their archive into it.
class UnzipTest : public testing::HostTest {
protected:
    UnzipTest() { fs::create_directories(electron); }

    fs::path electron = root / "electron";
    fs::path archive = electron / "electron.7z";
};

// The cases share one archive path and run in order: the first needs it absent, and each later one
// writes its own file there. The climbing entry "../electron.exe" would land in root, one level
// above the target, which is where the loop looks for it.
TEST_F(UnzipTest, EveryFailureWritesTheAdministratorMessageBetweenEmptyLines) {
    const std::string expected = "\n***Run application as administrator to complete setup***\n\n";
    const struct {
        const char* why;
        std::function<void()> prepare;
    } cases[] = {
        {"no archive", [] {}},
        {"not an archive", [this] { std::ofstream(archive) << "not a 7z archive"; }},
        {"an entry that climbs out",
         [this] { test::write_7z(archive, {{.name = "../electron.exe", .content = "MZ"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The captured text accumulates, so without this the second case would be compared with
        // two messages.
        console.clear();
        c.prepare();
        provisioning.unzip_7z_file(archive, electron);
        EXPECT_EQ(console.text(), expected);
        EXPECT_FALSE(fs::exists(root / "electron.exe"));
    }
    // Unpacking alone never ends the program, nor calls the page.
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(page.calls().empty());
}

}  // namespace
}  // namespace tolvane::host
