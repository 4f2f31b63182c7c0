#include "platform/file_opener.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <system_error>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// ShellExecuteExW's failures, as the shell reports them.
std::error_code shell_error(DWORD code) {
    switch (code) {
        case ERROR_NO_ASSOCIATION:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        default:
            return windows::error_code_of(code);
    }
}

}  // namespace

void ShellFileOpener::open(const std::filesystem::path& path) {
    if (path.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "cannot open an empty path");
    }
    // Some of the shell's handlers are COM objects, which want the calling
    // thread in a single-threaded apartment; one set up already stays.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The absolute path, so that the handler finds the file whatever folder
    // it works in; the file is the one "parameter", never a command line.
    const std::wstring file = std::filesystem::absolute(path).wstring();
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // No error dialogue: the failure is thrown to the caller, who tells it.
    execute.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    execute.lpVerb = L"open";
    execute.lpFile = file.c_str();
    execute.nShow = SW_SHOWNORMAL;
    const BOOL opened = ::ShellExecuteExW(&execute);
    const DWORD error = ::GetLastError();
    if (SUCCEEDED(com)) {
        ::CoUninitialize();
    }
    if (!opened) {
        throw std::system_error(shell_error(error), "cannot open " + path.string());
    }
}

std::shared_ptr<FileOpener> system_file_opener() {
    return std::make_shared<ShellFileOpener>();
}

}  // namespace tolvane::platform
