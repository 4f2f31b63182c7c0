// A driver handle that stands for a started browser in launcher tests: it
// records quit() and the calls to the extension's worker, and refuses every
// browser operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "webdriver/driver_handle.h"
#include "webdriver/error.h"

namespace tolvane::testing {

// Throws from the browser operations through refuse(), so a launcher test fails as soon as the
// code under test touches a page. What a launcher needs still works: quitting, dropping listeners,
// the service pid and calls to the extension's worker. The test steers it through `extension_runs`
// and `on_quit` and reads `quits` and `worker_calls`; no lock guards these.
class StubDriver final : public webdriver::DriverHandle {
public:
    void navigate(const std::string&) override { refuse(); }
    std::string current_url() override { refuse(); }
    void refresh() override { refuse(); }
    webdriver::Element find_by_xpath(const std::string&) override { refuse(); }
    std::string element_text(const webdriver::Element&) override { refuse(); }
    webdriver::Element wait_until_visible(const std::string&, double, double) override { refuse(); }
    void wait_until_url_matches(const std::string&, double) override { refuse(); }
    void clear(const webdriver::Element&) override { refuse(); }
    void click(const webdriver::Element&) override { refuse(); }
    void type(const webdriver::Element&, const std::string&, webdriver::PressReturn) override { refuse(); }
    std::vector<webdriver::Cookie> cookies() override { refuse(); }
    void add_listener(const std::string&, webdriver::DevToolsListener) override { refuse(); }
    void remove_listeners() override {}
    std::optional<core::Json> call_extension_worker(const std::string& function, const core::Json& arguments,
                                                    double) override {
        // Recorded before the check below, so a test also sees the calls made while the extension
        // is not running.
        worker_calls.push_back({{"function", function}, {"arguments", arguments}});
        if (!extension_runs) {
            // No value stands for a worker that did not answer; the JSON null below is an answer
            // that holds nothing.
            return std::nullopt;
        }
        return core::Json();
    }
    void quit() override {
        // Counts each call and runs the hook each time, so a double quit shows as 2. The count
        // rises first, so the hook already sees it.
        ++quits;
        if (on_quit) {
            on_quit();
        }
    }
    long long service_pid() const override { return 4242; }

    int quits = 0;
    bool extension_runs = true;
    std::vector<core::Json> worker_calls;  // {"function": ..., "arguments": [...]}
    std::function<void()> on_quit;         // for a test that outlives the handle

private:
    // [[noreturn]] is what lets the overrides with a return type consist of this call alone,
    // without a return statement.
    [[noreturn]] static void refuse() { throw webdriver::Error("unsupported operation", "stub driver"); }
};

}  // namespace tolvane::testing
