/*
 * Gathers candidate paths from the registry and the known install folders, then returns those that
 * name an existing file, each once. The two helpers answer a failed lookup with an empty path
 * instead of an error, and installed_browser_paths drops the empty ones. Candidates are tested in
 * the order they are listed, so a registered path comes before one built from a folder.
 */
#include "platform/browser_installs.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <string>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// The default value of "...\App Paths\<executable>" under `root`: the
// executable's full path, as the installer registered it.
std::filesystem::path app_path(HKEY root, const std::wstring& executable) {
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + executable;
    wchar_t value[MAX_PATH * 2] = {};
    // RegGetValueW counts in bytes: 520 wide characters of two bytes make 1040. A longer value
    // fails the call and so counts as not registered.
    DWORD size = sizeof value;
    // RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too, with its variables expanded.
    if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return {};
    }
    // RegGetValueW ends the string with a null even when the stored value has none, so the buffer
    // can be read as a C string.
    std::wstring path(value);
    // Some installers register the path in quotes.
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
        path = path.substr(1, path.size() - 2);
    }
    return std::filesystem::path(path);
}

std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    std::filesystem::path found;
    if (::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path) == S_OK) {
        found = path;
    }
    ::CoTaskMemFree(path);
    return found;
}

}  // namespace

std::vector<std::filesystem::path> installed_browser_paths(InstalledBrowser browser) {
    const bool chrome = browser == InstalledBrowser::Chrome;
    const std::wstring executable = chrome ? L"chrome.exe" : L"msedge.exe";
    const std::filesystem::path below = chrome ? std::filesystem::path(L"Google\\Chrome\\Application")
                                               : std::filesystem::path(L"Microsoft\\Edge\\Application");
    std::vector<std::filesystem::path> candidates = {app_path(HKEY_CURRENT_USER, executable),
                                                     app_path(HKEY_LOCAL_MACHINE, executable)};
    for (const auto& folder : {known_folder(FOLDERID_ProgramFiles), known_folder(FOLDERID_ProgramFilesX86),
                               known_folder(FOLDERID_LocalAppData)}) {
        if (!folder.empty()) {
            candidates.push_back(folder / below / executable);
        }
    }
    std::vector<std::filesystem::path> found;
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The error_code overload makes a path that cannot be examined count as absent instead of
        // throwing. A Chrome registered under HKLM in Program Files turns up again from the folder
        // list and is kept once, at its earlier place.
        if (!candidate.empty() && std::filesystem::is_regular_file(candidate, error) &&
            std::find(found.begin(), found.end(), candidate) == found.end()) {
            found.push_back(candidate);
        }
    }
    return found;
}

}  // namespace tolvane::platform
