// The pieces of the program's start-up that decide something: the free port
// and its port file for the shell runtime, the window's size and place on the
// screen, which window host to try first, and what a failed launch leads to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/window_launcher.h"
#include "platform/screen.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

// The product word, which names the product folder.
inline constexpr std::string_view account_name = "tolvane";
// The bot tag, which the process clean-up finds the program's processes by.
inline constexpr std::string_view api_name = "kestrix";
// The program's own version, as the page is told it: the project's version
// in the top-level CMakeLists.txt, which the package carries too.
inline constexpr double current_version = TOLVANE_VERSION;

// The page's folder, which the bridge serves; it lies in the program's folder.
inline constexpr std::string_view web_folder_name = "UI_compiled";

inline constexpr std::string_view port_file_name = "last_port.txt";
// Beside the port file: the bridge's token of the running program, for the
// shell runtime's start script, which cannot be handed it otherwise.
inline constexpr std::string_view token_file_name = "last_token.txt";

// Writes `port_text` and nothing else (no line end) to "last_port.txt" in the
// vendor data folder, replacing the whole file. Throws Error when that folder
// is no path and std::filesystem::filesystem_error when the file cannot be written.
void save_last_port(const toolkit::ToolkitFolders& folders, std::string_view port_text);

// The same for `token` and "last_token.txt". The file is its owner's alone
// (0600) and is replaced whole, so a reader never sees half a token.
void save_last_token(const toolkit::ToolkitFolders& folders, std::string_view token);

// A port that is free on localhost now, written with save_last_port. It is
// only probed: the bridge binds it again. Throws std::system_error when no
// socket can be bound.
std::uint16_t generate_open_port(const toolkit::ToolkitFolders& folders);

// Width 600; height nine tenths of the screen's; x 600 short of the screen's
// width, so the window's right edge is the screen's (0 on a screen narrower
// than the window); y one twentieth of the screen's height. Nothing is
// rounded.
WindowOptions window_options(platform::ScreenSize screen, unsigned port);

// The shell runtime when a file at `exe_path` passes the code-signature
// check against `vendor_public_key`, else a Chrome app window. A runtime that
// does not pass is never started, and is left where it is.
LaunchMode choose_launch_mode(const toolkit::OptionalPath& exe_path, std::string_view vendor_public_key);

// Whether the Edge window may stand in: only on "win32" or "win64" with a
// release of 10 or more. Throws Error when the release is not a whole number.
bool edge_may_stand_in(std::string_view platform_identifier, std::string_view platform_release);

enum class LaunchOutcome {
    Launched,
    // The launch failed with an error that is not the operating system's;
    // its message was written as a console line and the start-up ends.
    Abandoned,
};

// Launches in `mode`. A std::system_error falls back to Edge where
// edge_may_stand_in allows it and is thrown again elsewhere; an Edge launch's
// failure is not caught. Any other failure becomes a console line.
LaunchOutcome launch_window(WindowLauncher& launcher, LaunchMode mode, const WindowOptions& options,
                            std::string_view platform_identifier, std::string_view platform_release);

}  // namespace tolvane::host
