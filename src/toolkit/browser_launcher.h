// The browser launch shared by every marketplace bot: the account's own Chrome
// profile, the fixed switches, the proxy extension when the account works
// behind a proxy, numbered progress lines, and on a failed start no browser but
// instructions for the user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/operating_system.h"
#include "platform/process_table.h"
#include "toolkit/data_folders.h"
#include "toolkit/proxy_probe.h"
#include "toolkit/proxy_store.h"
#include "webdriver/driver_handle.h"

namespace tolvane::core {
class Clock;
struct Settings;
}  // namespace tolvane::core

namespace tolvane::toolkit {

// Starts the browser with an argument list, DevTools events on or off; throws
// on failure.
using DriverStarter =
    std::function<std::unique_ptr<webdriver::DriverHandle>(const std::vector<std::string>& arguments, bool allow_cdp)>;

// What a launch needs besides its own arguments.
struct LauncherEnvironment {
    OptionalPath profiles_directory;
    // The real ChromeDriver on the Settings' binaries when empty.
    DriverStarter start_driver;
    // Where a browser that an earlier run left on the profile is looked for;
    // without one, none is.
    platform::ProcessTable* processes = nullptr;
    // Asks a launch's proxy whether it takes the connection and the
    // credentials (probe_proxy); without one, the proxy is not asked.
    std::function<ProxyAnswer(const ProxyRecord& proxy)> check_proxy;
    // Whether a failed start's instructions walk through the browser's Help
    // menu: only where that is how the browser updates.
    platform::BrowserUpdates browser_updates = platform::browser_updates();
};

// The account's profile folder, made when missing; none when it cannot be made.
OptionalPath profile_folder(const LauncherEnvironment& environment, std::string_view folder_name_extension);

// The starter of a real ChromeDriver handle with the browser and driver of
// `settings`. A start that fails because the driver or the browser is missing,
// or their versions differ, throws StartFailure.
DriverStarter chromedriver_starter(const core::Settings& settings, core::Clock& clock);

// The Chrome arguments in launch order: the seven fixed ones, then `last`
// (the proxy extension's or "--disable-extensions").
std::vector<std::string> chrome_arguments(const std::filesystem::path& profile, const std::string& last);

// The launch. A browser still holding the profile from an earlier run is
// ended first, with a line; a proxy that refuses the connection or the
// credentials gets a line naming it before the start, which goes ahead; so the caller must hold the account's lock
// (profile_guard.h). Returns the handle, or none after the instruction
// lines when the start fails: "Please update your chrome driver", then the
// three steps through Chrome's Help menu where the browser updates that way. Errors before the start reach the caller:
// a profile folder that cannot be made, a proxy missing with `use_proxy` set, and the proxy extension's construction
// failures. A failed start whose cause is known (a StartFailure, a profile that another browser holds) gets a line
// naming it before the instructions.
std::unique_ptr<webdriver::DriverHandle> get_chromedriver(const LauncherEnvironment& environment,
                                                          std::string_view folder_name_extension, bool use_proxy,
                                                          bool allow_cdp = false,
                                                          const std::optional<ProxyRecord>& proxy = std::nullopt);

}  // namespace tolvane::toolkit
