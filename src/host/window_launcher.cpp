#include "host/window_launcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "host/error.h"
#include "net/http_client.h"
#include "platform/private_files.h"
#include "platform/process_spawn.h"
#include "toolkit/data_folders.h"
#include "toolkit/profile_guard.h"

namespace tolvane::host {

namespace {

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The lock file a program holds in the window profile it uses.
constexpr std::string_view kWindowLockFile = "window.lock";
// Copies of the program that may run side by side, each with its window open.
constexpr int kMostWindowProfiles = 64;

// Removes the profiles that the launcher used to make, a fresh one at every
// start ("window-" and six random characters), which nothing opens again; a
// window still open on one keeps it. One that resists is left to the next start.
void remove_one_off_profiles(const std::filesystem::path& parent, const platform::ProcessTable& processes) {
    constexpr std::string_view kPrefix = "window-";
    std::vector<std::filesystem::path> one_off;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix) && entry.is_directory(error)) {
            one_off.push_back(entry.path());
        }
    }
    for (const auto& folder : one_off) {
        if (toolkit::held_by_browser(folder, processes)) {
            continue;
        }
        try {
            toolkit::delete_folder(folder);
        } catch (const std::filesystem::filesystem_error&) {
            // Tried again at the next start.
        }
    }
}

// `path` as a file URL, every byte but the unreserved ones and "/" escaped
// (the vendor's folder name holds a space).
std::string file_url(const std::filesystem::path& path) {
    return "file://" + net::percent_encode(path.string(), "/");
}

std::string whole_pixels(double value) {
    return std::to_string(static_cast<long long>(std::lround(value)));
}

// The line for a launch that found none of `looked_for`, each named once.
std::string message_for_missing(LaunchMode mode, const std::vector<std::string>& looked_for) {
    std::vector<std::string> named;
    std::string list;
    for (const auto& name : looked_for) {
        if (!name.empty() && std::find(named.begin(), named.end(), name) == named.end()) {
            list += list.empty() ? name : ", " + name;
            named.push_back(name);
        }
    }
    const bool edge = mode == LaunchMode::Edge;
    return std::string("No ") + (edge ? "Edge" : "Chromium or Chrome") +
           " was found to show the control panel in (looked for: " + list + "); install " +
           (edge ? "Microsoft Edge" : "Debian's chromium package") + ", then start Tolvane again";
}

}  // namespace

WindowHostNotFound::WindowHostNotFound(LaunchMode mode, const std::vector<std::string>& looked_for)
    : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)),
      m_message(message_for_missing(mode, looked_for)) {}

std::string_view mode_name(LaunchMode mode) {
    switch (mode) {
        case LaunchMode::Custom:
            return "custom";
        case LaunchMode::Chrome:
            return "chrome";
        case LaunchMode::Edge:
            return "edge";
    }
    return "unknown";
}

std::string page_address(const WindowOptions& options) {
    return "http://localhost:" + std::to_string(options.port) + "/" + options.start_page + "#token=" + options.token;
}

WindowProfile claim_window_profile(const std::filesystem::path& parent, const platform::ProcessTable& processes) {
    remove_one_off_profiles(parent, processes);
    for (int n = 1; n <= kMostWindowProfiles; ++n) {
        const auto folder = parent / (n == 1 ? std::string("window") : "window-" + std::to_string(n));
        std::error_code error;
        // Another copy starting at the same moment may make it first.
        if (!platform::make_private_folder(folder, error) && !std::filesystem::is_directory(folder)) {
            throw std::system_error(error, "cannot make the window's browser profile " + folder.string());
        }
        // The lock keeps off a copy that starts while this one's browser has
        // not yet marked the profile as its own; the browser's mark keeps off
        // the window a killed copy left open.
        auto lock = platform::FileLock::try_lock(folder / kWindowLockFile);
        if (lock && !toolkit::held_by_browser(folder, processes)) {
            return {folder, std::move(*lock)};
        }
    }
    throw std::system_error(EBUSY, std::generic_category(),
                            "all " + std::to_string(kMostWindowProfiles) + " window profiles are in use");
}

