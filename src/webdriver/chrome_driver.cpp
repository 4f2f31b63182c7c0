#include "webdriver/chrome_driver.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/settings.h"
#include "webdriver/devtools_channel.h"
#include "webdriver/driver_service.h"
#include "webdriver/error.h"
#include "webdriver/stealth.h"
#include "webdriver/wire.h"

namespace tolvane::webdriver {

namespace {

// https://www.w3.org/TR/webdriver2/#elements
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";
// The Return key of https://www.w3.org/TR/webdriver2/#keyboard-actions
constexpr const char* return_key = "\xEE\x80\x87";  // U+E007
// Limit on one DevTools command to an extension's worker.
constexpr double kWorkerCallTimeout = 30.0;
// The error code on Chromium's own page for a page that did not load:
// "ERR_EMPTY_RESPONSE", "ERR_SOCKET_NOT_CONNECTED", or "HTTP ERROR 502" for
// an error status with an empty body.
constexpr const char* kErrorPageCode = R"(//div[@id="main-frame-error"]//*[@class="error-code"])";

Element element_of(const core::Json& value) {
    if (!value.is_object() || !value.contains(element_key)) {
        throw Error("unknown error", "not an element reference: " + value.dump());
    }
    return Element{value[element_key].get<std::string>()};
}

core::Json xpath_locator(const std::string& xpath) {
    return {{"using", "xpath"}, {"value", xpath}};
}

// Calls the global function `function` of the worker attached as `session`
// with `arguments` as values, never as script text, and awaits its promise;
// none when the worker has no such function.
// https://chromedevtools.github.io/devtools-protocol/tot/Runtime/#method-callFunctionOn
std::optional<core::Json> call_function(DevToolsChannel& devtools, const std::string& session,
                                        const std::string& function, const core::Json& arguments) {
    const core::Json found = devtools.send_command(
        "Runtime.evaluate", {{"expression", "globalThis[" + core::Json(function).dump() + "]"}, {"silent", true}},
        session, kWorkerCallTimeout);
    const core::Json object = found.value("result", core::Json::object());
    if (object.value("type", "") != "function" || !object.contains("objectId")) {
        return std::nullopt;
    }
    core::Json values = core::Json::array();
    for (const auto& argument : arguments) {
        values.push_back({{"value", argument}});
    }
    const core::Json called =
        devtools.send_command("Runtime.callFunctionOn",
                              {{"functionDeclaration", "function (...values) { return this(...values); }"},
                               {"objectId", object["objectId"]},
                               {"arguments", values},
                               {"awaitPromise", true},
                               {"returnByValue", true},
                               {"silent", true}},
                              session, kWorkerCallTimeout);
    if (called.contains("exceptionDetails")) {
        const core::Json& details = called["exceptionDetails"];
        const std::string text = details.value("exception", core::Json::object()).value("description", "");
        throw Error("javascript error", function + ": " + (text.empty() ? details.value("text", "") : text));
    }
    return called.value("result", core::Json::object()).value("value", core::Json());
}

// The extensions' service workers that the browser runs now.
// https://chromedevtools.github.io/devtools-protocol/tot/Target/#method-getTargets
std::vector<std::string> extension_workers(DevToolsChannel& devtools) {
    std::vector<std::string> workers;
    const core::Json targets = devtools.send_command("Target.getTargets", core::Json::object(), "", kWorkerCallTimeout);
    for (const auto& target : targets.value("targetInfos", core::Json::array())) {
        if (target.value("type", "") == "service_worker" &&
            target.value("url", "").starts_with("chrome-extension://") && target.contains("targetId")) {
            workers.push_back(target["targetId"].get<std::string>());
        }
    }
    return workers;
}

}  // namespace

ChromeDriverOptions ChromeDriverOptions::from(const core::Settings& settings) {
    ChromeDriverOptions options;
    options.chrome_binary = settings.chrome_binary;
    options.chromedriver_binary = settings.chromedriver_binary;
    return options;
}

core::Json ChromeDriver::chrome_options(const std::string& chrome_binary, const std::vector<std::string>& arguments) {
    core::Json args = arguments;
    // The program's DevTools channel goes through the driver's BiDi socket,
    // and the driver reaches the browser over a pipe: the browser listens on
    // no DevTools port that another account on the machine could connect to.
    args.push_back("--remote-debugging-pipe");
    for (auto& argument : stealth_arguments()) {
        args.push_back(argument);
    }
    core::Json options = {{"args", args}};
    if (!chrome_binary.empty()) {
        options["binary"] = chrome_binary;
    }
    options.update(stealth_chrome_options());
    return options;
}

ChromeDriver::ChromeDriver(const ChromeDriverOptions& options, core::Clock& clock,
                           const std::vector<std::string>& arguments, DevToolsEvents events)
    : m_options(options), m_clock(clock) {
    const auto parent = options.driver_parent.empty() ? std::filesystem::temp_directory_path() : options.driver_parent;
    m_service = std::make_unique<DriverService>(options.chromedriver_binary, parent, clock);
    m_pid = m_service->pid();
    try {
        // https://www.w3.org/TR/webdriver2/#new-session
        const core::Json request = {{"capabilities",
                                     {{"alwaysMatch",
                                       {{"browserName", "chrome"},
                                        // https://w3c.github.io/webdriver-bidi/#establishing
                                        {"webSocketUrl", true},
                                        {"goog:chromeOptions", chrome_options(options.chrome_binary, arguments)}}}}}};
        const core::Json value =
            command("POST", m_service->url() + "/session", request, options.command_timeout_seconds);
        m_session_url = m_service->url() + "/session/" + value.at("sessionId").get<std::string>();
        m_devtools = std::make_unique<DevToolsChannel>(value.at("capabilities").at("webSocketUrl").get<std::string>());
        m_events = events;
    } catch (const core::Json::exception& e) {
        abandon();
        throw Error("session not created", std::string("unexpected new-session reply: ") + e.what());
    } catch (...) {
        abandon();
        throw;
    }
}

void ChromeDriver::abandon() noexcept {
    try {
        quit();
    } catch (...) {
        // Called while a start failure is on its way out; that failure is the one to report.
    }
}

ChromeDriver::~ChromeDriver() {
    try {
        quit();
    } catch (...) {
        // A destructor must not throw; quit() has stopped what it could.
    }
}

core::Json ChromeDriver::session_command(const std::string& method, const std::string& path, const core::Json& body) {
    std::string session_url;
    {
        std::lock_guard lock(m_quit_mutex);
        session_url = m_session_url;
    }
    if (session_url.empty()) {
        throw Error("invalid session id", "the browser has quit");
    }
    // W3C POST commands carry a JSON object even when they take no parameters.
    const core::Json sent = method == "POST" && body.is_null() ? core::Json::object() : body;
    return command(method, session_url + path, sent, m_options.command_timeout_seconds);
}

std::string ChromeDriver::element_path(const Element& element) const {
    return "/element/" + element.id;
}

void ChromeDriver::navigate(const std::string& url) {
    session_command("POST", "/url", {{"url", url}});
    // The navigation command reports a refused connection as an error, but
    // not every page that failed to load: a connection taken and shut, or
    // an empty error reply, ends on the browser's own error page, which it
    // counts as loaded. That page names its error as the command would.
    const core::Json codes = session_command("POST", "/elements", xpath_locator(kErrorPageCode));
    if (codes.is_array() && !codes.empty()) {
        const std::string code = element_text(element_of(codes.front()));
        throw Error("unknown error", (code.rfind("ERR_", 0) == 0 ? "net::" : "") + code + " loading " + url);
    }
}

std::string ChromeDriver::current_url() {
    return session_command("GET", "/url").get<std::string>();
}

void ChromeDriver::refresh() {
    session_command("POST", "/refresh");
}

Element ChromeDriver::find_by_xpath(const std::string& xpath) {
    return element_of(session_command("POST", "/element", xpath_locator(xpath)));
}

std::string ChromeDriver::element_text(const Element& element) {
    return session_command("GET", element_path(element) + "/text").get<std::string>();
}

Element ChromeDriver::wait_until_visible(const std::string& xpath, double timeout_seconds, double poll_seconds) {
    const double interval = poll_seconds > 0 ? poll_seconds : m_options.poll_seconds;
    const double deadline = m_clock.now() + timeout_seconds;
    while (true) {
        try {
            const core::Json found = session_command("POST", "/elements", xpath_locator(xpath));
            if (found.is_array() && !found.empty()) {
                const Element element = element_of(found.front());
                if (session_command("GET", element_path(element) + "/displayed").get<bool>()) {
                    return element;
                }
            }
        } catch (const Error& e) {
            // The page may replace the element between the two commands.
            if (e.code() != "stale element reference") {
                throw;
            }
        }
        if (m_clock.now() >= deadline) {
            throw Error("timeout",
                        "no visible element for " + xpath + " within " + std::to_string(timeout_seconds) + " s");
        }
        m_clock.sleep(interval);
    }
}

void ChromeDriver::wait_until_url_matches(const std::string& pattern, double timeout_seconds) {
    // A regular expression, which may match anywhere in the URL.
    int failure = 0;
    PCRE2_SIZE failure_offset = 0;
    const std::unique_ptr<pcre2_code, decltype(&::pcre2_code_free)> expression(
        ::pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &failure, &failure_offset,
                        nullptr),
        ::pcre2_code_free);
    if (!expression) {
        PCRE2_UCHAR reason[256];
        ::pcre2_get_error_message(failure, reason, sizeof reason);
        throw Error("invalid argument", "bad URL pattern " + pattern + ": " + reinterpret_cast<const char*>(reason));
    }
    const std::unique_ptr<pcre2_match_data, decltype(&::pcre2_match_data_free)> match(
        ::pcre2_match_data_create_from_pattern(expression.get(), nullptr), ::pcre2_match_data_free);
    const double deadline = m_clock.now() + timeout_seconds;
    while (true) {
        const std::string url = current_url();
        if (::pcre2_match(expression.get(), reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, match.get(),
                          nullptr) >= 0) {
            return;
        }
        if (m_clock.now() >= deadline) {
            throw Error("timeout",
                        "the URL did not match " + pattern + " within " + std::to_string(timeout_seconds) + " s");
        }
        m_clock.sleep(m_options.poll_seconds);
    }
}

