#include "platform/file_lock.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include "platform/windows_support.h"

namespace tolvane::platform {

// Closing the only handle of the open file releases its lock; so does the
// end of the process, however it ends.
struct FileLock::Handle {
    windows::Handle file;
};

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& file) {
    windows::PrivateSecurity security(windows::PrivateKind::File);
    // Not inheritable (the security attributes say so), so that no child
    // started meanwhile keeps the lock alive after the program has ended.
    windows::Handle opened(::CreateFileW(
        file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        static_cast<SECURITY_ATTRIBUTES*>(security.attributes()), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened.valid()) {
        throw std::system_error(windows::last_error(), "cannot open the lock file " + file.string());
    }
    // The whole file, however long it grows: a lock belongs to the handle
    // that took it, so a second open in this process is refused as well.
    OVERLAPPED whole{};
    if (!::LockFileEx(opened.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            return std::nullopt;
        }
        throw std::system_error(windows::error_code_of(error), "cannot lock " + file.string());
    }
    auto handle = std::make_unique<Handle>();
    handle->file = std::move(opened);
    return FileLock(std::move(handle));
}

FileLock::FileLock(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;

}  // namespace tolvane::platform
