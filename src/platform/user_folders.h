// Where the desktop's per-user folders are on Linux: the application-data
// folder, the Downloads folder and the configuration folder. Every answer is
// computed from a UserEnvironment value, so tests hand in temporary folders
// and never touch the real home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::platform {

// The variables the folders are derived from. An empty text means "not set".
struct UserEnvironment {
    std::string home;
    std::string xdg_data_home;
    std::string xdg_config_home;
};

// The running process's values: HOME (else the password database's home for
// the real user id), XDG_DATA_HOME and XDG_CONFIG_HOME.
UserEnvironment process_user_environment();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. Empty when
// neither can be formed. The folder may not exist yet.
std::optional<std::filesystem::path> application_data_folder(const UserEnvironment& environment);

// ~/Downloads. Empty without a home.
std::optional<std::filesystem::path> downloads_folder(const UserEnvironment& environment);

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. Empty when
// neither can be formed. The folder may not exist yet.
std::optional<std::filesystem::path> config_folder(const UserEnvironment& environment);

}  // namespace tolvane::platform
