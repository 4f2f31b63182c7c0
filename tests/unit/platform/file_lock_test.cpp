/*
 * Checks an exclusive file lock within one process and between two. The result of try_lock() holds
 * the lock while it lives, and a further try_lock() on the same path serves as the probe: an empty
 * result means that the lock is taken. A probe that succeeds is a temporary, so it lets go again
 * at the end of its statement.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public testing::Test {
protected:
    test::TemporaryFolder m_folder;
    fs::path m_file = m_folder / "account.lock";
};

TEST_F(FileLockTest, ASecondLockInTheSameProcessIsRefusedUntilTheFirstIsDestroyed) {
    auto first = FileLock::try_lock(m_file);
    ASSERT_TRUE(first);
    EXPECT_FALSE(FileLock::try_lock(m_file)) << "each lock opens the file anew, so they do not share";

    // Moving hands the lock on; destroying the emptied source releases nothing.
    std::optional<FileLock> moved(std::move(*first));
    first.reset();
    EXPECT_FALSE(FileLock::try_lock(m_file));

    moved.reset();
    EXPECT_TRUE(FileLock::try_lock(m_file));
}

TEST_F(FileLockTest, ALockHeldByAnotherProcessIsRefusedUntilThatProcessEnds) {
    int ready[2];
    // The pipe tells the parent when the child has tried the lock; without it the parent could
    // probe first and take the lock itself.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = FileLock::try_lock(m_file);
        const char held = lock ? 'y' : 'n';
        [[maybe_unused]] auto written = ::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    // Blocks until the child answers. Should the child die first, the read gives 0 instead of
    // hanging, because the parent has closed its own copy of the write end.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(FileLock::try_lock(m_file));

    // Killed, as a crashed program would be: the lock goes with the process.
    ::kill(child, SIGKILL);
    // kill() only sends the signal, so the child must be gone before the probe below.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(FileLock::try_lock(m_file));
}

TEST_F(FileLockTest, TheFileIsMadePrivateAndIsNotPassedToChildren) {
    auto lock = FileLock::try_lock(m_file);
    ASSERT_TRUE(lock);
    EXPECT_EQ(test::mode_of(m_file), 0600);

    int descriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A link that cannot be read gives an empty path here, which matches nothing.
        if (fs::read_symlink(entry.path(), error) == fs::canonical(m_file)) {
            ++descriptors;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a started child would keep the lock";
        }
    }
    EXPECT_EQ(descriptors, 1);
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsAnError) {
    try {
        FileLock::try_lock(m_folder / "absent" / "account.lock");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

}  // namespace
}  // namespace tolvane::platform
