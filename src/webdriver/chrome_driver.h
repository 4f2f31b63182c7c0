// The real driver handle: a W3C WebDriver session on a ChromeDriver service
// that this object starts and owns, with the stealth measures added to every
// start and its DevTools channel over the session's BiDi socket, with events
// when asked for.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webdriver/driver_handle.h"

namespace tolvane::core {
class Clock;
struct Settings;
}  // namespace tolvane::core

namespace tolvane::webdriver {

class DevToolsChannel;
class DriverService;

enum class DevToolsEvents { Off, On };

struct ChromeDriverOptions {
    std::string chrome_binary;
    std::string chromedriver_binary;
    // Where the driver folder is made; the system's temporary folder when empty.
    std::filesystem::path driver_parent;
    // The default poll interval of the waits.
    double poll_seconds = 0.5;
    // Limit on one WebDriver command; a page load waits at most this long.
    double command_timeout_seconds = 120.0;

    static ChromeDriverOptions from(const core::Settings& settings);
};

class ChromeDriver final : public DriverHandle {
public:
    // Starts the service and a session whose Chrome gets `arguments` followed
    // by the stealth arguments. Throws Error when either fails; nothing is
    // left running then.
    ChromeDriver(const ChromeDriverOptions& options, core::Clock& clock, const std::vector<std::string>& arguments,
                 DevToolsEvents events);
    ~ChromeDriver() override;  // quits, swallowing failures

    void navigate(const std::string& url) override;
    std::string current_url() override;
    void refresh() override;
    Element find_by_xpath(const std::string& xpath) override;
    std::string element_text(const Element& element) override;
    Element wait_until_visible(const std::string& xpath, double timeout_seconds, double poll_seconds = 0.0) override;
    void wait_until_url_matches(const std::string& pattern, double timeout_seconds) override;
    void clear(const Element& element) override;
    void click(const Element& element) override;
    void type(const Element& element, const std::string& text, PressReturn press_return = PressReturn::No) override;
    std::vector<Cookie> cookies() override;
    void add_listener(const std::string& method, DevToolsListener listener) override;
    void remove_listeners() override;
    std::optional<core::Json> call_extension_worker(const std::string& function, const core::Json& arguments,
                                                    double timeout_seconds) override;
    void quit() override;
    long long service_pid() const override;

    // The "goog:chromeOptions" of the new-session request for these arguments.
    static core::Json chrome_options(const std::string& chrome_binary, const std::vector<std::string>& arguments);

private:
    core::Json session_command(const std::string& method, const std::string& path, const core::Json& body = nullptr);
    std::string element_path(const Element& element) const;
    // Ends a DevTools session on an attached target, swallowing failures.
    void detach(const std::string& session) noexcept;
    // quit() for a start that failed.
    void abandon() noexcept;

    ChromeDriverOptions m_options;
    core::Clock& m_clock;
    std::unique_ptr<DriverService> m_service;
    std::unique_ptr<DevToolsChannel> m_devtools;
    std::string m_session_url;  // "<service>/session/<id>"
    DevToolsEvents m_events = DevToolsEvents::Off;
    long long m_pid = 0;
    std::mutex m_quit_mutex;
    bool m_quit = false;
};

}  // namespace tolvane::webdriver
