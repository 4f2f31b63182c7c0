#include "host/startup.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>

#include "core/console.h"
#include "host/error.h"
#include "platform/code_signature.h"
#include "platform/private_files.h"
#include "platform/sockets.h"

namespace tolvane::host {

namespace {

// Replaces the file `name` of the vendor data folder with `text`; `what` names the file in the error.
void save_vendor_file(const toolkit::ToolkitFolders& folders, std::string_view name, std::string_view text,
                      std::string_view what) {
    if (!folders.company_specific_directory) {
        throw Error("There is no vendor data folder for the " + std::string(what));
    }
    platform::write_private_file(*folders.company_specific_directory / name, text);
}

}  // namespace

void save_last_port(const toolkit::ToolkitFolders& folders, std::string_view port_text) {
    save_vendor_file(folders, port_file_name, port_text, "port file");
}

void save_last_token(const toolkit::ToolkitFolders& folders, std::string_view token) {
    save_vendor_file(folders, token_file_name, token, "token file");
}

std::uint16_t generate_open_port(const toolkit::ToolkitFolders& folders) {
    // On "localhost" as IPv4, the address the window host will ask for. The
    // port is free now; the bridge binds it later.
    const std::uint16_t port = platform::free_tcp_port("localhost");
    // The port file, for the shell runtime's start script.
    save_last_port(folders, std::to_string(port));
    return port;
}

WindowOptions window_options(platform::ScreenSize screen, unsigned port) {
    WindowOptions options;
    options.port = port;
    options.width = 600.0;
    const double height = screen.height;
    options.height = height - 0.1 * height;
    // Flush with the screen's right edge, so that the whole window is on
    // the screen; a screen narrower than the window gets it at its left edge.
    options.x = std::max(0.0, static_cast<double>(screen.width) - options.width);
    options.y = 0.05 * height;
    return options;
}

LaunchMode choose_launch_mode(const toolkit::OptionalPath& exe_path, std::string_view vendor_public_key) {
    std::error_code error;
    if (exe_path && std::filesystem::exists(*exe_path, error) &&
        platform::has_valid_signature(*exe_path, vendor_public_key)) {
        return LaunchMode::Custom;
    }
    return LaunchMode::Chrome;
}

bool edge_may_stand_in(std::string_view platform_identifier, std::string_view platform_release) {
    if (platform_identifier != "win32" && platform_identifier != "win64") {
        return false;
    }
    long long release = 0;
    const auto [end, error] =
        std::from_chars(platform_release.data(), platform_release.data() + platform_release.size(), release);
    if (platform_release.empty() || error != std::errc() || end != platform_release.data() + platform_release.size()) {
        throw Error("The operating system's release is not a whole number: " + std::string(platform_release));
    }
    return release >= 10;
}

LaunchOutcome launch_window(WindowLauncher& launcher, LaunchMode mode, const WindowOptions& options,
                            std::string_view platform_identifier, std::string_view platform_release) {
    try {
        launcher.launch(mode, options);
        return LaunchOutcome::Launched;
    } catch (const std::system_error&) {
        if (!edge_may_stand_in(platform_identifier, platform_release)) {
            throw;
        }
    } catch (const std::exception& error) {
        core::print(error.what());
        return LaunchOutcome::Abandoned;
    }
    // Outside the handlers above: an Edge launch's failure reaches the caller.
    launcher.launch(LaunchMode::Edge, options);
    return LaunchOutcome::Launched;
}

}  // namespace tolvane::host
