/*
 * Answers questions about the Windows host through Win32 calls, with no state shared between the
 * functions. Three answers are constants; the others are read afresh at each call. A release or
 * host name that cannot be read comes back empty, while program_folder() throws.
 */
#include "platform/operating_system.h"

#include <windows.h>

#include <string>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

std::string platform_identifier() {
    return "win32";
}

std::string platform_release() {
    // RtlGetVersion tells the true version; GetVersionEx tells a program
    // without a manifest that it runs on Windows 8.
    const auto get_version = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW version{};
    // RtlGetVersion needs the structure's size filled in before the call.
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version == nullptr || get_version(&version) != 0) {
        return {};
    }
    // Build 22631 of 10.0 gives "11", build 19045 gives "10".
    if (version.dwMajorVersion >= 10) {
        // Windows 11 still reports 10.0; its builds start at 22000.
        if (version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000) {
            return "11";
        }
        return std::to_string(version.dwMajorVersion);
    }
    if (version.dwMajorVersion == 6) {
        switch (version.dwMinorVersion) {
            case 3:
                return "8.1";
            case 2:
                return "8";
            case 1:
                return "7";
            default:
                return "Vista";
        }
    }
    return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion);
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    // `size` goes in as the buffer's capacity and comes back as the name's length without the
    // terminator.
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        return {};
    }
    return windows::narrow(std::wstring_view(name, size));
}

bool runs_as_root() {
    return false;
}

BrowserUpdates browser_updates() {
    return BrowserUpdates::ThroughItsHelpMenu;
}

std::filesystem::path program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throw std::filesystem::filesystem_error("cannot read the program's own path", windows::last_error());
        }
        // A path that does not fit is cut off and the full buffer size returned, so only a smaller
        // length proves it whole. A 300-character path fails at 260 and fits at 520.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::canonical(std::filesystem::path(path)).parent_path();
}

}  // namespace tolvane::platform
