// A driver handle that plays a browser from a script: the test sets the URL
// and which elements are there or visible, hooks react to navigation and
// typing, and every command lands in a log the test can compare. Waits that
// would time out pause the clock for their whole length once and fail.
#pragma once

#include <regex.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "webdriver/driver_handle.h"
#include "webdriver/error.h"

namespace tolvane::testing {

// Plays the browser from its public members, which the test or its hooks change to move the page
// on. Logged commands go through record(), which appends a line or throws once the session has
// quit; plain reads and the URL wait go through live(), which only makes the check. The log and
// the quit flag share one mutex and the listeners have another, and the two are not held together.
// Hooks and listeners run with neither held, so they can call back into the handle. An element's
// id is its xpath, which links finds, texts and log lines.
class ScriptedDriver final : public webdriver::DriverHandle {
public:
    explicit ScriptedDriver(core::Clock& clock) : m_clock(clock) {}

    void navigate(const std::string& target) override {
        record("navigate " + target);
        // Set before the hook runs, so a hook can overwrite it to play a redirect, and
        // current_url() then gives the hook's value.
        url = target;
        if (on_navigate) {
            on_navigate(*this, target);
        }
    }
    std::string current_url() override {
        live();
        return url;
    }
    void refresh() override { record("refresh"); }
    webdriver::Element find_by_xpath(const std::string& xpath) override {
        record("find " + xpath);
        // Either set is enough here, while wait_until_visible() accepts only `visible`. The search
        // is logged before this check, so a failed one shows in log() too.
        if (!present.count(xpath) && !visible.count(xpath)) {
            throw webdriver::Error("no such element", xpath);
        }
        return {xpath};
    }
    std::string element_text(const webdriver::Element& element) override {
        live();
        // An xpath without an entry reads as empty text, and the lookup leaves that empty entry in
        // the map.
        return texts[element.id];
    }
    webdriver::Element wait_until_visible(const std::string& xpath, double timeout, double poll) override {
        // The poll interval is logged only when positive: for xpath X, a timeout of 10 polled at
        // 0.5 gives "wait X 10 every 0.5".
        record("wait " + xpath + " " + number(timeout) + (poll > 0 ? " every " + number(poll) : ""));
        // The only look: an element that becomes visible while the clock sleeps still ends in the
        // timeout.
        if (!visible.count(xpath)) {
            m_clock.sleep(timeout);
            throw webdriver::Error("timeout", xpath + " stayed hidden");
        }
        return {xpath};
    }
    // Leaves no log line. A match at the first look costs no clock time; otherwise the full
    // timeout passes, the hook may change the URL, and a second look decides.
    void wait_until_url_matches(const std::string& pattern, double timeout) override {
        live();
        if (matches(pattern)) {
            return;
        }
        m_clock.sleep(timeout);
        if (during_url_wait) {
            during_url_wait(*this);
        }
        if (!matches(pattern)) {
            throw webdriver::Error("timeout", "the URL stayed " + url);
        }
    }
    void clear(const webdriver::Element& element) override { record("clear " + element.id); }
    void click(const webdriver::Element& element) override { record("click " + element.id); }
    void type(const webdriver::Element& element, const std::string& text, webdriver::PressReturn press) override {
        const bool enter = press == webdriver::PressReturn::Yes;
        record("type " + element.id + " " + text + (enter ? "<RET>" : ""));
        if (on_type) {
            on_type(*this, element.id, text, enter);
        }
    }
    std::vector<webdriver::Cookie> cookies() override {
        live();
        return jar;
    }
    void add_listener(const std::string& method, webdriver::DevToolsListener listener) override {
        record("listen " + method);
        std::lock_guard lock(m_listeners_mutex);
        m_listeners.emplace(method, std::move(listener));
    }
    void remove_listeners() override {
        std::lock_guard lock(m_listeners_mutex);
        m_listeners.clear();
    }
    // Gives a JSON null inside a filled optional, which a caller can tell from std::nullopt. The
    // call is not logged and still works after quit().
    std::optional<core::Json> call_extension_worker(const std::string&, const core::Json&, double) override {
        return core::Json();
    }
    void quit() override {
        {
            // Logging and marking under one lock keeps "quit" the last log entry. The block ends
            // before the hook so that the hook can call log() or has_quit(), which take this same
            // mutex.
            std::lock_guard lock(m_mutex);
            if (m_quit) {
                return;
            }
            m_log.push_back("quit");
            m_quit = true;
        }
        if (on_quit) {
            on_quit();
        }
    }
    long long service_pid() const override { return 4242; }

    // Delivers a DevTools event to the listeners of its method, as the event thread would.
    void emit(const core::Json& message) {
        std::vector<webdriver::DevToolsListener> listeners;
        {
            // Copied under the lock and called after it, so a listener can add or remove listeners
            // without a deadlock. One removed after the copy still receives this event.
            std::lock_guard lock(m_listeners_mutex);
            const auto [first, last] = m_listeners.equal_range(message.at("method").get<std::string>());
            for (auto it = first; it != last; ++it) {
                listeners.push_back(it->second);
            }
        }
        for (const auto& listener : listeners) {
            listener(message);
        }
    }
    std::size_t listener_count() {
        std::lock_guard lock(m_listeners_mutex);
        return m_listeners.size();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    std::size_t count(const std::string& entry) {
        std::size_t n = 0;
        // Compares whole lines, so "click X" does not count "click XY".
        for (const auto& line : log()) {
            n += line == entry ? 1 : 0;
        }
        return n;
    }
    bool has_quit() {
        std::lock_guard lock(m_mutex);
        return m_quit;
    }

    std::string url = "about:blank";
    std::set<std::string> present;  // found, but not visible
    std::set<std::string> visible;
    std::map<std::string, std::string> texts;
    std::vector<webdriver::Cookie> jar;
    std::function<void(ScriptedDriver&, const std::string& url)> on_navigate;
    std::function<void(ScriptedDriver&, const std::string& xpath, const std::string& text, bool enter)> on_type;
    // Runs at the first quit; the handle's owner may destroy it right after.
    std::function<void()> on_quit;
    // Runs once a URL wait has paused for its whole length, before its last look.
    std::function<void(ScriptedDriver&)> during_url_wait;

private:
    static std::string number(double value) {
        std::string text = std::to_string(value);
        // Stops at the decimal point, so zeros of the whole part stay: "10.000000" becomes "10."
        // and then "10", while "2.500000" becomes "2.5".
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
        return text;
    }
    void live() {
        std::lock_guard lock(m_mutex);
        if (m_quit) {
            throw webdriver::Error("invalid session id", "the browser has quit");
        }
    }
    void record(std::string entry) {
        std::lock_guard lock(m_mutex);
        if (m_quit) {
            throw webdriver::Error("invalid session id", "the browser has quit");
        }
        m_log.push_back(std::move(entry));
    }
    bool matches(const std::string& pattern) {
        regex_t expression;
        // Unanchored unless the pattern says otherwise: "blank" matches "about:blank", "^blank"
        // does not. Only a compiled expression reaches regfree(), as a failed regcomp() leaves
        // nothing to free.
        if (::regcomp(&expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
            throw webdriver::Error("invalid argument", pattern);
        }
        const bool found = ::regexec(&expression, url.c_str(), 0, nullptr, 0) == 0;
        ::regfree(&expression);
        return found;
    }

    // Held by reference, so the clock must outlive the handle.
    core::Clock& m_clock;
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    bool m_quit = false;
    std::mutex m_listeners_mutex;
    std::multimap<std::string, webdriver::DevToolsListener> m_listeners;
};

}  // namespace tolvane::testing
