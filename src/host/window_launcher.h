// The hosts of the control panel window and how each is started: the shell
// runtime with the program's folder as its application, a Chromium or Chrome
// app window, or (on Windows 10 and later only) an Edge app window. The
// interface lets tests record launches; the Linux form starts the programs
// without a shell and without waiting for them.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/settings.h"
#include "platform/file_lock.h"
#include "platform/process_table.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

enum class LaunchMode {
    Custom,  // the shell runtime at exe_path, run with the argument "." in its application's folder
    Chrome,
    Edge,
};

std::string_view mode_name(LaunchMode mode);

// Where and how big the window opens. Height and position are fractions of
// the screen and are kept unrounded.
struct WindowOptions {
    unsigned port = 0;
    double width = 600.0;
    double height = 0.0;
    double x = 0.0;
    double y = 0.0;
    std::string start_page = "index.html";
    // The bridge's token, which the window hands to the page in the fragment
    // of its address: a fragment never reaches a server, and no host gets it
    // on its command line, which every local account can read.
    std::string token{};

    friend bool operator==(const WindowOptions&, const WindowOptions&) = default;
};

// The page the window shows: "http://localhost:<port>/<start page>#token=<token>".
std::string page_address(const WindowOptions& options);

// No program to show the window in was found. A std::system_error
// (ENOENT), as the operating system's failures to start a window host are,
// so that the Edge window may stand in; its message names the programs
// looked for and what to install, for a writer who started the program from
// the desktop's menu and sees it in a notification.
class WindowHostNotFound : public std::system_error {
public:
    WindowHostNotFound(LaunchMode mode, const std::vector<std::string>& looked_for);
    const char* what() const noexcept override { return m_message.what(); }

private:
    std::runtime_error m_message;
};

class WindowLauncher {
public:
    virtual ~WindowLauncher() = default;
    // Opens the window and returns without waiting for it. Throws
    // std::system_error when the host cannot be found or started, and any
    // other exception for other failures.
    virtual void launch(LaunchMode mode, const WindowOptions& options) = 0;
    // Brings the window it opened to the front of the desktop; false when it
    // opened none, or the window cannot be found there (no display).
    virtual bool bring_to_front() = 0;
};

// The browser window's own profile folder, held for as long as the object
// lives. Every start reuses the same folder, "window" in the program's temp
// folder, so that starts leave no profiles behind. A browser started on a
// profile that another browser has open only hands its window to that one,
// so a copy of the program that runs beside another, or beside a window whose
// program was killed, takes "window-2", "window-3", ...: the first that no
// running copy holds and no running browser has open.
struct WindowProfile {
    std::filesystem::path folder;
    platform::FileLock lock;
};

// Claims the first free profile folder under `parent`, making it (0700) when
// missing. The one-off profiles that earlier starts left there (a fresh
// "window-" and six random characters at each) go first, but for one a
// running browser still has open. Throws std::system_error when no folder
// can be made or locked.
WindowProfile claim_window_profile(const std::filesystem::path& parent, const platform::ProcessTable& processes);

// Writes "start.html" into `profile`: a page that only sends the window on to
// page_address(options), so that the token reaches the window in a file its
// owner alone can read (0600) rather than on the command line. Returns its
// path. Throws std::filesystem::filesystem_error when it cannot be written.
std::filesystem::path write_start_file(const std::filesystem::path& profile, const WindowOptions& options);

class ProcessWindowLauncher final : public WindowLauncher {
public:
    // `exe_path` is the shell runtime's executable; `application_folder` the
    // folder of its application (the manifest and the start script), which
    // it is started in; `profile_parent` the folder that holds the browser
    // window's own profile, so that the window does not join a browser the
    // user already runs; `processes` tells which profiles a running browser
    // holds.
    ProcessWindowLauncher(const core::Settings& settings, toolkit::OptionalPath exe_path,
                          std::filesystem::path application_folder, toolkit::OptionalPath profile_parent,
                          const platform::ProcessTable& processes);

    // A browser window's profile stays claimed until the launcher goes.
    void launch(LaunchMode mode, const WindowOptions& options) override;
    // The windows of the process it started last.
    bool bring_to_front() override;

private:
    const core::Settings& m_settings;
    toolkit::OptionalPath m_exe_path;
    std::filesystem::path m_application_folder;
    toolkit::OptionalPath m_profile_parent;
    const platform::ProcessTable& m_processes;
    std::optional<WindowProfile> m_profile;
    // The window's process: the browser or the shell runtime, which shows the
    // window under its own process id (exec keeps it through the launchers).
    platform::ProcessId m_window = 0;
};

// The arguments after the program for an app window: the start file as a
// file URL, size and position in whole pixels (the switches take no
// fractions), and its own profile folder.
std::vector<std::string> app_window_arguments(const WindowOptions& options, const std::filesystem::path& profile,
                                              const std::filesystem::path& start_file);

// The first of `candidates` that platform::find_program finds on
// `search_path`; none when no candidate is there.
std::optional<std::filesystem::path> find_first_program(const std::vector<std::string>& candidates,
                                                        std::string_view search_path);

}  // namespace tolvane::host
