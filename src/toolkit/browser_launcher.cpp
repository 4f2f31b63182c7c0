#include "toolkit/browser_launcher.h"

#include "core/console.h"
#include "core/settings.h"
#include "platform/private_files.h"
#include "toolkit/error.h"
#include "toolkit/profile_guard.h"
#include "toolkit/proxy_extension.h"
#include "webdriver/chrome_driver.h"
#include "webdriver/error.h"
#include "webdriver/installation.h"

namespace tolvane::toolkit {

namespace {

constexpr double kExtensionStartWait = 20.0;

// Whether the proxy extension runs with the proxy set and its credentials
// handed over.
bool proxy_in_place(webdriver::DriverHandle& driver, const ProxyExtension& extension) {
    try {
        return extension.hand_over_credentials(driver, kExtensionStartWait);
    } catch (const std::exception&) {
        return false;
    }
}

// The line naming what stopped the start, when the starter found it or the
// profile shows it; none when the cause is not known.
std::optional<std::string> start_failure_cause(const std::exception& failure, const std::filesystem::path& profile,
                                               const LauncherEnvironment& environment) {
    if (const auto* known = dynamic_cast<const StartFailure*>(&failure)) {
        return known->what();
    }
    if (profile_in_use(profile, environment.processes)) {
        return "The browser profile " + profile.string() +
               " is in use by another browser; close that browser and press START again";
    }
    return std::nullopt;
}

}  // namespace

DriverStarter chromedriver_starter(const core::Settings& settings, core::Clock& clock) {
    return [options = webdriver::ChromeDriverOptions::from(settings), &clock](const std::vector<std::string>& arguments,
                                                                              bool allow_cdp) {
        try {
            return std::unique_ptr<webdriver::DriverHandle>(std::make_unique<webdriver::ChromeDriver>(
                options, clock, arguments, allow_cdp ? webdriver::DevToolsEvents::On : webdriver::DevToolsEvents::Off));
        } catch (const webdriver::Error&) {
            // Looked into only now: a start that works needs no look at the installation.
            if (auto fault = webdriver::installation_fault(options)) {
                throw StartFailure(*fault);
            }
            throw;
        }
    };
}

OptionalPath profile_folder(const LauncherEnvironment& environment, std::string_view folder_name_extension) {
    return get_path(environment.profiles_directory, "prof_" + std::string(folder_name_extension));
}

std::vector<std::string> chrome_arguments(const std::filesystem::path& profile, const std::string& last) {
    return {
        "--user-data-dir=" + profile.string(),
        "--disable-notifications",
        "--no-first-run",
        "--no-service-autorun",
        "--password-store=basic",
        "--disable-background-mode",
        "--mute-audio",
        last,
    };
}

std::unique_ptr<webdriver::DriverHandle> get_chromedriver(const LauncherEnvironment& environment,
                                                          std::string_view folder_name_extension, bool use_proxy,
                                                          bool allow_cdp, const std::optional<ProxyRecord>& proxy) {
    // The account's profile folder, kept between runs.
    core::print("1. Setting up bid browser");
    const OptionalPath profile = profile_folder(environment, folder_name_extension);
    if (!profile) {
        throw Error("cannot make the profile folder prof_" + std::string(folder_name_extension));
    }
    // The browser would hand the launch to that one and quit at once.
    if (environment.processes && end_stale_browser(*profile, *environment.processes)) {
        core::print("A browser left running by an earlier run still held this account's profile; it was closed");
    }
    // The browser now makes its files for the user alone; those that it made
    // under a looser creation mask, before that, are made so too.
    platform::restrict_tree_to_owner(*profile);

    // The browser's arguments; the proxy extension lives until this returns.
    std::unique_ptr<ProxyExtension> extension;
    std::string last_argument;
    if (use_proxy) {
        if (!proxy) {
            throw Error("a proxy launch needs a proxy record");
        }
        core::print("2a. Setting up proxy extension");
        extension = std::make_unique<ProxyExtension>(proxy->proxy, proxy->http_port, proxy->usename, proxy->password);
        core::print("2b. Loading proxy extension");
        last_argument = "--load-extension=" + extension->directory().string();
        // The browser hides a refusing proxy behind an error page; said here, the user knows which setting to mend.
        if (environment.check_proxy) {
            if (const auto fault = proxy_fault_line(*proxy, environment.check_proxy(*proxy))) {
                core::print(*fault);
            }
        }
    } else {
        core::print("2. Disabling proxy extension");
        last_argument = "--disable-extensions";
    }
    const std::vector<std::string> arguments = chrome_arguments(*profile, last_argument);

    // The start, whose every failure becomes the driver instructions.
    core::print("3. Please wait for the browser to start...");
    std::unique_ptr<webdriver::DriverHandle> driver;
    try {
        if (!environment.start_driver) {
            throw Error("no driver starter configured");
        }
        driver = environment.start_driver(arguments, allow_cdp);
    } catch (const std::exception& failure) {
        // The cause when one is known, then the instructions that every failed
        // start gets; the steps through Chrome's menus only on a desktop where
        // they update the browser.
        if (const auto cause = start_failure_cause(failure, *profile, environment)) {
            core::print(*cause);
        }
        core::print("Please update your chrome driver");
        if (environment.browser_updates == platform::BrowserUpdates::ThroughItsHelpMenu) {
            core::print("STEP 1: On your computer, open Chrome");
            core::print("STEP 2: At the top right, look at More");
            core::print("STEP 3: Click Help > About Chrome");
        }
        return nullptr;
    }
    if (use_proxy && !proxy_in_place(*driver, *extension)) {
        // Pages loaded now would go out directly, from the user's own address.
        driver->quit();
        core::print("The proxy extension did not start; the browser was closed");
        return nullptr;
    }
    core::print("4. Launch successful");
    core::print("");
    return driver;
}

}  // namespace tolvane::toolkit
