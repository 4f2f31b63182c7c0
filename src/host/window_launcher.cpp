#include "host/window_launcher.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "host/error.h"
#include "net/http_client.h"
#include "platform/browser_installs.h"
#include "platform/operating_system.h"
#include "platform/private_files.h"
#include "platform/process_spawn.h"
#include "platform/program_search.h"
#include "platform/window_focus.h"
#include "toolkit/data_folders.h"
#include "toolkit/profile_guard.h"

namespace tolvane::host {

namespace {

// The lock file a program holds in the window profile it uses.
constexpr std::string_view kWindowLockFile = "window.lock";
// The window's output and error, each start's own, in its profile folder
// (and the shell runtime's beside the profiles).
constexpr std::string_view kBrowserLogFile = "browser.log";
constexpr std::string_view kShellLogFile = "shell.log";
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
    platform::write_private_file(path, page);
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
        // The window shows one local page of ours and nothing else, so it
        // needs neither a renderer process of its own nor a GPU process:
        // the page renders in the browser's process, drawn in software.
        // Measured (bench/window-footprint) these two take the window from
        // 8 processes to 3 and its anonymous memory by a third; no other
        // switch tried made a difference that measured.
        "--single-process",
        "--disable-gpu",
        "--in-process-gpu",
        // Nothing for a local page to fetch: no component downloads, no
        // background requests, so an idle window stays off the network.
        "--disable-background-networking",
        "--disable-component-update",
    };
    // Chromium refuses to start as root with its sandbox on.
    if (platform::runs_as_root()) {
        arguments.push_back("--no-sandbox");
    }
    return arguments;
}

std::optional<std::filesystem::path> find_first_program(const std::vector<std::string>& candidates,
                                                        std::string_view search_path) {
    for (const auto& candidate : candidates) {
        if (candidate.empty()) {
            continue;
        }
        if (auto found = platform::find_program(candidate, search_path)) {
            return found;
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
    if (mode == LaunchMode::Custom) {
        if (!m_exe_path) {
            throw std::system_error(ENOENT, std::generic_category(), "there is no shell runtime");
        }
        // The runtime takes the folder it is started in, ".", as its
        // application; the start script there reads the port and the token
        // from their files. Its own messages go to its log, not to the
        // terminal the program was started from.
        platform::SpawnOptions spawn{.working_folder = m_application_folder, .file_mask = platform::FileMask::Private};
        if (m_profile_parent) {
            spawn.streams = platform::StandardStreams::LogFile;
            spawn.log_file = *m_profile_parent / kShellLogFile;
        }
        m_window = platform::spawn_process(*m_exe_path, {"."}, spawn).id();
        return;
    }
    const std::vector<std::string> candidates =
        mode == LaunchMode::Chrome ? std::vector<std::string>{m_settings.chrome_binary, "chromium", "chromium-browser",
                                                              "google-chrome", "google-chrome-stable"}
                                   : std::vector<std::string>{"microsoft-edge", "microsoft-edge-stable"};
    auto program = find_first_program(candidates, platform::process_search_path());
    if (!program) {
        // Where Windows' browsers install themselves, off the search path
        // (none on Linux, whose packages put them on it).
        const auto installed = platform::installed_browser_paths(
            mode == LaunchMode::Chrome ? platform::InstalledBrowser::Chrome : platform::InstalledBrowser::Edge);
        if (!installed.empty()) {
            program = installed.front();
        }
    }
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
    // The browser now makes its files for the user alone; those that it made
    // under a looser creation mask, before that, are made so too.
    platform::restrict_tree_to_owner(m_profile->folder);
    // Chromium's own messages (its complaints about the desktop's D-Bus
    // services among them) go to the window's log rather than the terminal.
    // Chromium makes some files of its profile readable by all (0644) when
    // the mask lets it; the profile is the user's alone.
    m_window = platform::spawn_process(*program, app_window_arguments(options, m_profile->folder, start_file),
                                       {.streams = platform::StandardStreams::LogFile,
                                        .log_file = m_profile->folder / kBrowserLogFile,
                                        .file_mask = platform::FileMask::Private})
                   .id();
}

bool ProcessWindowLauncher::bring_to_front() {
    return platform::bring_windows_to_front(m_window) > 0;
}

}  // namespace tolvane::host
