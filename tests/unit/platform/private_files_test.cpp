#include "platform/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether another open file description can take the lock on `path` now.
bool lockable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

class ReplacementFileTest : public testing::Test {
protected:
    test::TemporaryFolder m_folder;
    fs::path m_target = m_folder / "options.bin";
};

TEST_F(ReplacementFileTest, TheTemporaryIsNamedForItsCleanUpPrivateAndHeldUntilItIsInPlace) {
    struct Case {
        TemporaryName name;
        std::string prefix;
        std::string suffix;
    };
    const Case cases[] = {
        {TemporaryName::Hidden, ".options.bin.", ""},
        {TemporaryName::DotTmp, "options.bin.", ".tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + "XXXXXX" + c.suffix);
        std::ofstream(m_target) << "old";
        ReplacementFile file(m_target, c.name);
        const std::string temporary = file.path().filename().string();
        EXPECT_EQ(file.path().parent_path(), m_folder.path());
        EXPECT_EQ(temporary.size(), c.prefix.size() + 6 + c.suffix.size());
        EXPECT_TRUE(temporary.starts_with(c.prefix) && temporary.ends_with(c.suffix)) << temporary;
        EXPECT_EQ(test::mode_of(file.path()), 0600);
        EXPECT_FALSE(lockable(file.path())) << "a temporary being written is held";

        ASSERT_FALSE(file.append(bytes_of("new ")));
        ASSERT_FALSE(file.append(bytes_of("content")));
        EXPECT_EQ(content_of(m_target), "old") << "the target keeps its content until the rename";
        file.replace_target();
        EXPECT_EQ(content_of(m_target), "new content");
        EXPECT_EQ(test::names_in(m_folder.path()), std::vector<std::string>{"options.bin"});
    }
}

TEST_F(ReplacementFileTest, AReplacementGivenUpLeavesTheTargetAsItWasAndNoTemporary) {
    std::ofstream(m_target) << "old";
    {
        ReplacementFile file(m_target, TemporaryName::DotTmp);
        ASSERT_FALSE(file.append(bytes_of("half of it")));
    }
    EXPECT_EQ(content_of(m_target), "old");
    EXPECT_EQ(test::names_in(m_folder.path()), std::vector<std::string>{"options.bin"});
}

TEST_F(ReplacementFileTest, AHeldTemporaryOutlivesTheCleanUpOfAbandonedOnes) {
    ReplacementFile file(m_target, TemporaryName::Hidden);
    // Old enough to count as abandoned, were it not held.
    fs::last_write_time(file.path(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    remove_abandoned_temporaries(m_target);
    EXPECT_TRUE(fs::exists(file.path()));
    ASSERT_FALSE(file.append(bytes_of("content")));
    file.replace_target();
    EXPECT_EQ(content_of(m_target), "content");
}

TEST_F(ReplacementFileTest, CreatingTheTargetRefusesOneThatExistsAndLeavesNoTemporaryEitherWay) {
    {
        ReplacementFile first(m_target, TemporaryName::Hidden);
        ASSERT_FALSE(first.append(bytes_of("first")));
        EXPECT_TRUE(first.create_target());
    }
    {
        ReplacementFile second(m_target, TemporaryName::Hidden);
        ASSERT_FALSE(second.append(bytes_of("second")));
        EXPECT_FALSE(second.create_target());
    }
    EXPECT_EQ(content_of(m_target), "first");
    EXPECT_EQ(test::names_in(m_folder.path()), std::vector<std::string>{"options.bin"});
}

TEST_F(ReplacementFileTest, AFolderThatDoesNotExistGivesNoTemporary) {
    EXPECT_THROW(ReplacementFile(m_folder / "missing" / "options.bin", TemporaryName::DotTmp), fs::filesystem_error);
}

}  // namespace
}  // namespace tolvane::platform
