#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

TEST(FileLockOnWindows, ASecondLockOfTheFileIsRefusedUntilTheFirstGoes) {
    test::TemporaryFolder folder;
    const auto file = folder / "account.lock";
    {
        auto first = FileLock::try_lock(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(std::filesystem::exists(file));
        // The lock belongs to the open handle: a second open in this very
        // process is refused, as another process's would be.
        EXPECT_FALSE(FileLock::try_lock(file).has_value());
        FileLock moved = std::move(*first);
        first.reset();
        EXPECT_FALSE(FileLock::try_lock(file).has_value()) << "a move released the lock";
    }
    EXPECT_TRUE(FileLock::try_lock(file).has_value());
}

TEST(FileLockOnWindows, AFileThatCannotBeMadeThrows) {
    test::TemporaryFolder folder;
    EXPECT_THROW(FileLock::try_lock(folder / "missing" / "account.lock"), std::system_error);
}

}  // namespace
}  // namespace tolvane::platform
