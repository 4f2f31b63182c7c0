// The bot run: launch, location check, login, the hand-over from the browser
// to the HTTP client (cookies, headers, proxy), the user id, seeding and the
// polling loop; and the stop, which may come from the page at any step.
#include <algorithm>
#include <cctype>
#include <thread>

#include "core/console.h"
#include "engine/bot_settings.h"
#include "engine/browser.h"
#include "engine/marketplace.h"
#include "webdriver/error.h"

namespace tolvane::engine {

namespace {

constexpr double kPauseBeforeLogin = 3.0;
constexpr const char* kOrderListPage = "/available_orders";
// The browser's own order list request: its URL holds this text.
constexpr const char* kOrderListMarker = "com/available_orders";

// A request header by name, whatever its letter case; none when absent or not text.
const core::Json* header_named(const core::Json& headers, std::string_view name) {
    if (!headers.is_object()) {
        return nullptr;
    }
    for (const auto& [key, value] : headers.items()) {
        if (value.is_string() && std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<webdriver::DriverHandle> Browser::current_driver() {
    std::lock_guard lock(driver_mutex);
    if (!driver) {
        throw webdriver::Error("invalid session id", "the bot has no browser");
    }
    return driver;
}

void Browser::check_and_set_session_proxy() {
    try {
        if (!required_flag(record(), "use_proxy") || !proxy_details) {
            return;
        }
        const toolkit::ProxyRecord found = proxy_details(required(record(), "proxy_to_use").get<std::string>());
        // The credentials travel apart from the address, so a user name or
        // password holding "@" or ":" works. Both schemes reach the proxy as a
        // plain HTTP proxy, as the browser does.
        const net::Proxy proxy{"http://" + found.proxy + ":" + found.http_port, found.usename, found.password};
        session->set_proxies({{"http", proxy}, {"https", proxy}});
    } catch (...) {
        // The run goes on without a proxy in the HTTP client; the browser's
        // location check has already vouched for the browser's route.
    }
}

void Browser::terminate() {
    try {
        core::print("Terminating");
        std::shared_ptr<webdriver::DriverHandle> handle;
        {
            std::lock_guard lock(driver_mutex);
            m_terminated = true;
            handle = driver;
        }
        if (executor) {
            executor->shutdown();
        }
        running = false;
        driver_started = false;
        software_started_running = false;
        if (handle) {
            handle->quit();
        }
        core::print("Bot terminated successfully");
    } catch (...) {
        // A stop never fails outwards; what it did so far stays done.
    }
}

void Browser::set_session_headers(const core::Json& message) {
    try {
        const auto& request = message.at("params").at("request");
        const std::string url = request.at("url").get<std::string>();
        if (url.find(kOrderListMarker) == std::string::npos) {
            return;
        }
        const auto& headers = request.at("headers");
        const core::Json* sec_ch_ua = header_named(headers, "sec-ch-ua");
        const core::Json* user_agent = header_named(headers, "User-Agent");
        if (!sec_ch_ua || !user_agent) {
            return;  // a later request of the page may carry both
        }
        session->set_headers(
            marketplace_headers(domain_name, sec_ch_ua->get<std::string>(), user_agent->get<std::string>()));
        core::print("'" + url + "'");
        current_driver()->remove_listeners();
    } catch (...) {
        // An event of another shape, or a browser already closed: the capture
        // stays or has nothing left to remove.
    }
}

core::Json Browser::get_user_id() {
    const auto reply = session->post_form(user_id_url(domain_name), user_id_form()).json();
    return reply.at("variables").at("current_user").at("id");
}

void Browser::run() {
    {
        std::lock_guard lock(driver_mutex);
        if (m_terminated) {
            return;  // stopped before the bot thread got here
        }
        software_started_running = true;
    }
    bool launched = false;
    try {
        std::shared_ptr<webdriver::DriverHandle> handle = get_chromedriver();
        if (handle) {
            std::unique_lock lock(driver_mutex);
            if (m_terminated) {
                // Stopped while the browser was starting: it must not outlive the stop.
                lock.unlock();
                handle->quit();
                return;
            }
            driver = handle;
            driver_pid = handle->service_pid();
            driver_started = true;
            launched = true;
        }
    } catch (...) {
        // Ends the run like a failed start; the launcher wrote what it knew.
    }
    if (!launched) {
        // A failed launch leaves the bot idle, so the user can fix the browser
        // and start again without restarting the program.
        software_started_running = false;
        return;
    }
    try {
        launched_run();
    } catch (...) {
        // The run ends quietly at the failing step; the flags say where it stopped.
    }
}

void Browser::launched_run() {
    main_engine = std::make_unique<toolkit::GlobalEngineController>(m_settings, m_clock, current_driver(),
                                                                    session.get(), data_input, get_default_vals());
    main_engine->stop_requested = [this] { return m_terminated.load(); };

    const bool check_location = required_flag(record(), "use_proxy") || required_flag(record(), "always_assert");
    if (check_location) {
        const auto location = required(record(), "proxy_location").get<std::string>();
        if (main_engine->assert_browser_location(location) != true) {
            if (!m_terminated) {
                core::print("Bot not in your specified location...");
            }
            return;
        }
    }
    proceed_on_assert();
}

void Browser::proceed_on_assert() {
    current_driver()->navigate(domain_name + kOrderListPage);
    check_and_set_session_proxy();
    m_clock.sleep(kPauseBeforeLogin);
    const bool logged_in = main_engine->carryout_login_process(domain_name);
    {
        std::lock_guard lock(driver_mutex);
        if (m_terminated) {
            return;  // stopped during the login: nothing more to say or do
        }
        running = logged_in;
    }
    if (!logged_in) {
        core::print("Unable to login");
        return;
    }
    if (required_flag(record(), "lauch_browser")) {
        core::print("Chrome open for normal browsing");
        return;
    }
    try {
        bidding_run();
    } catch (...) {
        // A run that cannot go on must not look like one that bids.
        running = false;
        throw;
    }
}

void Browser::bidding_run() {
    const auto handle = current_driver();
    // The listener holds the session weakly: the driver that keeps it belongs
    // to the session, and a strong hold would keep both alive for good.
    handle->add_listener("Network.requestWillBeSent", [self = weak_from_this()](const core::Json& message) {
        auto session_of_run = self.lock();
        if (!session_of_run) {
            return;
        }
        session_of_run->set_session_headers(message);
        if (session_of_run.use_count() == 1) {
            // Everyone else let go meanwhile: the session, and with it the
            // driver that runs this event thread, must end on another thread.
            std::thread([last = std::move(session_of_run)] {}).detach();
        }
    });
    main_engine->transfer_driver_cookies_to_session();
    {
        std::lock_guard lock(refresh_mutex);
        adjustible_refresh_rate = refresh_rate;
    }
    executor->submit([self = shared_from_this()] { self->external_monitor(); });
    handle->navigate(domain_name + kOrderListPage);
    user_id = get_user_id();
    if (!required_flag(record(), "maintain_browser")) {
        handle->quit();
    }
    blacklist_initial_orders();
    check_orders();
}

}  // namespace tolvane::engine