void ChromeDriver::clear(const Element& element) {
    session_command("POST", element_path(element) + "/clear");
}

void ChromeDriver::click(const Element& element) {
    session_command("POST", element_path(element) + "/click");
}

void ChromeDriver::type(const Element& element, const std::string& text, PressReturn press_return) {
    session_command("POST", element_path(element) + "/value",
                    {{"text", press_return == PressReturn::Yes ? text + return_key : text}});
}

std::vector<Cookie> ChromeDriver::cookies() {
    std::vector<Cookie> result;
    for (const auto& item : session_command("GET", "/cookie")) {
        Cookie cookie;
        cookie.name = item.value("name", "");
        cookie.value = item.value("value", "");
        cookie.domain = item.value("domain", "");
        cookie.path = item.value("path", "/");
        cookie.secure = item.value("secure", false);
        cookie.http_only = item.value("httpOnly", false);
        if (auto it = item.find("expiry"); it != item.end() && it->is_number()) {
            cookie.expiry = static_cast<long long>(it->get<double>());
        }
        result.push_back(std::move(cookie));
    }
    return result;
}

void ChromeDriver::add_listener(const std::string& method, DevToolsListener listener) {
    if (!m_devtools || m_events == DevToolsEvents::Off) {
        throw Error("unsupported operation", "the browser was started without DevTools events");
    }
    m_devtools->add_listener(method, std::move(listener));
}

