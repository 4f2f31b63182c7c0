/*
 * Tests how a private tree of folders is made at the start and how a profile tree is deleted, on a
 * real file system with POSIX modes. Start-up goes top down: each folder's path is empty if its
 * parent could not be made, and the emptiness passes down to everything below. Deletion has to get
 * past read-only folders inside the tree, yet leave alone what lies outside it or behind a link.
 * The modes are checked as well as the paths, since they are what keeps the tree private.
 */
#include "toolkit/data_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temporary_folder.h"

namespace tolvane::toolkit {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path, int mode = 0600) {
    std::ofstream(path) << "content";
    // Set after writing, so that a file of mode 0400 or 0000 can still be filled, and set exactly,
    // so the process's mask has no say in it.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

class DataFoldersTest : public testing::Test {
protected:
    // The toolkit's start followed by the host's folder steps.
    std::pair<ToolkitFolders, HostFolders> start() {
        ToolkitFolders toolkit = initialise_toolkit_folders(m_data);
        // This call also fills in the toolkit's paths that lie below the product folder, so
        // toolkit may be copied into the result only afterwards.
        HostFolders host = make_product_folders(toolkit, "tolvane");
        return {toolkit, host};
    }

    test::TemporaryFolder m_folder;
    // Not made by the fixture, so the start has to make this folder too.
    fs::path m_data = m_folder / "share";
};

TEST_F(DataFoldersTest, StartUpMakesThePrivateTreeAndLeavesTheMaskAlone) {
    // The mask belongs to the whole process, so a start that changed it and did not put it back
    // would alter the mode of every file made later.
    int mask_before = test::current_umask();
    auto [toolkit, host] = start();
    EXPECT_EQ(test::current_umask(), mask_before);

    fs::path company = m_data / "Corvalis Technologies";
    fs::path product = company / "tolvane";
    EXPECT_EQ(toolkit.default_parent_path, m_data);
    EXPECT_EQ(toolkit.company_specific_directory, company);
    EXPECT_EQ(toolkit.assets_directory, company / "assets");
    EXPECT_EQ(host.software_specific_directory, product);
    EXPECT_EQ(toolkit.data_save_directory, product / "customer_defaults");
    EXPECT_EQ(toolkit.profiles_directory, product / "profiles");
    EXPECT_EQ(toolkit.dynamic_directory, product / "dynamic");
    EXPECT_EQ(host.electron_app_directory, company / "electron");
    EXPECT_EQ(host.temp_directory, company / "temp");
    EXPECT_EQ(host.exe_path, company / "electron" / "electron.exe");
    // The path is only worked out; the start puts no program there.
    EXPECT_FALSE(fs::exists(*host.exe_path));

    for (const auto& folder : {m_data, company / "assets", company, product, product / "customer_defaults",
                               product / "profiles", product / "dynamic", company / "electron", company / "temp"}) {
        EXPECT_EQ(test::mode_of(folder), 0700) << folder;
    }
}

TEST_F(DataFoldersTest, ASecondStartMakesNothing) {
    auto first = start();
    fs::path profiles = *first.first.profiles_directory;
    // 0750 differs from the 0700 the start gives, so a second start that set the mode again would
    // be noticed.
    fs::permissions(profiles, static_cast<fs::perms>(0750));
    make_file(profiles / "marker");
    int mask_before = test::current_umask();

    auto second = start();
    EXPECT_EQ(test::current_umask(), mask_before);
    EXPECT_EQ(second.first.profiles_directory, profiles);
    EXPECT_EQ(second.first.data_save_directory, first.first.data_save_directory);
    EXPECT_EQ(second.second.temp_directory, first.second.temp_directory);
    EXPECT_EQ(test::mode_of(profiles), 0750) << "an existing folder is neither made nor changed";
    EXPECT_TRUE(fs::exists(profiles / "marker"));
}

// get_path() asks only whether something is there, not whether it is a folder, so a caller can be
// handed the path of a plain file.
TEST_F(DataFoldersTest, AFileAtTheFolderPathCountsAsPresent) {
    make_file(m_folder / "taken", 0640);
    EXPECT_EQ(get_path(m_folder.path(), "taken"), m_folder / "taken");
    EXPECT_TRUE(fs::is_regular_file(m_folder / "taken"));
    EXPECT_EQ(test::mode_of(m_folder / "taken"), 0640);
}

// Only the last folder of a path is made, never its parents, and an empty parent gives an empty
// path without touching the disk.
TEST_F(DataFoldersTest, AMissingParentGivesNoPathAndNothingIsMade) {
    EXPECT_EQ(get_path(m_folder / "missing", "child"), std::nullopt);
    EXPECT_FALSE(fs::exists(m_folder / "missing"));
    EXPECT_EQ(get_path(std::nullopt, "child"), std::nullopt);
}

TEST_F(DataFoldersTest, AVendorFolderThatCannotBeMadeLeavesNoPathAllTheWayDown) {
    // A file where the application-data folder should be: nothing can be made below it.
    make_file(m_data);
    auto [toolkit, host] = start();
    // This path is still given because a file at it counts as present; the first empty path is the
    // one below it.
    EXPECT_EQ(toolkit.default_parent_path, m_data);
    EXPECT_EQ(toolkit.company_specific_directory, std::nullopt);
    EXPECT_EQ(host.software_specific_directory, std::nullopt);
    EXPECT_EQ(toolkit.data_save_directory, std::nullopt);
    EXPECT_EQ(toolkit.profiles_directory, std::nullopt);
    EXPECT_EQ(toolkit.dynamic_directory, std::nullopt);
    EXPECT_EQ(host.electron_app_directory, std::nullopt);
    EXPECT_EQ(host.temp_directory, std::nullopt);
    EXPECT_EQ(host.exe_path, std::nullopt);
    EXPECT_EQ(toolkit.assets_directory, std::nullopt);
}

// The first value is a home folder, below which .config is used; the third is a config folder used
// as it is. With all of them empty there is no place for a key.
TEST_F(DataFoldersTest, KeyFileLivesInTheVendorFolderOfTheConfigFolder) {
    EXPECT_EQ(protection_key_path({"/home/u", "", ""}),
              fs::path("/home/u/.config/Corvalis Technologies/protection.key"));
    EXPECT_EQ(protection_key_path({"", "", "/conf"}), fs::path("/conf/Corvalis Technologies/protection.key"));
    EXPECT_EQ(protection_key_path({"", "", ""}), std::nullopt);
}

// Removing an entry needs write permission on its folder, not on the entry. Deletion therefore has
// to open up each folder before emptying it, and must do so before it can even list the one with
// mode 0000.
TEST_F(DataFoldersTest, DeleteFolderRemovesReadOnlyFilesAndFoldersButNothingOutside) {
    fs::path tree = m_folder / "profiles";
    fs::create_directories(tree / "prof_a" / "Default");
    make_file(tree / "prof_a" / "Default" / "Cookies", 0400);
    make_file(tree / "prof_a" / "lock", 0400);
    fs::create_directories(tree / "sealed" / "inner");
    make_file(tree / "sealed" / "inner" / "data");
    make_file(tree / "sealed" / "note", 0000);
    fs::create_directory(tree / "closed");
    make_file(tree / "closed" / "hidden");
    fs::path outside = m_folder / "outside";
    fs::create_directory(outside);
    make_file(outside / "keep");
    // Deletion must remove this link without following it. Changing modes through it would alter
    // the outside folder, which the mode check at the end would reveal.
    fs::create_directory_symlink(outside, tree / "link_to_outside");
    int outside_mode = test::mode_of(outside);
    // Read-only folders, and one that cannot even be listed.
    fs::permissions(tree / "sealed" / "inner", static_cast<fs::perms>(0500));
    fs::permissions(tree / "sealed", static_cast<fs::perms>(0500));
    fs::permissions(tree / "prof_a", static_cast<fs::perms>(0500));
    fs::permissions(tree / "closed", static_cast<fs::perms>(0000));
    fs::permissions(tree, static_cast<fs::perms>(0500));

    // A superuser's deletions ignore modes and would prove nothing, so the work runs where modes
    // apply. An empty text means success.
    std::string failure = test::run_bound_by_file_modes([&]() -> std::string {
        delete_folder(tree);
        return "";
    });
    EXPECT_EQ(failure, "");
    // Looks at the entry itself without following links, so even a dangling link left at this path
    // would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_EQ(test::mode_of(outside), outside_mode);
}

// There is no rollback: a failure part way through leaves a partly emptied tree, and the caller
// learns of it from the exception.
TEST_F(DataFoldersTest, DeleteFolderFailureReachesTheCallerAndKeepsWhatWasRemoved) {
    EXPECT_THROW(delete_folder(m_folder / "never_made"), fs::filesystem_error);

    // The folder holding the tree is read-only and lies outside it, so the
    // tree's content goes but the tree itself cannot.
    fs::path holder = m_folder / "locked";
    fs::path tree = holder / "profiles";
    fs::create_directories(tree / "prof_a");
    make_file(tree / "prof_a" / "Cookies");
    // The last step, removing the tree's own entry, needs write permission here, which 0500
    // withholds.
    fs::permissions(holder, static_cast<fs::perms>(0500));

    std::string outcome = test::run_bound_by_file_modes([&]() -> std::string {
        try {
            delete_folder(tree);
        } catch (const fs::filesystem_error& error) {
            // The error has to name the tree itself; any other path is put in the text so the
            // failed comparison shows where deletion stopped.
            return error.path1() == tree ? "refused" : "refused on " + error.path1().string();
        }
        return "deleted";
    });
    EXPECT_EQ(outcome, "refused");
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_TRUE(fs::is_empty(tree));
    // Deletion may change modes inside the tree only, so the folder above it must still be 0500
    // after the failure.
    EXPECT_EQ(test::mode_of(holder), 0500);
}

// A link given as the tree itself is refused outright, unlike a link found inside a tree, which is
// removed.
TEST_F(DataFoldersTest, DeleteFolderRefusesALinkToAFolder) {
    fs::path outside = m_folder / "outside";
    fs::create_directory(outside);
    make_file(outside / "keep");
    fs::create_directory_symlink(outside, m_folder / "link");
    EXPECT_THROW(delete_folder(m_folder / "link"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

}  // namespace
}  // namespace tolvane::toolkit
