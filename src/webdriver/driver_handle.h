// The handle on a running browser under WebDriver control: the operations the
// launcher's callers use, so that the real ChromeDriver client and a scripted
// test double are interchangeable. Every failure is a webdriver::Error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cookie.h"
#include "core/json.h"

namespace tolvane::webdriver {

// A web element reference of the current session.
struct Element {
    std::string id;
};

using Cookie = core::Cookie;

enum class PressReturn { No, Yes };

// Receives one DevTools event: {"method": ..., "params": {...}}.
using DevToolsListener = std::function<void(const core::Json& message)>;

class DriverHandle {
public:
    virtual ~DriverHandle() = default;

    // Loads `url` in the current tab; returns once the page has loaded. A
    // page that did not load is an Error whose message names why, as the
    // browser does: "net::ERR_CONNECTION_REFUSED" and the like, or "HTTP
    // ERROR 502" for an error status with nothing to show.
    virtual void navigate(const std::string& url) = 0;
    virtual std::string current_url() = 0;
    virtual void refresh() = 0;
    // The first element matching `xpath`; Error "no such element" when none does.
    virtual Element find_by_xpath(const std::string& xpath) = 0;
    virtual std::string element_text(const Element& element) = 0;
    // Polls until the first element matching `xpath` is displayed; Error
    // "timeout" once `timeout_seconds` have passed. A poll interval of zero or
    // less takes the driver's default.
    virtual Element wait_until_visible(const std::string& xpath, double timeout_seconds, double poll_seconds = 0.0) = 0;
    // Polls until the current URL holds a match for the POSIX extended regular
    // expression `pattern`; Error "timeout" once `timeout_seconds` have passed.
    virtual void wait_until_url_matches(const std::string& pattern, double timeout_seconds) = 0;
    virtual void clear(const Element& element) = 0;
    virtual void click(const Element& element) = 0;
    virtual void type(const Element& element, const std::string& text, PressReturn press_return = PressReturn::No) = 0;
    // Every cookie visible to the current page.
    virtual std::vector<Cookie> cookies() = 0;
    // Calls `listener` on the driver's event thread for every DevTools event
    // named `method`. Error when the handle was started without DevTools events.
    virtual void add_listener(const std::string& method, DevToolsListener listener) = 0;
    // Removes every listener; may be called from inside a listener.
    virtual void remove_listeners() = 0;
    // Waits until the background service worker of a browser extension runs
    // with a global function `function`, then calls it with `arguments` (a
    // JSON array, each element handed over as a value, never as script text)
    // and waits for the promise it returns; so that what the extension sets
    // up (a proxy and its credentials) is in place before the first page
    // loads. The arguments go over the session's DevTools channel, which the
    // driver relays to the worker: they reach no file, no command line and
    // no port that another account could reach. Returns the value the promise
    // resolves to; none when no such worker ran within `timeout_seconds`.
    // Error when the call fails or the function throws.
    virtual std::optional<core::Json> call_extension_worker(const std::string& function, const core::Json& arguments,
                                                            double timeout_seconds) = 0;
    // Ends the session, closes the browser and stops the driver service.
    // Quitting again does nothing.
    virtual void quit() = 0;
    // The operating-system process id of the driver service.
    virtual long long service_pid() const = 0;
};

}  // namespace tolvane::webdriver
