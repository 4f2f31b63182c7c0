/*
 * Covers a record of options kept as one MessagePack map in options.mk. Two functions work on a
 * path, two others on the toolkit's folders, with the loaded record passed to a callback. The
 * tests check that a record survives the round trip, that a file without a proper record reads as
 * nothing saved, and that failed saves keep the old record. The last two kill forked writers
 * during their saves and run the clean-up of leftover temporaries, also while saves are going on.
 */
#include "toolkit/saved_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_files.h"
#include "support/temporary_folder.h"
#include "toolkit/error.h"

namespace tolvane::toolkit {
namespace {

namespace fs = std::filesystem;
using core::Json;

class SavedOptionsTest : public testing::Test {
protected:
    // A save does not create its folder and throws when it is missing, so the folder is made up
    // front.
    void SetUp() override { fs::create_directory(m_folders.data_save_directory.value()); }

    fs::path options_path() const { return *m_folders.data_save_directory / "options.mk"; }

    // Puts arbitrary bytes in place of the record, past the saver and its checks.
    void write_raw(const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(options_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // How many times the page callback ran, and with what.
    std::vector<Json> load() {
        // Collecting the records keeps two outcomes apart: an empty vector means the callback did
        // not run, while one empty object means it ran with an empty record.
        std::vector<Json> received;
        load_last_saved_options(m_folders, [&](const Json& record) { received.push_back(record); });
        return received;
    }

    test::TemporaryFolder m_folder;
    // Filled by a lambda that is called on the spot; it uses `m_folder`, which therefore has to be
    // declared first.
    ToolkitFolders m_folders = [this] {
        ToolkitFolders folders;
        folders.data_save_directory = m_folder / "customer_defaults";
        return folders;
    }();
};

// Keys are deliberately out of alphabetical order, and the numbers include a float with no
// fraction (48.0) and the largest unsigned 64-bit value.
Json sample_record() {
    return Json::parse(R"({
        "zeta": 1, "alpha": -7, "min_cpp": 48.0, "ratio": 0.1, "big": 18446744073709551615,
        "enabled": true, "off": false, "nothing": null, "name": "Zoë ✓", "empty": "",
        "subjects": ["nursing", "law", []],
        "custom": {"b": {"pages": 3, "price": 12.5}, "a": {}},
        "empty_map": {}
    })");
}

TEST_F(SavedOptionsTest, ARecordReadsBackWholeWithKeyOrderAndNumberKinds) {
    Json record = sample_record();
    save_all_in_record_path(options_path(), record);
    auto read = get_all_in_record_path(options_path());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, record);
    EXPECT_EQ(read->dump(), record.dump()) << "key order is part of the record";
    // Equality treats 48 and 48.0 as the same number, so the kinds are checked on their own.
    EXPECT_TRUE((*read)["min_cpp"].is_number_float());
    EXPECT_TRUE((*read)["zeta"].is_number_integer());
    // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer.
    EXPECT_TRUE((*read)["big"].is_number_unsigned());
}

TEST_F(SavedOptionsTest, TheFileIsPrivateAndNoTemporaryFileStaysBehind) {
    // The umask belongs to the whole process, so a save that changed it would affect files created
    // elsewhere.
    int mask_before = test::current_umask();
    save_all_in_record_path(options_path(), sample_record());
    // Saves over an existing file, so the mode is checked after a replacement and not just after a
    // first save.
    save_all_in_record_path(options_path(), Json::object());
    EXPECT_EQ(test::mode_of(options_path()), 0600);
    EXPECT_EQ(test::current_umask(), mask_before);
    std::vector<fs::path> entries(fs::directory_iterator(*m_folders.data_save_directory), {});
    EXPECT_EQ(entries, (std::vector<fs::path>{options_path()}));
}

TEST_F(SavedOptionsTest, TwoSavesReadBackTheSecond) {
    // Much longer than the next record: if its tail were left in the file, the second would be
    // followed by extra bytes and read as nothing saved.
    save_selected_options(m_folders, Json{{"first", 1}, {"long", std::string(500, 'x')}});
    save_selected_options(m_folders, Json{{"second", 2}});
    EXPECT_EQ(load(), (std::vector<Json>{Json{{"second", 2}}}));
}

TEST_F(SavedOptionsTest, AnEmptyRecordIsHandedToThePage) {
    save_selected_options(m_folders, Json::object());
    // An empty record is still a saved one, so the callback runs once.
    EXPECT_EQ(load(), (std::vector<Json>{Json::object()}));
}

TEST_F(SavedOptionsTest, FilesThatDoNotHoldARecordReadAsNothingSaved) {
    std::vector<std::uint8_t> valid = Json::to_msgpack(sample_record());
    std::vector<std::uint8_t> trailing = valid;
    // One byte more than a whole record: the reader must use up the file to its end, not stop at
    // the first valid value.
    trailing.push_back(0x01);
    // A map whose one text value is not UTF-8.
    std::vector<std::uint8_t> bad_text = {0x81, 0xa1, 'k', 0xa2, 0xff, 0xfe};
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"zero length", {}},
        {"cut off", std::vector<std::uint8_t>(valid.begin(), valid.end() - 3)},
        {"only the start", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 1)},
        {"junk", {0xc1, 0x00, 0x13, 0x37}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"a list, not a map", Json::to_msgpack(Json::array({1, 2}))},
        {"a number, not a map", {0x05}},
        {"bytes after the record", trailing},
        {"text that is not UTF-8", bad_text},
        {"huge declared length", {0xdf, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& [description, bytes] : cases) {
        SCOPED_TRACE(description);
        write_raw(bytes);
        // Each file goes through both readers: one gives an empty result, the other does not call
        // the page. Neither throws.
        EXPECT_EQ(get_all_in_record_path(options_path()), std::nullopt);
        EXPECT_TRUE(load().empty());
    }
}

TEST_F(SavedOptionsTest, NothingSavedYetCallsNothing) {
    // A file that does not exist is treated like one without a record.
    EXPECT_EQ(get_all_in_record_path(options_path()), std::nullopt);
    EXPECT_TRUE(load().empty());
}

TEST_F(SavedOptionsTest, FailedSavesReachTheCallerAndKeepTheOldRecord) {
    save_selected_options(m_folders, Json{{"kept", true}});
    // Valid JSON, but a record has to be an object.
    EXPECT_THROW(save_selected_options(m_folders, Json::array({1})), Error);
    EXPECT_THROW(save_all_in_record_path(m_folder / "missing" / "options.mk", Json::object()), fs::filesystem_error);
    // Neither failed save may have touched the file, so the first record is still there.
    EXPECT_EQ(load(), (std::vector<Json>{Json{{"kept", true}}}));

    // With no folder set, saving throws, as the options would be lost, while loading just has
    // nothing to hand over.
    ToolkitFolders no_folder;
    EXPECT_THROW(save_selected_options(no_folder, Json::object()), Error);
    bool called = false;
    load_last_saved_options(no_folder, [&](const Json&) { called = true; });
    EXPECT_FALSE(called);
}

TEST_F(SavedOptionsTest, ASaveKilledHalfWayLeavesAWholeRecord) {
    // Large records make the write long enough that the kill usually lands in it.
    Json first = Json{{"which", "first"}, {"padding", std::string(1 << 20, 'a')}};
    // The same size as the first record but with another letter, so a file mixed from both would
    // equal neither.
    Json second = Json{{"which", "second"}, {"padding", std::string(1 << 20, 'b')}};
    save_all_in_record_path(options_path(), first);

    for (int round = 0; round < 6; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child has no way out of this loop but the kill, so it does not go on to run the
            // rest of the tests as a second process.
            for (;;) {
                // Alternating the two records lets the kill land in a replacement in either
                // direction.
                save_all_in_record_path(options_path(), second);
                save_all_in_record_path(options_path(), first);
            }
        }
        // Waits 40, 57, 74 and so on up to 125 ms, so the kills hit different points of the saves.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 17 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        // Read only after waitpid has returned, when the child is gone and nothing writes to the
        // file any more.
        auto read = get_all_in_record_path(options_path());
        ASSERT_TRUE(read.has_value()) << "round " << round;
        EXPECT_TRUE(*read == first || *read == second) << "round " << round;
    }
}

