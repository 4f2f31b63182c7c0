/*
 * Runs XdgFileOpener against a fake xdg-open, a shell script put first on the PATH, and looks at
 * what reached it. The fixture writes the script and changes the PATH before each test, then puts
 * the PATH back. Since open() is expected to return while the program still runs, the tests learn
 * the outcome by polling for the record the script leaves. A failed start is expected to surface
 * from open() itself as std::system_error.
 */
#include "platform/file_opener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

// The fake opener records its argument count and first argument in "record"
// beside itself; while a "hold" file is there it first waits (at most about
// ten seconds) for a "go" file.
constexpr const char* k_fake_opener = R"(#!/bin/sh
dir=$(dirname "$0")
if [ -e "$dir/hold" ]; then
  n=0
  while [ ! -e "$dir/go" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
fi
{ printf '%s\n' "$#"; printf '%s' "$1"; } > "$dir/record.part" && mv "$dir/record.part" "$dir/record"
)";

// Gives an empty string when the file cannot be opened, as happens in zombie_children() when a
// process goes away between the listing and the read.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Exited children of this process whose status nobody collected.
std::vector<int> zombie_children() {
    std::vector<int> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = read_text(entry.path() / "stat");
        // The name in brackets may itself hold spaces and brackets, so the fields are read from
        // after the last one. For "42 (a) b) Z 7" the scan starts at " Z 7" and gives state Z and
        // parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' &&
            parent == ::getpid()) {
            zombies.push_back(std::stoi(name));
        }
    }
    return zombies;
}

// Puts a fake xdg-open first on the PATH for one test.
class FileOpenerTest : public testing::Test {
protected:
    FileOpenerTest() {
        std::filesystem::create_directory(m_bin);
        std::ofstream(m_bin / "xdg-open") << k_fake_opener;
        std::filesystem::permissions(m_bin / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // An unset PATH is kept apart from an empty one, so that the destructor can unset it
        // again.
        m_old_path = path == nullptr ? std::nullopt : std::optional<std::string>(path);
        ::setenv("PATH", (m_bin.string() + ":" + m_old_path.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~FileOpenerTest() override {
        if (m_old_path) {
            ::setenv("PATH", m_old_path->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

    // What the fake opener recorded: "<argument count>\n<first argument>".
    std::optional<std::string> wait_for_record() {
        const auto record = m_bin / "record";
        // At most 400 waits of 25 ms, about ten seconds. The script renames its finished record
        // into place, so a record that exists is complete.
        for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!std::filesystem::exists(record)) {
            return std::nullopt;
        }
        auto text = read_text(record);
        // Removed so that the next wait cannot take this record for its own.
        std::filesystem::remove(record);
        return text;
    }

    // Must stay above m_bin, whose initializer uses it.
    test::TemporaryFolder m_folder;
    std::filesystem::path m_bin = m_folder / "bin";
    std::optional<std::string> m_old_path;
};

TEST_F(FileOpenerTest, ThePathArrivesAsOneArgumentByteForByte) {
    // The path with command substitutions would create this file if a shell evaluated it.
    const std::string canary = (m_folder / "shell-ran").string();
    struct Case {
        std::string path;
        std::string arrives;
    };
    // A relative path with a leading dash is expected with "./" before it, so that the opener
    // cannot take it for an option. "/-not-an-option" begins with a slash and arrives unchanged.
    const std::vector<Case> cases = {
        {"/home/writer/Downloads/Tolvane Setup 2.15.exe", "/home/writer/Downloads/Tolvane Setup 2.15.exe"},
        {"it's a \"quoted\"; name.txt", "it's a \"quoted\"; name.txt"},
        {"$(touch " + canary + ") `touch " + canary + "` *", "$(touch " + canary + ") `touch " + canary + "` *"},
        {"two\nlines & a | pipe > x", "two\nlines & a | pipe > x"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"-rf update.bin", "./-rf update.bin"},
        {"/-not-an-option", "/-not-an-option"},
    };
    XdgFileOpener opener;
    for (const auto& c : cases) {
        opener.open(c.path);
        // The leading 1 is the argument count; a path split at its spaces would give more.
        EXPECT_EQ(wait_for_record(), "1\n" + c.arrives) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(canary)) << "a shell read the path";
}

TEST_F(FileOpenerTest, OpenReturnsWhileTheOpenerRunsAndTheOpenerIsReapedAfterwards) {
    // Made before open(), because the script looks for it only once, at its start.
    std::ofstream(m_bin / "hold").close();
    XdgFileOpener opener;
    opener.open("/tmp/updater.bin");
    // The opener is still waiting for this file, so open() did not wait for it.
    std::ofstream(m_bin / "go").close();
    EXPECT_EQ(wait_for_record(), "1\n/tmp/updater.bin");

    std::vector<int> zombies = zombie_children();
    // The script writes its record before it exits, so the reaping may come slightly later than
    // the record.
    for (int i = 0; i < 400 && !zombies.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        zombies = zombie_children();
    }
    EXPECT_TRUE(zombies.empty()) << "an exited opener stays a zombie";
}

TEST_F(FileOpenerTest, AnOpenerThatCannotBeStartedOrAnEmptyPathIsAnError) {
    XdgFileOpener missing("tolvane-no-such-opener-" + std::to_string(::getpid()));
    try {
        missing.open("/tmp/file.txt");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    XdgFileOpener opener;
    EXPECT_THROW(opener.open(""), std::system_error);
    // The same opener must still work after it has refused a path.
    opener.open("/after/the/errors");
    EXPECT_EQ(wait_for_record(), "1\n/after/the/errors");
}

}  // namespace
}  // namespace tolvane::platform
