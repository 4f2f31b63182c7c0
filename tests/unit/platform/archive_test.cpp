// Unpacking 7z archives made by libarchive's own writer: what lands where,
// and every way an entry could reach outside the destination folder.
#include "platform/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/seven_zip.h"
#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using Kind = test::ArchiveEntry::Kind;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `folder`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ArchiveTest : public ::testing::Test {
protected:
    ArchiveTest() {
        fs::create_directories(destination);
        fs::create_directories(outside);
    }

    void extract(const std::vector<ArchiveEntry>& entries) {
        test::write_7z(archive, entries);
        extract_7z_archive(archive, destination);
    }

    test::TemporaryFolder root;
    fs::path archive = root / "electron.7z";
    fs::path destination = root / "vendor" / "electron";
    fs::path outside = root / "outside";
};

TEST_F(ArchiveTest, EntriesLandUnderTheirPathsWithOwnerOnlyModes) {
    extract({
        {.name = "electron.exe", .content = "MZ runtime", .mode = 0755},
        {.name = "electron.exe.sig", .content = std::string(64, '\x7f')},
        {.name = "resources", .content = {}, .kind = Kind::Folder, .mode = 0755},
        {.name = "resources/app/default.asar", .content = "asar"},
        {.name = "./locales//en-US.pak", .content = ""},
    });

    EXPECT_EQ(tree(destination),
              (std::vector<std::string>{"electron.exe", "electron.exe.sig", "locales", "locales/en-US.pak", "resources",
                                        "resources/app", "resources/app/default.asar"}));
    EXPECT_EQ(contents(destination / "electron.exe"), "MZ runtime");
    EXPECT_EQ(contents(destination / "electron.exe.sig"), std::string(64, '\x7f'));
    EXPECT_EQ(contents(destination / "resources/app/default.asar"), "asar");
    EXPECT_EQ(fs::file_size(destination / "locales/en-US.pak"), 0u);
    EXPECT_EQ(test::mode_of(destination / "electron.exe"), 0700);
    EXPECT_EQ(test::mode_of(destination / "electron.exe.sig"), 0600);
    EXPECT_EQ(test::mode_of(destination / "resources"), 0700);
}

TEST_F(ArchiveTest, AFileThatIsThereIsReplacedWhole) {
    std::ofstream(destination / "electron.exe") << "an older and much longer runtime";
    fs::permissions(destination / "electron.exe", fs::perms::owner_read | fs::perms::owner_write);

    extract({{.name = "electron.exe", .content = "new", .mode = 0755}});

    EXPECT_EQ(contents(destination / "electron.exe"), "new");
    EXPECT_EQ(test::mode_of(destination / "electron.exe"), 0700);
}

TEST_F(ArchiveTest, EntriesThatWouldLeaveTheFolderRefuseTheExtraction) {
    const fs::path escape = outside / "planted";
    const struct {
        const char* why;
        std::vector<ArchiveEntry> entries;
        const char* reason;
    } cases[] = {
        {"a name that climbs out", {{.name = "../outside/planted", .content = "x"}}, "leaves the destination"},
        {"a good entry before one that climbs out",
         {{.name = "electron.exe", .content = "MZ"}, {.name = "../outside/planted", .content = "x"}},
         "leaves the destination"},
        {"a climb in the middle",
         {{.name = "resources/../../outside/planted", .content = "x"}},
         "leaves the destination"},
        {"an absolute name", {{.name = escape.string(), .content = "x"}}, "has an absolute path"},
        {"a folder that climbs out",
         {{.name = "../outside/planted", .content = {}, .kind = Kind::Folder}},
         "leaves the destination"},
        {"a symbolic link, then a file through it",
         {{.name = "resources", .content = outside.string(), .kind = Kind::Symlink},
          {.name = "resources/planted", .content = "x"}},
         "is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::write_7z(archive, c.entries);
        try {
            extract_7z_archive(archive, destination);
            ADD_FAILURE() << "extracted";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
        }
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_empty(destination)) << tree(destination).front();
    }
}

TEST_F(ArchiveTest, ALinkAlreadyInTheFolderIsNeverFollowed) {
    // Links that something other than the archive left in the folder: one in
    // the place of a folder, one in the place of a file.
    std::ofstream(outside / "victim") << "untouched";
    fs::create_directory_symlink(outside, destination / "resources");
    fs::create_symlink(outside / "victim", destination / "electron.exe");

    for (const auto& entry : {ArchiveEntry{.name = "resources/planted", .content = "x"},
                              ArchiveEntry{.name = "electron.exe", .content = "x"}}) {
        SCOPED_TRACE(entry.name);
        test::write_7z(archive, {entry});
        EXPECT_THROW(extract_7z_archive(archive, destination), std::runtime_error);
    }
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(contents(outside / "victim"), "untouched");
}

TEST_F(ArchiveTest, WhatIsNoReadable7zArchiveIsAnError) {
    EXPECT_THROW(extract_7z_archive(root / "missing.7z", destination), std::runtime_error);

    std::ofstream(archive, std::ios::binary) << "PK\x03\x04 this is not a 7z archive";
    EXPECT_THROW(extract_7z_archive(archive, destination), std::runtime_error);

    // A real archive cut short: its header is at the end, so nothing is read.
    test::write_7z(archive, {{.name = "electron.exe", .content = std::string(4096, 'r')}});
    fs::resize_file(archive, fs::file_size(archive) / 2);
    EXPECT_THROW(extract_7z_archive(archive, destination), std::runtime_error);

    EXPECT_THROW(extract_7z_archive(archive, root / "no-such-folder"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(destination));
}

}  // namespace
}  // namespace tolvane::platform