// The temporary files of the save's folder, by name.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // True only if the name starts with the prefix. The record itself, options.mk, has no
        // leading dot and is not counted.
        if (name.rfind(".options.mk.", 0) == 0) {
            names.push_back(name);
        }
    }
    // A directory is listed in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SavedOptionsTest, TheTemporariesOfKilledSavesAreRemovedButNotOneBeingWritten) {
    const fs::path folder = *m_folders.data_save_directory;
    Json big = Json{{"padding", std::string(1 << 20, 'a')}};
    save_all_in_record_path(options_path(), big);
    // Killed in the middle of its saves, a writer leaves its temporary.
    for (int round = 0; round < 20 && temporaries_in(folder).empty(); ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                save_all_in_record_path(options_path(), big);
            }
        }
        // Waits 7 ms longer each round, from 30 ms on, until a kill leaves a temporary behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 7 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    const auto killed = temporaries_in(folder);
    ASSERT_FALSE(killed.empty()) << "no kill landed in a save";
    // A start-up comes later than that: the temporaries are older by then.
    const auto a_minute_ago = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const auto& name : killed) {
        fs::last_write_time(folder / name, a_minute_ago);
    }
    // A save that has been under way as long is held by its writer. Names
    // alike that are no temporary of the record's, and a link planted under
    // a temporary's name, stay; so does the link's target.
    std::ofstream(folder / ".options.mk.HeLd12") << "x";
    // Made as old as the abandoned ones, so that its age does not set it apart from them.
    fs::last_write_time(folder / ".options.mk.HeLd12", a_minute_ago);
    const int writer = ::open((folder / ".options.mk.HeLd12").c_str(), O_RDWR | O_CLOEXEC);
    // The lock belongs to the open descriptor, so `writer` has to stay open until the clean-up
    // below has run.
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // Eight characters follow the prefix here, against six in HeLd12 and Link01.
    std::ofstream(folder / ".options.mk.toolong7") << "x";
    std::ofstream(folder / "notes.txt") << "x";
    std::ofstream(m_folder / "outside") << "kept";
    fs::create_symlink(m_folder / "outside", folder / ".options.mk.Link01");

    platform::remove_abandoned_temporaries(options_path());
    ::close(writer);
    // In sorted order, where capitals come before small letters. The names found in `killed` must
    // all be gone.
    EXPECT_EQ(temporaries_in(folder),
              (std::vector<std::string>{".options.mk.HeLd12", ".options.mk.Link01", ".options.mk.toolong7"}));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(m_folder / "outside"));
    EXPECT_EQ(get_all_in_record_path(options_path()), big);

    // A clean-up that runs while another copy of the program saves never
    // takes the temporary from under it: every save lands.
    for (const char* name : {".options.mk.HeLd12", ".options.mk.Link01", ".options.mk.toolong7"}) {
        // Cleared away so that the folder can be expected to hold no temporaries at the end. For
        // the link, only the link itself is removed.
        fs::remove(folder / name);
    }
    // Atomic because the cleaner thread reads it while this one writes it.
    std::atomic<bool> saving{true};
    std::thread cleaner([&] {
        while (saving) {
            platform::remove_abandoned_temporaries(options_path());
        }
    });
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
        try {
            save_all_in_record_path(options_path(), Json{{"save", i}, {"padding", std::string(1 << 18, 'b')}});
        } catch (const std::exception&) {
            // Counted instead of passed on: an exception leaving the test here would destroy the
            // running thread object and end the program.
            ++failed;
        }
    }
    // Has to come before the join, as the cleaner loops until it sees this.
    saving = false;
    cleaner.join();
    EXPECT_EQ(failed, 0);
    // The loop saves 0 to 39, so the last record must be the one on disk.
    EXPECT_EQ(get_all_in_record_path(options_path()).value().at("save"), 39);
    EXPECT_TRUE(temporaries_in(folder).empty());
}

}  // namespace
}  // namespace tolvane::toolkit
