// Where the desktop's per-user folders are: the application-data folder, the
// Downloads folder and the configuration folder. Every answer is computed
// from a UserEnvironment value, so tests hand in temporary folders and never
// touch the real home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {

// The values the folders are derived from. An empty text means "not set".
// Linux reads the first three, Windows the last three. The braces let callers
// leave any of them out of a designated initializer without a warning.
struct UserEnvironment {
    std::string home{};
    std::string xdg_data_home{};
    std::string xdg_config_home{};
    // Windows' known folders of the user: LocalAppData (the local,
    // non-roaming application data), RoamingAppData and Downloads.
    std::string local_app_data{};
    std::string roaming_app_data{};
    std::string downloads{};
};

// The running process's values. Linux: HOME (else the password database's
// home for the real user id), XDG_DATA_HOME and XDG_CONFIG_HOME. Windows: the
// known folders (SHGetKnownFolderPath) and the profile folder as the home.
UserEnvironment process_user_environment();

// Linux: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// Windows: the LocalAppData folder. Empty when none can be formed. The folder
// may not exist yet.
std::optional<std::filesystem::path> application_data_folder(const UserEnvironment& environment);

// Linux: ~/Downloads, empty without a home. Windows: the Downloads known
// folder, which the user may have moved.
std::optional<std::filesystem::path> downloads_folder(const UserEnvironment& environment);

// Linux: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
// Windows: the RoamingAppData folder. Empty when none can be formed. The
// folder may not exist yet.
std::optional<std::filesystem::path> config_folder(const UserEnvironment& environment);

}  // namespace tolvane::platform
