#include "toolkit/saved_options.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temporary_folder.h"
#include "toolkit/error.h"

namespace tolvane::toolkit {
namespace {

namespace fs = std::filesystem;
using core::Json;

class SavedOptionsTest : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(m_folders.data_save_directory.value()); }

    fs::path options_path() const { return *m_folders.data_save_directory / "options.mk"; }

    void write_raw(const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(options_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // How many times the page callback ran, and with what.
    std::vector<Json> load() {
        std::vector<Json> received;
        load_last_saved_options(m_folders, [&](const Json& record) { received.push_back(record); });
        return received;
    }

    test::TemporaryFolder m_folder;
    ToolkitFolders m_folders = [this] {
        ToolkitFolders folders;
        folders.data_save_directory = m_folder / "customer_defaults";
        return folders;
    }();
};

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
    EXPECT_TRUE((*read)["min_cpp"].is_number_float());
    EXPECT_TRUE((*read)["zeta"].is_number_integer());
    EXPECT_TRUE((*read)["big"].is_number_unsigned());
}

TEST_F(SavedOptionsTest, TheFileIsPrivateAndNoTemporaryFileStaysBehind) {
    int mask_before = test::current_umask();
    save_all_in_record_path(options_path(), sample_record());
    save_all_in_record_path(options_path(), Json::object());
    EXPECT_EQ(test::mode_of(options_path()), 0600);
    EXPECT_EQ(test::current_umask(), mask_before);
    std::vector<fs::path> entries(fs::directory_iterator(*m_folders.data_save_directory), {});
    EXPECT_EQ(entries, (std::vector<fs::path>{options_path()}));
}

TEST_F(SavedOptionsTest, TwoSavesReadBackTheSecond) {
    save_selected_options(m_folders, Json{{"first", 1}, {"long", std::string(500, 'x')}});
    save_selected_options(m_folders, Json{{"second", 2}});
    EXPECT_EQ(load(), (std::vector<Json>{Json{{"second", 2}}}));
}

TEST_F(SavedOptionsTest, AnEmptyRecordIsHandedToThePage) {
    save_selected_options(m_folders, Json::object());
    EXPECT_EQ(load(), (std::vector<Json>{Json::object()}));
}

TEST_F(SavedOptionsTest, FilesThatDoNotHoldARecordReadAsNothingSaved) {
    std::vector<std::uint8_t> valid = Json::to_msgpack(sample_record());
    std::vector<std::uint8_t> trailing = valid;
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
        EXPECT_EQ(get_all_in_record_path(options_path()), std::nullopt);
        EXPECT_TRUE(load().empty());
    }
}

TEST_F(SavedOptionsTest, NothingSavedYetCallsNothing) {
    EXPECT_EQ(get_all_in_record_path(options_path()), std::nullopt);
    EXPECT_TRUE(load().empty());
}

TEST_F(SavedOptionsTest, FailedSavesReachTheCallerAndKeepTheOldRecord) {
    save_selected_options(m_folders, Json{{"kept", true}});
    EXPECT_THROW(save_selected_options(m_folders, Json::array({1})), Error);
    EXPECT_THROW(save_all_in_record_path(m_folder / "missing" / "options.mk", Json::object()), fs::filesystem_error);
    EXPECT_EQ(load(), (std::vector<Json>{Json{{"kept", true}}}));

    ToolkitFolders no_folder;
    EXPECT_THROW(save_selected_options(no_folder, Json::object()), Error);
    bool called = false;
    load_last_saved_options(no_folder, [&](const Json&) { called = true; });
    EXPECT_FALSE(called);
}

TEST_F(SavedOptionsTest, ASaveKilledHalfWayLeavesAWholeRecord) {
    // Large records make the write long enough that the kill usually lands in it.
    Json first = Json{{"which", "first"}, {"padding", std::string(1 << 20, 'a')}};
    Json second = Json{{"which", "second"}, {"padding", std::string(1 << 20, 'b')}};
    save_all_in_record_path(options_path(), first);

    for (int round = 0; round < 6; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                save_all_in_record_path(options_path(), second);
                save_all_in_record_path(options_path(), first);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 17 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto read = get_all_in_record_path(options_path());
        ASSERT_TRUE(read.has_value()) << "round " << round;
        EXPECT_TRUE(*read == first || *read == second) << "round " << round;
    }
}

}  // namespace
}  // namespace tolvane::toolkit
