// The sandbox's login pages in a real headless Chromium, driven the way the
// bot drives them: typing into the inputs and pressing Return, never clicking
// a button, and then watching the order list page load its orders by itself.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "browser/chrome_fixture.h"
#include "core/json.h"

namespace tolvane::testing {
namespace {

using core::Json;
using webdriver::DevToolsEvents;
using webdriver::PressReturn;

constexpr const char* kEmailCodeOrigin = "http://auth.sandbox-market.com";

class LoginBrowserTest : public ChromeTest {
protected:
    // Replaces the fixture's sandbox by one playing `scenario`, and leads every
    // sandbox-market.com name to it, the e-mail code host included.
    void serve(Json scenario) {
        market->stop();
        market = std::make_unique<sandbox::Sandbox>(std::move(scenario));
        const auto port = market->start();
        write_chrome_launcher(folder / "chrome", "MAP *.sandbox-market.com 127.0.0.1:" + std::to_string(port));
    }

    static Json scenario(Json account) {
        return Json{{"account", std::move(account)},
                    {"user_id", "w-77"},
                    {"orders", {{{"order", {{"id", 501}, {"pages", 3}, {"topic", "Tidal energy"}}}}}}};
    }

    // Every DevTools request of the browser, from the listener's thread.
    void record_requests(webdriver::DriverHandle& driver) {
        driver.add_listener("Network.requestWillBeSent", [this](const Json& message) {
            std::lock_guard lock(m_mutex);
            m_devtools.push_back(message["params"]["request"]);
        });
    }
    std::vector<Json> devtools_requests() {
        std::lock_guard lock(m_mutex);
        return m_devtools;
    }

    // Waits until the page shows the scenario's order, then checks what the
    // page's own script asked of the sandbox and what DevTools showed of it.
    void expect_orders_loaded_by_the_page(webdriver::DriverHandle& driver) {
        driver.wait_until_url_matches("com/available_orders$", 10);
        const auto cell = driver.wait_until_visible("//table[@id='orders']/tbody/tr/td[1]", 10, 0.2);
        EXPECT_EQ(driver.element_text(cell), "501");
        EXPECT_EQ(driver.element_text(driver.find_by_xpath("//p[@id='orders-status']")), "1 orders available");

        bool listed = false;
        for (const auto& request : market->requests()) {
            if (request["target"] != "/available_orders?ajax=listOrders") {
                continue;
            }
            listed = true;
            EXPECT_EQ(request["method"], "POST");
            EXPECT_EQ(request["host"], kPageHost);
            EXPECT_EQ(request["status"], 200);
            EXPECT_EQ(request["fields"].at(0), (Json{"wind", "w-77"})) << "the user id the page asked for";
            EXPECT_EQ(request["fields"].size(), 13u) << request["fields"];
            EXPECT_NE(request["headers"].value("Cookie", "").find("market_session="), std::string::npos);
        }
        EXPECT_TRUE(listed) << market->requests().dump(1);

        bool seen = false;
        for (const auto& request : devtools_requests()) {
            seen = seen || (request["url"] == origin + "/available_orders?ajax=listOrders" &&
                            request["headers"].contains("User-Agent"));
        }
        EXPECT_TRUE(seen) << "DevTools shows the page's own order list request";

        bool has_session = false;
        for (const auto& cookie : driver.cookies()) {
            has_session = has_session || (cookie.name == "market_session" && cookie.domain == kPageHost);
        }
        EXPECT_TRUE(has_session);
    }

private:
    std::mutex m_mutex;
    std::vector<Json> m_devtools;
};

TEST_F(LoginBrowserTest, TheFormAndThePhonePromptSignInByTypingAndReturn) {
    serve(scenario({{"email", "ann@example.com"}, {"password", "s3cret"}, {"phone_digits", "4321"}}));
    auto driver = start(DevToolsEvents::On);
    record_requests(*driver);
    driver->navigate(origin + "/available_orders");
    const auto login_url = driver->current_url();
    EXPECT_NE(login_url.find("auth"), std::string::npos) << login_url;
    EXPECT_EQ(login_url.find("com/available_orders"), std::string::npos) << login_url;

    // A wrong password first: the form comes back with an error.
    driver->type(driver->wait_until_visible(R"(//input[@id="login-email"])", 3), "ann@example.com");
    driver->type(driver->find_by_xpath(R"(//input[@id="login-password"])"), "wrong", PressReturn::Yes);
    EXPECT_NE(driver->element_text(driver->wait_until_visible("//p[@id='login-error']", 5)).find("Wrong"),
              std::string::npos);
    // The refusal as the controller's login_refused fact finds it: without a wait, once the submit has returned.
    EXPECT_NO_THROW(driver->find_by_xpath("//p[@id='login-error'][starts-with(normalize-space(.), 'Wrong')]"));

    auto email = driver->wait_until_visible(R"(//input[@id="login-email"])", 3);
    driver->clear(email);
    driver->type(email, "ann@example.com");
    driver->type(driver->find_by_xpath(R"(//input[@id="login-password"])"), "s3cret", PressReturn::Yes);
    const auto digits = driver->wait_until_visible(R"(//input[@name="num"])", 6, 0.2);
    EXPECT_NE(driver->current_url().find("auth"), std::string::npos);
    driver->type(digits, "4321", PressReturn::Yes);

    expect_orders_loaded_by_the_page(*driver);
    driver->quit();
}

TEST_F(LoginBrowserTest, TheTwoStepVariantSignsInByTypingAndReturn) {
    serve(scenario({{"email", "ann@example.com"}, {"password", "s3cret"}, {"variant", "two_step"}}));
    auto driver = start(DevToolsEvents::On);
    record_requests(*driver);
    driver->navigate(origin + "/available_orders");
    driver->type(driver->wait_until_visible(R"(//input[@id="login-email"])", 3), "ann@example.com", PressReturn::Yes);
    const auto password = driver->wait_until_visible(R"(//input[@id="login-password"])", 5);
    EXPECT_NE(driver->current_url().find("auth"), std::string::npos);
    driver->type(password, "s3cret", PressReturn::Yes);
    expect_orders_loaded_by_the_page(*driver);
    driver->quit();
}

TEST_F(LoginBrowserTest, TheEmailCodePageLeadsToASignedInOrderList) {
    serve(scenario({{"email", "ann@example.com"}, {"password", "s3cret"}}));
    auto driver = start(DevToolsEvents::On);
    record_requests(*driver);
    driver->navigate(std::string(kEmailCodeOrigin) + "/auth/code/");
    auto input = driver->wait_until_visible(R"(//input[@type="email"])", 6, 0.2);
    driver->clear(input);
    driver->type(input, "ann@example.com", PressReturn::Yes);
    expect_orders_loaded_by_the_page(*driver);
    driver->quit();
}

}  // namespace
}  // namespace tolvane::testing