void ChromeDriver::remove_listeners() {
    if (m_devtools) {
        m_devtools->remove_listeners();
    }
}

std::optional<core::Json> ChromeDriver::call_extension_worker(const std::string& function, const core::Json& arguments,
                                                              double timeout_seconds) {
    if (!m_devtools) {
        throw Error("invalid session id", "the browser has quit");
    }
    const double deadline = m_clock.now() + timeout_seconds;
    while (true) {
        // 1. The browser lists an extension's worker among its targets once
        // it runs; other extensions may have workers too.
        for (const auto& worker : extension_workers(*m_devtools)) {
            // 2. A DevTools session of its own on the worker, relayed by the
            // driver over the BiDi socket: the arguments pass through the
            // driver's memory, never a file, a command line or a port that
            // another account could reach.
            // https://chromedevtools.github.io/devtools-protocol/tot/Target/#method-attachToTarget
            std::string session;
            try {
                session = m_devtools
                              ->send_command("Target.attachToTarget", {{"targetId", worker}, {"flatten", true}}, "",
                                             kWorkerCallTimeout)
                              .value("sessionId", "");
            } catch (const Error& e) {
                if (e.code() == "timeout") {
                    throw;
                }
                continue;  // a worker that stopped since the list; the next round looks again
            }
            std::optional<core::Json> result;
            try {
                result = call_function(*m_devtools, session, function, arguments);
            } catch (...) {
                detach(session);
                throw;
            }
            detach(session);
            if (result) {
                return result;
            }
        }
        if (m_clock.now() >= deadline) {
            return std::nullopt;
        }
        m_clock.sleep(m_options.poll_seconds);
    }
}

void ChromeDriver::detach(const std::string& session) noexcept {
    try {
        m_devtools->send_command("Target.detachFromTarget", {{"sessionId", session}}, "", kWorkerCallTimeout);
    } catch (...) {
        // A worker that ended has no session left to detach.
    }
}

void ChromeDriver::quit() {
    std::lock_guard lock(m_quit_mutex);
    if (m_quit) {
        return;
    }
    m_quit = true;
    std::string failure;
    if (!m_session_url.empty()) {
        // https://www.w3.org/TR/webdriver2/#delete-session closes the browser.
        try {
            command("DELETE", m_session_url, nullptr, 30.0);
        } catch (const Error& e) {
            failure = e.what();
        }
        m_session_url.clear();
    }
    if (m_devtools) {
        m_devtools->close();
    }
    if (m_service) {
        m_service->stop();
    }
    if (!failure.empty() && failure.find("invalid session id") == std::string::npos) {
        throw Error("unknown error", "quit: " + failure);
    }
}

long long ChromeDriver::service_pid() const {
    return m_pid;
}

}  // namespace tolvane::webdriver