std::filesystem::path write_start_file(const std::filesystem::path& profile, const WindowOptions& options) {
    // location.replace, so that the page's Back and reload never lead here.
    const std::string page =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Tolvane</title>\n<script>location.replace(" +
        core::Json(page_address(options)).dump() + ");</script>\n";
    const auto path = profile / "start.html";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page.data());
    platform::write_private_file(path, std::span<const std::uint8_t>(bytes, page.size()));
    return path;
}

std::vector<std::string> app_window_arguments(const WindowOptions& options, const std::filesystem::path& profile,
                                              const std::filesystem::path& start_file) {
    std::vector<std::string> arguments{
        "--app=" + file_url(start_file),
        "--window-size=" + whole_pixels(options.width) + "," + whole_pixels(options.height),
        "--window-position=" + whole_pixels(options.x) + "," + whole_pixels(options.y),
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        // The profile is reused, and remembers a browser that was killed:
        // the panel has no pages to restore.
        "--hide-crash-restore-bubble",
    };
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) {
        arguments.push_back("--no-sandbox");
    }
    return arguments;
}

std::optional<std::filesystem::path> find_program(const std::vector<std::string>& candidates,
                                                  std::string_view search_path) {
    for (const auto& candidate : candidates) {
        if (candidate.empty()) {
            continue;
        }
        if (candidate.find('/') != std::string::npos) {
            if (is_executable_file(candidate)) {
                return std::filesystem::path(candidate);
            }
            continue;
        }
        std::size_t start = 0;
        while (start <= search_path.size()) {
            std::size_t end = search_path.find(':', start);
            if (end == std::string_view::npos) {
                end = search_path.size();
            }
            // An empty entry means the current folder, as the shell has it.
            const std::filesystem::path folder(std::string(search_path.substr(start, end - start)));
            const auto path = (folder.empty() ? std::filesystem::path(".") : folder) / candidate;
            if (is_executable_file(path)) {
                return path;
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

ProcessWindowLauncher::ProcessWindowLauncher(const core::Settings& settings, toolkit::OptionalPath exe_path,
                                             std::filesystem::path application_folder,
                                             toolkit::OptionalPath profile_parent,
                                             const platform::ProcessTable& processes)
    : m_settings(settings),
      m_exe_path(std::move(exe_path)),
      m_application_folder(std::move(application_folder)),
      m_profile_parent(std::move(profile_parent)),
      m_processes(processes) {}

void ProcessWindowLauncher::launch(LaunchMode mode, const WindowOptions& options) {
    const char* path_variable = std::getenv("PATH");
    const std::string search_path = path_variable ? path_variable : "/usr/bin:/bin";
    if (mode == LaunchMode::Custom) {
        if (!m_exe_path) {
            throw std::system_error(ENOENT, std::generic_category(), "there is no shell runtime");
        }
        // The runtime takes the folder it is started in, ".", as its
        // application; the start script there reads the port and the token
        // from their files.
        platform::spawn_process(*m_exe_path, {"."}, {.working_folder = m_application_folder});
        return;
    }
    const std::vector<std::string> candidates =
        mode == LaunchMode::Chrome ? std::vector<std::string>{m_settings.chrome_binary, "chromium", "chromium-browser",
                                                              "google-chrome", "google-chrome-stable"}
                                   : std::vector<std::string>{"microsoft-edge", "microsoft-edge-stable"};
    const auto program = find_program(candidates, search_path);
    if (!program) {
        throw WindowHostNotFound(mode, candidates);
    }
    if (!m_profile) {
        if (!m_profile_parent) {
            throw Error("There is no folder for the window's browser profile");
        }
        m_profile = claim_window_profile(*m_profile_parent, m_processes);
    }
    const auto start_file = write_start_file(m_profile->folder, options);
    platform::spawn_process(*program, app_window_arguments(options, m_profile->folder, start_file));
}

}  // namespace tolvane::host
