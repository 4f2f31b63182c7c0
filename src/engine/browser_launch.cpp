// The bot session's browser launch: the toolkit launcher with the arguments
// this account's settings record gives.
#include "engine/bot_settings.h"
#include "engine/browser.h"

namespace tolvane::engine {

std::unique_ptr<webdriver::DriverHandle> Browser::get_chromedriver() {
    const core::Json& settings = record();
    const std::string suffix = profile_folder_name(required(settings, "email").get<std::string>());
    // DevTools events are always on: the header capture needs them.
    if (required_flag(settings, "use_proxy")) {
        if (!proxy_details) {
            throw SettingsError("no proxy store to look the proxy up in");
        }
        const toolkit::ProxyRecord proxy = proxy_details(required(settings, "proxy_to_use").get<std::string>());
        return toolkit::get_chromedriver(launcher, suffix, true, true, proxy);
    }
    return toolkit::get_chromedriver(launcher, suffix, false, true);
}

}  // namespace tolvane::engine
