// Unpacking 7z archives made by libarchive's own writer: what lands where,
// every way an entry could reach outside the destination folder, the limits
// that stop an archive bomb, and a failed extraction leaving the folder as it
// found it.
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

    // Writes the archive and expects its extraction to fail for `reason`.
    void expect_refused(const std::vector<ArchiveEntry>& entries, const std::string& reason,
                        const ExtractionLimits& limits = {}) {
        test::write_7z(archive, entries);
        try {
            extract_7z_archive(archive, destination, limits);
            ADD_FAILURE() << "extracted";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(reason));
        }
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

TEST_F(ArchiveTest, OfTwoEntriesWithOneNameTheLaterWins) {
    extract({{.name = "resources/default.asar", .content = "first"},
             {.name = "resources//default.asar", .content = "second"}});

    EXPECT_EQ(tree(destination), (std::vector<std::string>{"resources", "resources/default.asar"}));
    EXPECT_EQ(contents(destination / "resources/default.asar"), "second");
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
        expect_refused(c.entries, c.reason);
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

// What the folder held before an extraction: a file that an archive
// replaces, a folder that it adds to, and a file it leaves alone.
class ArchiveFailureTest : public ArchiveTest {
protected:
    ArchiveFailureTest() {
        fs::create_directories(destination / "locales");
        std::ofstream(destination / "locales" / "en-US.pak") << "english";
        std::ofstream(destination / "electron.exe") << "an older runtime";
        std::ofstream(destination / "electron.7z.TMP") << "not ours";
        before = tree(destination);
    }

    // The folder holds what it held, with the same content, and nothing
    // landed beside it.
    void expect_untouched() {
        EXPECT_EQ(tree(destination), before);
        EXPECT_EQ(contents(destination / "electron.exe"), "an older runtime");
        EXPECT_EQ(contents(destination / "locales" / "en-US.pak"), "english");
        EXPECT_EQ(contents(destination / "electron.7z.TMP"), "not ours");
        EXPECT_TRUE(fs::is_empty(outside));
        std::vector<std::string> everything = {"electron.7z", "outside", "vendor", "vendor/electron"};
        for (const auto& name : before) {
            everything.push_back("vendor/electron/" + name);
        }
        std::sort(everything.begin(), everything.end());
        EXPECT_EQ(tree(root.path()), everything);
    }

    std::vector<std::string> before;
};

TEST_F(ArchiveFailureTest, AnArchivePastALimitStopsAndLeavesNothingOfItself) {
    const std::string megabyte(1 << 20, '\0');
    const struct {
        const char* why;
        ExtractionLimits limits;
        std::vector<ArchiveEntry> entries;
        const char* reason;
    } cases[] = {
        {"one highly compressible file past the bytes",
         {.max_bytes = 1 << 20},
         {{.name = "resources/default.asar", .content = "asar"},
          {.name = "resources/bomb.bin", .content = std::string(8 << 20, '\0')}},
         "more than 1048576 bytes"},
        {"files that pass the bytes together, one replacing a file that was there",
         {.max_bytes = 3 << 20},
         {{.name = "electron.exe", .content = megabyte},
          {.name = "locales/de.pak", .content = megabyte},
          {.name = "new/one.bin", .content = megabyte},
          {.name = "new/two.bin", .content = "x"}},
         "more than 3145728 bytes"},
        {"more entries than allowed",
         {.max_entries = 20},
         [] {
             std::vector<ArchiveEntry> many;
             for (int i = 0; i < 21; ++i) {
                 many.push_back({.name = "many/" + std::to_string(i), .content = "x"});
             }
             return many;
         }(),
         "more than 20 entries"},
        {"folders made on the way count as entries",
         {.max_entries = 6},
         {{.name = "electron.exe", .content = "MZ"}, {.name = "a/b/c/d/e/deep.txt", .content = "x"}},
         "more than 6 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expect_refused(c.entries, c.reason, c.limits);
        EXPECT_LT(fs::file_size(archive), 64u * 1024) << "a bomb is small on disk";
        expect_untouched();
    }
}

TEST_F(ArchiveFailureTest, AnArchiveThatReachesALimitExactlyIsExtracted) {
    // Two files and the folder made for one of them: three entries; 1024 bytes.
    test::write_7z(archive, {{.name = "electron.exe", .content = std::string(1000, 'r')},
                             {.name = "resources/app.asar", .content = std::string(24, 'a')}});
    for (const ExtractionLimits limits : {ExtractionLimits{.max_bytes = 1023}, ExtractionLimits{.max_entries = 2}}) {
        EXPECT_THROW(extract_7z_archive(archive, destination, limits), std::runtime_error);
        expect_untouched();
    }

    extract_7z_archive(archive, destination, {.max_bytes = 1024, .max_entries = 3});

    EXPECT_EQ(contents(destination / "electron.exe"), std::string(1000, 'r'));
    EXPECT_EQ(contents(destination / "resources/app.asar"), std::string(24, 'a'));
}

TEST_F(ArchiveFailureTest, AnEntryRefusedWhileWritingUndoesTheEntriesBeforeIt) {
    const struct {
        const char* why;
        std::vector<ArchiveEntry> entries;
        const char* reason;
    } cases[] = {
        {"a file where a folder stands",
         {{.name = "electron.exe", .content = "MZ new"},
          {.name = "new/x.bin", .content = "x"},
          {.name = "locales", .content = "a file"}},
         "something other than a file stands in its place"},
        {"a folder where the archive has put a file",
         {{.name = "new", .content = "a file"}, {.name = "new/x.bin", .content = "x"}},
         "makes a folder where the archive has a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expect_refused(c.entries, c.reason);
        expect_untouched();
    }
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
