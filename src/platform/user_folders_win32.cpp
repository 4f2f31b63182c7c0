/*
 * Asks the Windows shell for the user's known folders and stores them as text in a
 * UserEnvironment. Each folder function then returns one stored field, provided it is an absolute
 * path.
 */
#include "platform/user_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// The known folder's path as it is now, without making it; empty when the
// user has none.
std::string known_folder(const KNOWNFOLDERID& id) {
    // The shell allocates this text and the caller frees it even when the call fails;
    // CoTaskMemFree accepts null.
    wchar_t* path = nullptr;
    std::string found;
    // The flag skips the check that the folder exists, so a path may name a folder still to be
    // created.
    if (::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path) == S_OK) {
        found = windows::narrow(path);
    }
    ::CoTaskMemFree(path);
    return found;
}

std::optional<std::filesystem::path> absolute_folder(const std::string& value) {
    // An unset field and a relative path such as "Downloads" both give no folder.
    if (value.empty() || !std::filesystem::path(value).is_absolute()) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace

UserEnvironment process_user_environment() {
    UserEnvironment environment;
    // The folder functions below don't read home, so an empty profile path leaves their answers
    // unchanged.
    environment.home = known_folder(FOLDERID_Profile);
    environment.local_app_data = known_folder(FOLDERID_LocalAppData);
    environment.roaming_app_data = known_folder(FOLDERID_RoamingAppData);
    environment.downloads = known_folder(FOLDERID_Downloads);
    return environment;
}

std::optional<std::filesystem::path> application_data_folder(const UserEnvironment& environment) {
    return absolute_folder(environment.local_app_data);
}

std::optional<std::filesystem::path> downloads_folder(const UserEnvironment& environment) {
    return absolute_folder(environment.downloads);
}

std::optional<std::filesystem::path> config_folder(const UserEnvironment& environment) {
    return absolute_folder(environment.roaming_app_data);
}

}  // namespace tolvane::platform
