/*
 * Reads the process's environment once into a UserEnvironment and derives each folder from that
 * value alone. The folder functions build paths as text and never touch the disk, so equal values
 * give equal answers.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tolvane::platform {

namespace {

std::string environment_value(const char* name) {
    // getenv returns null for an unset variable, which a std::string cannot be built from; unset
    // and empty both become "".
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string home_from_password_database() {
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry is reported as success with a null result, so both are checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir) {
        return {};
    }
    // pw_dir points into buffer, so the text is copied into the returned string before buffer is
    // destroyed.
    return result->pw_dir;
}

// The XDG base-directory rule: a relative or empty value is ignored.
std::optional<std::filesystem::path> xdg_folder(const std::string& value, const std::string& home,
                                                const std::filesystem::path& fallback_below_home) {
    if (!value.empty() && std::filesystem::path(value).is_absolute()) {
        return std::filesystem::path(value);
    }
    // With value "data" and home "/home/user", the relative value is skipped and ".local/share"
    // gives "/home/user/.local/share"; a relative home gives nothing.
    if (home.empty() || !std::filesystem::path(home).is_absolute()) {
        return std::nullopt;
    }
    return std::filesystem::path(home) / fallback_below_home;
}

}  // namespace

UserEnvironment process_user_environment() {
    UserEnvironment environment;
    environment.home = environment_value("HOME");
    // A HOME that is set but empty also leads to the password database.
    if (environment.home.empty()) {
        environment.home = home_from_password_database();
    }
    environment.xdg_data_home = environment_value("XDG_DATA_HOME");
    environment.xdg_config_home = environment_value("XDG_CONFIG_HOME");
    return environment;
}

std::optional<std::filesystem::path> application_data_folder(const UserEnvironment& environment) {
    return xdg_folder(environment.xdg_data_home, environment.home, std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> downloads_folder(const UserEnvironment& environment) {
    if (environment.home.empty() || !std::filesystem::path(environment.home).is_absolute()) {
        return std::nullopt;
    }
    return std::filesystem::path(environment.home) / "Downloads";
}

std::optional<std::filesystem::path> config_folder(const UserEnvironment& environment) {
    return xdg_folder(environment.xdg_config_home, environment.home, ".config");
}

}  // namespace tolvane::platform
