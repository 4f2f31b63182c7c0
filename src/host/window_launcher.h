// The hosts of the control panel window and how each is started: the shell
// runtime with the program's folder as its application, a Chromium or Chrome
// app window, or (on Windows 10 and later only) an Edge app window. The
// interface lets tests record launches; the Linux form starts the programs
// without a shell and without waiting for them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

enum class LaunchMode {
    Custom,  // the shell runtime at exe_path, run with the argument "."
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

    friend bool operator==(const WindowOptions&, const WindowOptions&) = default;
};

class WindowLauncher {
public:
    virtual ~WindowLauncher() = default;
    // Opens the window and returns without waiting for it. Throws
    // std::system_error when the host cannot be found or started, and any
    // other exception for other failures.
    virtual void launch(LaunchMode mode, const WindowOptions& options) = 0;
};

class ProcessWindowLauncher final : public WindowLauncher {
public:
    // `exe_path` is the shell runtime's executable; `profile_parent` the
    // folder that receives the browser window's own fresh profile, so that the
    // window does not join a browser the user already runs.
    ProcessWindowLauncher(const core::Settings& settings, toolkit::OptionalPath exe_path,
                          toolkit::OptionalPath profile_parent);

    void launch(LaunchMode mode, const WindowOptions& options) override;

private:
    const core::Settings& m_settings;
    toolkit::OptionalPath m_exe_path;
    toolkit::OptionalPath m_profile_parent;
};

// The arguments after the program for an app window: the start page on
// localhost, size and position in whole pixels (the switches take no
// fractions), and its own profile folder.
std::vector<std::string> app_window_arguments(const WindowOptions& options, const std::filesystem::path& profile);

// The first of `candidates` that is an executable file, a name without "/"
// looked up on `search_path` (":"-separated); none when no candidate is there.
std::optional<std::filesystem::path> find_program(const std::vector<std::string>& candidates,
                                                  std::string_view search_path);

}  // namespace tolvane::host
