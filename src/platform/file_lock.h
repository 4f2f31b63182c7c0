// An exclusive lock on a file, held for as long as the object lives, so that
// two instances of the program never work for the same account at once. The
// lock belongs to the open file: the operating system drops it when the
// holder ends, however it ends, and a second open of the same file in the
// same process does not share it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace tolvane::platform {

class FileLock {
public:
    // Opens `file`, creating it (0600) when it is missing, and locks it.
    // Empty when another open of the file, in this process or another, holds
    // the lock. Throws std::system_error when the file cannot be opened or
    // locked for another reason.
    static std::optional<FileLock> try_lock(const std::filesystem::path& file);

    ~FileLock();  // releases the lock

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    struct Handle;  // the open, locked file
    explicit FileLock(std::unique_ptr<Handle> handle);

private:
    std::unique_ptr<Handle> m_handle;
};

}  // namespace tolvane::platform
