/*
 * Runs a GlobalEngineController against a scripted browser and checks what it types, how long it
 * pauses, what it prints and what it returns. LoginFixture wires browser, clock, console and HTTP
 * client around the controller; its typing hook moves the browser's URL from the login form to the
 * order list, which is what makes a login succeed. A test adjusts the browser's hooks and
 * elements, or the controller's facts, after the fixture is built and before it calls the
 * controller. LocationFixture adds the pages of the IP and location lookups to the same set-up.
 * Browser waits that time out land in the clock's pause list beside the controller's fixed delays,
 * so one list covers the timing of a whole run.
 */
#include "toolkit/global_engine_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "net/http_client.h"
#include "support/captured_console.h"
#include "support/scripted_driver.h"
#include "support/stepping_clock.h"
#include "webdriver/error.h"

namespace tolvane::toolkit {
namespace {

using core::Json;

constexpr const char* kDomain = "https://writers.market-test.com";
// The URL tells the two states apart: this address contains the login_success text
// "com/available_orders" of kFacts and not its login_required text "auth", while kLoginPage is the
// reverse. A change to either address has to keep that split.
constexpr const char* kOrderList = "https://writers.market-test.com/available_orders";
constexpr const char* kLoginPage = "https://writers.market-test.com/auth/login";
constexpr const char* kEmail = "//input[@id=\"login-email\"]";
constexpr const char* kPassword = "//input[@id=\"login-password\"]";
constexpr const char* kDigits = "//input[@name=\"num\"]";
// Differs from kEmail, so a browser that shows just the password form does not show the input of
// the e-mail code page.
constexpr const char* kCodeInput = "//input[@type=\"email\"]";

// Has no login_refused entry, so a refusal shown by the page goes unnoticed until a test adds that
// key.
const Json kFacts = {{"email_xpath", kEmail},
                     {"password_xpath", kPassword},
                     {"login_required", "auth"},
                     {"login_success", "com/available_orders"},
                     {"login_button", "//button[text()='Sign In']"}};

// update() works key by key: account({{"manual_login", true}}) keeps the e-mail and password. A
// null in the changes stays in the record as null; it does not remove the key.
Json account(Json changes = Json::object()) {
    Json record = {{"email", "jane@mail.test"}, {"password", "p@ss:word"}, {"manual_login", false}};
    record.update(changes);
    return record;
}

// A marketplace login as the browser shows it: the order list sends a
// logged-out browser to the login form, and the password's Return logs in
// from attempt `succeeds_at` on (counted from 0; never when negative).
struct LoginFixture {
    // The typing hook holds `this` and the controller is given a pointer to the client, so a
    // fixture has to stay where it was built. Moving or copying one would leave both tied to the
    // old object.
    explicit LoginFixture(Json record, int succeeds_at = 0) {
        settings.email_code_origin = "https://auth.market.test";
        settings.ip_echo_origin = "https://ip.echo.test";
        settings.geolocation_origin = "https://geo.locate.test";
        settings.recaptcha_origin = "https://writers.other-market.test";
        // The driver runs on the fixture's clock, so a browser wait that times out is recorded as
        // a pause of its full length; a phone prompt that never shows within its 6 s adds a 6.
        driver = std::make_shared<testing::ScriptedDriver>(clock);
        driver->url = kLoginPage;
        driver->visible = {kEmail, kPassword};
        driver->on_type = [this, succeeds_at](testing::ScriptedDriver& browser, const std::string& xpath,
                                              const std::string&, bool enter) {
            // The order of the conditions matters: attempts rises once per Return in the password,
            // not for the text typed before it, and stays 0 when succeeds_at is negative. With
            // succeeds_at = 2 the values compared are 0, 1 and 2, so the third submit moves the
            // browser on and attempts ends at 3.
            if (xpath == kPassword && enter && succeeds_at >= 0 && attempts++ >= succeeds_at) {
                browser.url = kOrderList;
            }
        };
        // An optional lets the controller be built here, after the origins and the driver's first
        // page have been set, and not with the other members.
        controller.emplace(settings, clock, driver, &client, std::make_shared<const Json>(std::move(record)), kFacts);
    }

    // Searching backwards from position 0 can match at the very start only, so this counts the log
    // lines that begin with "type " and not lines that merely contain it.
    std::size_t typed() {
        std::size_t n = 0;
        for (const auto& line : driver->log()) {
            n += line.rfind("type ", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    core::Settings settings;
    testing::SteppingClock clock;
    testing::CapturedConsole console;
    net::HttpClient client;
    std::shared_ptr<testing::ScriptedDriver> driver;
    int attempts = 0;
    // Declared last and so destroyed first, while the clock, client and settings it was built with
    // still exist.
    std::optional<GlobalEngineController> controller;
};

const std::string kGiveUp = "\nUnable to login.\nRestart bot and retry\n";
// The login page's refusal of the credentials, and the line that names it.
constexpr const char* kRefusal = "//p[@id='login-error'][starts-with(., 'Wrong')]";
const std::string kRefused = "The marketplace refused the e-mail or password; correct them on the Account tab\n";

TEST(LoginProcess, ABrowserAlreadyLoggedInTypesNothing) {
    LoginFixture fixture(account());
    // Replaces the login page the fixture starts on; with the success URL in place the login
    // returns before its first wait.
    fixture.driver->url = kOrderList;
    EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain));
    EXPECT_EQ(fixture.typed(), 0u);
    EXPECT_TRUE(fixture.clock.pauses().empty());
    EXPECT_EQ(fixture.console.text(), "");
}

TEST(LoginProcess, ManualLoginWaitsFiveMinutesAndTypesNothing) {
    {
        LoginFixture fixture(account({{"manual_login", true}}));
        EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));
        // The whole five minutes is one wait for the URL, which runs out as a single pause. A
        // manual login that fails prints no give-up text.
        EXPECT_EQ(fixture.clock.pauses(), std::vector<double>{300.0});
        EXPECT_EQ(fixture.typed(), 0u);
        EXPECT_EQ(fixture.console.text(), "");
    }
    {
        LoginFixture fixture(account({{"manual_login", true}}));
        // Stands in for the user who finishes the login by hand: the URL changes while the
        // controller is waiting for it.
        fixture.driver->during_url_wait = [](testing::ScriptedDriver& browser) { browser.url = kOrderList; };
        EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain));
        EXPECT_EQ(fixture.typed(), 0u);
    }
}

TEST(LoginProcess, FourFailedAttemptsSixSecondsApartThenGivesUpOnce) {
    LoginFixture fixture(account(), -1);
    EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));

    // Per attempt: the pauses of the form (1 s, 1 s, 1 s), the 5 s check, then 6 s before the next.
    const std::vector<double> attempt = {1, 1, 1, 5};
    std::vector<double> expected;
    // Four attempts have three gaps between them, so the 6 s pause is left out after the last: 4 x
    // 4 + 3 = 19 pauses, 50 s in all.
    for (int i = 0; i < 4; ++i) {
        expected.insert(expected.end(), attempt.begin(), attempt.end());
        if (i < 3) {
            expected.push_back(6);
        }
    }
    EXPECT_EQ(fixture.clock.pauses(), expected);
    EXPECT_EQ(fixture.driver->count("refresh"), 3u);
    EXPECT_EQ(fixture.driver->count("type " + std::string(kPassword) + " p@ss:word"), 4u);
    // Comparing the whole console text, and not searching in it, is what proves that the message
    // appears once.
    EXPECT_EQ(fixture.console.text(), kGiveUp);

    // The page is reloaded before each later attempt, never before the first.
    const auto log = fixture.driver->log();
    EXPECT_NE(log.front(), "refresh");
}

TEST(LoginProcess, GivingUpSaysTheMarketplaceRefusedTheCredentialsOnlyWhenItsPageSaysSo) {
    Json facts = kFacts;
    facts["login_refused"] = kRefusal;
    // The refusal line needs both halves, a login_refused path in the facts and an element on the
    // page that matches it. Either one alone leaves the plain give-up text.
    const struct {
        const char* name;
        Json facts;
        bool page_refuses;
        std::string console;
    } cases[] = {
        {"the page shows the refusal", facts, true, kRefused + kGiveUp},
        {"the page shows none", facts, false, kGiveUp},
        {"the facts name no refusal text", kFacts, true, kGiveUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture fixture(account(), -1);
        // Replaced after construction, which works because the login reads main_values when it
        // runs.
        fixture.controller->main_values = c.facts;
        if (c.page_refuses) {
            // Added to `present` and not to `visible`: being in the page is enough for the refusal
            // to be noticed.
            fixture.driver->present.insert(kRefusal);
        }
        EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));
        EXPECT_EQ(fixture.console.text(), c.console);
        // The flag has to agree with the console: it is true exactly in the case whose text holds
        // more than kGiveUp.
        EXPECT_EQ(fixture.controller->credentials_refused(), c.console != kGiveUp);
    }
}

// A login page that lacks an input the login fills, attempt after attempt, is
// the marketplace's changed form: told with the input it lacks. An input
// missing once, or a form that is whole but refuses, is no such change.
TEST(LoginProcess, AFormThatLacksItsInputsInThreeAttemptsInARowIsToldAsChanged) {
    // When both inputs are missing the e-mail is the one reported. An input that is in the page
    // but not visible counts as missing too, because the login cannot fill it.
    const struct {
        const char* name;
        std::set<std::string> visible;
        std::set<std::string> present;
        std::string missing;
    } cases[] = {
        {"no e-mail input", {kPassword}, {}, "e-mail"},
        {"no password input", {kEmail}, {}, "password"},
        {"neither", {}, {}, "e-mail"},
        {"the e-mail input hidden", {kPassword}, {kEmail}, "e-mail"},
        {"the whole form, never logged in", {kEmail, kPassword}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture fixture(account(), -1);
        fixture.driver->visible = c.visible;
        fixture.driver->present = c.present;
        EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));
        EXPECT_EQ(fixture.controller->login_form_missing(), c.missing);
    }
}

// Each further try would send the same password again, which can lock the
// account: the refusal ends the login at the attempt it answered, with no
// wait for a phone prompt or a logged-in page once the page has refused.
TEST(LoginProcess, ARefusalOfTheCredentialsEndsTheLoginAtOnceAndThePasswordIsNotSentAgain) {
    const struct {
        const char* name;
        Json changes;
        int refused_at;  // the attempt, from 0, whose submit the page refuses
        // A refused attempt ends after its three form pauses, without the 5 s check. For a refusal
        // at the third attempt that gives two full rounds of 1, 1, 1, 5, 6 and then 1, 1, 1.
        std::vector<double> pauses;
    } cases[] = {
        {"the first attempt is refused", Json::object(), 0, {1, 1, 1}},
        {"the third attempt is refused", Json::object(), 2, {1, 1, 1, 5, 6, 1, 1, 1, 5, 6, 1, 1, 1}},
        {"with phone digits to enter", {{"phone_digits", "0712"}}, 0, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture fixture(account(c.changes), -1);
        Json facts = kFacts;
        facts["login_refused"] = kRefusal;
        fixture.controller->main_values = facts;
        int submits = 0;
        // Takes the place of the fixture's own hook, so nothing here can log in; the hook only
        // counts submits and shows the refusal.
        fixture.driver->on_type = [&](testing::ScriptedDriver& browser, const std::string& xpath, const std::string&,
                                      bool enter) {
            // submits is compared before it is raised, so refused_at = 2 matches the third Return.
            // The element then stays on the page for the rest of the run.
            if (xpath == kPassword && enter && submits++ == c.refused_at) {
                browser.present.insert(kRefusal);
            }
        };
        EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));
        // One password for each attempt up to and including the refused one; a further send would
        // make the count exceed refused_at + 1.
        EXPECT_EQ(fixture.driver->count("type " + std::string(kPassword) + " p@ss:word"),
                  static_cast<std::size_t>(c.refused_at + 1));
        EXPECT_EQ(fixture.clock.pauses(), c.pauses);
        EXPECT_EQ(fixture.driver->count("wait " + std::string(kDigits) + " 6 every 0.2"), 0u);
        EXPECT_EQ(fixture.console.text(), kRefused + kGiveUp);
        EXPECT_TRUE(fixture.controller->credentials_refused());
    }
}

TEST(LoginProcess, ALoginThatWorksAtTheThirdAttemptSucceeds) {
    LoginFixture fixture(account(), 2);
    EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain));
    // Attempts 0 and 1 fail and attempt 2 passes, so the counter stops at 3, with a reload before
    // the second and the third.
    EXPECT_EQ(fixture.attempts, 3);
    EXPECT_EQ(fixture.driver->count("refresh"), 2u);
    EXPECT_EQ(fixture.console.text(), "");
}

TEST(LoginProcess, TheFormLoginTypesTheCredentialsAndPressesReturnInThePassword) {
    LoginFixture fixture(account());
    EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain));
    // The full log is compared, so an extra or reordered browser step fails the test. The e-mail
    // is waited for and the password is then looked up directly, since both stand on one form.
    // Each field is cleared before typing, which keeps text left by an earlier attempt out of it,
    // and Return is sent as a separate call after the password.
    const std::vector<std::string> expected = {
        "wait " + std::string(kEmail) + " 3",
        "click " + std::string(kEmail),
        "clear " + std::string(kEmail),
        "type " + std::string(kEmail) + " jane@mail.test",
        "find " + std::string(kPassword),
        "click " + std::string(kPassword),
        "clear " + std::string(kPassword),
        "type " + std::string(kPassword) + " p@ss:word",
        "type " + std::string(kPassword) + " <RET>",
    };
    EXPECT_EQ(fixture.driver->log(), expected);
}

TEST(LoginProcess, ThePhoneStepRunsOnlyForGivenDigits) {
    const std::string wait_digits = "wait " + std::string(kDigits) + " 6 every 0.2";
    // A record without digits and one whose digits are null must both skip the step, so neither
    // costs the 6 s wait for a prompt.
    for (const Json& changes : {Json::object(), Json{{"phone_digits", ""}}, Json{{"phone_digits", nullptr}}}) {
        LoginFixture fixture(account(changes));
        EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain)) << changes;
        EXPECT_EQ(fixture.driver->count(wait_digits), 0u) << changes;
    }
    {
        // The prompt never shows: the step gives up after 6 s and the check decides.
        LoginFixture fixture(account({{"phone_digits", "0712"}}));
        EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain));
        EXPECT_EQ(fixture.driver->count(wait_digits), 1u);
        // The password's Return has already moved the browser to the order list. The wait for the
        // prompt still uses up its 6 s, and the check afterwards passes without adding a pause.
        EXPECT_EQ(fixture.clock.pauses(), (std::vector<double>{1, 1, 1, 6}));
    }
    {
        // With -1 the password alone never logs in, so success here can come only from the digits.
        LoginFixture fixture(account({{"phone_digits", "0712"}}), -1);
        fixture.driver->visible.insert(kDigits);
        fixture.driver->on_type = [](testing::ScriptedDriver& browser, const std::string& xpath,
                                     const std::string& text, bool enter) {
            // The digits and Return arrive in one call, unlike the password. They are compared as
            // text, which keeps the leading zero of 0712.
            if (xpath == kDigits && text == "0712" && enter) {
                browser.url = kOrderList;
            }
        };
        EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain));
        // One clear means the digits were entered once, in the first attempt.
        EXPECT_EQ(fixture.driver->count("clear " + std::string(kDigits)), 1u);
    }
}

TEST(LoginProcess, TheEmailCodeLoginReopensTheCodePageAtEveryAttemptWithoutReload) {
    LoginFixture fixture(account({{"log_via_email", true}}), -1);
    // Removes the password form, so the login can get on only through the input of the code page.
    fixture.driver->visible = {kCodeInput};
    EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));
    // Opening the code page anew takes the place of the reload: four navigations for four
    // attempts, and no refresh between them.
    EXPECT_EQ(fixture.driver->count("navigate https://auth.market.test/auth/code/"), 4u);
    EXPECT_EQ(fixture.driver->count("type " + std::string(kCodeInput) + " jane@mail.test<RET>"), 4u);
    EXPECT_EQ(fixture.driver->count("refresh"), 0u);
    EXPECT_EQ(fixture.console.text(), kGiveUp);
}

TEST(LoginProcess, AnEmailCodePageWithoutItsInputEndsTheLoginWithAnError) {
    LoginFixture fixture(account({{"log_via_email", true}}), -1);
    // The fixture still shows the password form here, so the code input is never found. The error
    // leaves the login instead of counting as a failed attempt.
    EXPECT_THROW(fixture.controller->carryout_login_process(kDomain), webdriver::Error);
    // A single 6 s wait shows that no second attempt was made.
    EXPECT_EQ(fixture.clock.pauses(), std::vector<double>{6.0});
    EXPECT_EQ(fixture.console.text(), "");
}

TEST(LoginProcess, TheTwoStepLoginEntersTheEmailThenThePassword) {
    LoginFixture fixture(account(), 0);
    // The third argument selects the two-step form, where the e-mail is submitted with its own
    // Return and the password is then waited for.
    EXPECT_TRUE(fixture.controller->carryout_login_process(kDomain, 0, "complex"));
    const std::vector<std::string> expected = {
        "wait " + std::string(kEmail) + " 3",
        "clear " + std::string(kEmail),
        "type " + std::string(kEmail) + " jane@mail.test<RET>",
        "wait " + std::string(kPassword) + " 2",
        "clear " + std::string(kPassword),
        "type " + std::string(kPassword) + " p@ss:word",
        "type " + std::string(kPassword) + " <RET>",
    };
    EXPECT_EQ(fixture.driver->log(), expected);
    // The two-step form has its own pauses, 1 s and 3 s, in place of the three of 1 s.
    EXPECT_EQ(fixture.clock.pauses(), (std::vector<double>{1, 3}));
}

TEST(LoginProcess, AMarketplaceBehindACaptchaHandsTheLoginToTheUser) {
    LoginFixture fixture(account(), -1);
    // This address equals the recaptcha_origin the fixture sets, and that match is what selects
    // the hand-over to the user.
    EXPECT_FALSE(fixture.controller->carryout_login_process("https://writers.other-market.test"));
    EXPECT_EQ(fixture.console.text(),
              "If not logged in, please complete login in manually\n* Solve the recaptcha if need be.\n");
    // One ordinary attempt with its 5 s check, then the 300 s wait of a manual login; no second
    // attempt and no give-up text.
    EXPECT_EQ(fixture.clock.pauses(), (std::vector<double>{1, 1, 1, 5, 300}));
}

TEST(LoginProcess, AStopEndsTheAttemptsWithoutAMessage) {
    LoginFixture fixture(account(), -1);
    const std::string submit = "type " + std::string(kPassword) + " <RET>";
    // Becomes true as soon as the second submit is in the log, so the stop arrives in the middle
    // of an attempt.
    fixture.controller->stop_requested = [&] { return fixture.driver->count(submit) >= 2; };
    EXPECT_FALSE(fixture.controller->carryout_login_process(kDomain));
    EXPECT_EQ(fixture.driver->count(submit), 2u);
    // The attempt under way still finishes its 5 s check. The stop takes effect before the 6 s
    // pause that would lead to the third.
    EXPECT_EQ(fixture.clock.pauses(), (std::vector<double>{1, 1, 1, 5, 6, 1, 1, 1, 5}));
    EXPECT_EQ(fixture.console.text(), "");
}

// The IP echo answers in a pre element; the geolocation reply follows.
struct LocationFixture : LoginFixture {
    explicit LocationFixture(const std::optional<Json>& reply) : LoginFixture(account()) {
        // The lambda keeps its own copy of the reply, so it may outlive the constructor's
        // argument.
        driver->on_navigate = [reply](testing::ScriptedDriver& browser, const std::string& url) {
            // Each navigation starts from an empty page. Without this the pre element of the IP
            // page would still be there and be read as the location reply.
            browser.visible.clear();
            browser.texts.clear();
            if (url == "https://ip.echo.test?format=json") {
                browser.visible.insert("//pre");
                browser.texts["//pre"] = R"({"ip": "203.0.113.9"})";
            } else if (url == "https://geo.locate.test/203.0.113.9/json/" && reply) {
                browser.visible.insert("//pre");
                browser.texts["//pre"] = reply->dump();
            }
        };
    }
};

TEST(LocationCheck, JudgesTheCountryCodeExactly) {
    const Json london = {{"ip", "203.0.113.9"},
                         {"city", "London"},
                         {"region", "England"},
                         {"country_code", "GB"},
                         {"country_name", "United Kingdom"},
                         {"timezone", "Europe/London"}};
    // The record uses the country's name, leaves out its code and the timezone, and sorts the
    // keys. On one line it would be 89 characters long, over the limit of 80, so it is split into
    // one pair a line.
    const std::string record =
        "{'city': 'London',\n 'country': 'United Kingdom',\n 'ip': '203.0.113.9',\n 'region': 'England'}\n";
    struct Case {
        const char* asserted;
        std::optional<bool> verdict;
        std::string why;  // after the record, unless the country matches
    };
    // The comparison is case-sensitive: "gb" fails against GB. The record is printed for a match
    // and a mismatch alike, and the reason follows it only on a mismatch.
    for (const auto& [asserted, verdict, why] :
         {Case{"GB", true, ""}, Case{"gb", false, "The location check failed: the country is GB where gb was asked\n"},
          Case{"US", false, "The location check failed: the country is GB where US was asked\n"}}) {
        LocationFixture fixture(london);
        EXPECT_EQ(fixture.controller->assert_browser_location(asserted), verdict) << asserted;
        EXPECT_EQ(fixture.console.text(), record + why) << asserted;
        // The timezone is taken over even when the country does not match.
        EXPECT_EQ(fixture.controller->timezone, "Europe/London");
    }
}

TEST(LocationCheck, AReplyWithoutCountryCodeGivesNoAnswerAndNoRecordButTheCause) {
    for (const Json& reply : {Json{{"city", "Nowhere"}}, Json{{"country_code", nullptr}}}) {
        LocationFixture fixture(reply);
        // Called directly, the judgement only returns its result; the line for the user is written
        // by assert_browser_location.
        EXPECT_EQ(fixture.controller->process_location_details("203.0.113.9", "GB", reply), std::nullopt) << reply;
        EXPECT_EQ(fixture.console.text(), "") << "the judgement itself writes nothing";
        // The same reply through the whole check gives one line with the cause, and not the
        // "Unable to verify location" that follows a failed page load.
        EXPECT_EQ(fixture.controller->assert_browser_location("GB"), std::nullopt) << reply;
        EXPECT_EQ(fixture.console.text(),
                  "The location check failed: the location service https://geo.locate.test gave no country for "
                  "203.0.113.9\n")
            << reply;
    }
}

TEST(LocationCheck, AFailingCheckSaysWhichStepFailedThenThatItCouldNotVerify) {
    // The browser reports a network failure of a page load as an error naming it.
    auto fails_at = [](const std::string& failing_url, const char* error) {
        // The returned hook has its own copy of the URL and throws for that page alone; other
        // navigations pass without effect.
        return [failing_url, error](testing::ScriptedDriver&, const std::string& url) {
            if (url == failing_url) {
                // The message has a second line with session details. The expected texts hold only
                // the net:: code, so the check must cut the rest away.
                throw webdriver::Error("unknown error", std::string(error) + "\n  (Session info: chrome=156.0)");
            }
        };
    };
    struct Case {
        const char* name;
        std::function<void(LocationFixture&)> arrange;
        // The part between the fixed opening of the line and the closing "Unable to verify
        // location".
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a proxy that refuses the IP service's page",
         [&](LocationFixture& f) {
             f.driver->on_navigate = fails_at("https://ip.echo.test?format=json", "net::ERR_PROXY_CONNECTION_FAILED");
         },
         "the IP service https://ip.echo.test did not answer (net::ERR_PROXY_CONNECTION_FAILED)"},
        {"an IP service page that is not JSON",
         [](LocationFixture& f) {
             f.driver->on_navigate = [](testing::ScriptedDriver& browser, const std::string&) {
                 browser.visible = {"//pre"};
                 browser.texts["//pre"] = "<html>blocked</html>";
             };
         },
         "the IP service https://ip.echo.test showed no address"},
        {"a location service whose name does not resolve",
         [&](LocationFixture& f) {
             // Keeps the fixture's hook before replacing it, so the IP step still gets its address
             // and the failure strikes only at the location page.
             auto echo = f.driver->on_navigate;
             auto fail = fails_at("https://geo.locate.test/203.0.113.9/json/", "net::ERR_NAME_NOT_RESOLVED");
             f.driver->on_navigate = [echo, fail](testing::ScriptedDriver& browser, const std::string& url) {
                 echo(browser, url);
                 fail(browser, url);
             };
         },
         "the location service https://geo.locate.test did not answer (net::ERR_NAME_NOT_RESOLVED)"},
        // No geolocation page at all: the wait for its pre element times out after 60 s.
        {"a location service that shows nothing", [](LocationFixture&) {},
         "the location service https://geo.locate.test showed no location for 203.0.113.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a reply the location page stays blank, unless a case arranges something else.
        LocationFixture fixture(std::nullopt);
        c.arrange(fixture);
        EXPECT_EQ(fixture.controller->assert_browser_location("GB"), std::nullopt);
        EXPECT_EQ(fixture.console.text(), "The location check failed: " + c.why + "\nUnable to verify location\n");
    }
    LocationFixture silent(std::nullopt);
    silent.controller->assert_browser_location("GB");
    // The IP page answers at once and adds no pause, so the only entry is the 60 s wait at the
    // location page.
    EXPECT_EQ(silent.clock.pauses(), std::vector<double>{60.0});
}

TEST(LocationRecord, StandsOnOneLineUpToEightyCharactersElseOnePairALine) {
    // Keys come out sorted whatever order they went in, and a null is written as None.
    EXPECT_EQ(format_location_record({{"ip", "1.2.3.4"}, {"city", "Oslo"}, {"region", nullptr}, {"country", "Norway"}}),
              "{'city': 'Oslo', 'country': 'Norway', 'ip': '1.2.3.4', 'region': None}");
    // On one line this would take 101 characters, so each pair after the first starts a new line,
    // indented by one space.
    EXPECT_EQ(format_location_record({{"ip", "2001:db8::1"},
                                      {"city", "Llanfairpwllgwyngyll"},
                                      {"region", "Wales"},
                                      {"country", "United Kingdom"}}),
              "{'city': 'Llanfairpwllgwyngyll',\n 'country': 'United Kingdom',\n 'ip': '2001:db8::1',\n"
              " 'region': 'Wales'}");
    // Exactly 80 characters still fit on one line.
    const std::string eighty = format_location_record(
        {{"ip", "1.2.3.4"}, {"city", std::string(15, 'c')}, {"region", "R"}, {"country", "Norway"}});
    // The city part takes 27 characters, then with the space before each the country takes 21, the
    // ip 17 and the region 15: 80 together.
    EXPECT_EQ(eighty.size(), 80u);
    EXPECT_EQ(eighty.find('\n'), std::string::npos);
    // A value that contains an apostrophe is put in double quotes, as Python writes such a string.
    // Keys missing from the input are left out, not shown as None.
    EXPECT_EQ(format_location_record({{"city", "L'Aquila"}}), "{'city': \"L'Aquila\"}");
}

TEST(CookieCopy, CarriesNameValueAndDomainIntoTheHttpClient) {
    LoginFixture fixture(account());
    fixture.driver->jar = {{"market_session", "t0k3n", "writers.market-test.com", "/x", true, true, 99},
                           {"lang", "en", ".market.test"}};
    fixture.controller->transfer_driver_cookies_to_session();
    auto cookies = fixture.client.cookies();
    // Sorting by name keeps the checks below independent of the order in which the client lists
    // its cookies.
    std::sort(cookies.begin(), cookies.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "lang");
    EXPECT_EQ(cookies[0].domain, ".market.test");
    EXPECT_EQ(cookies[1].name, "market_session");
    EXPECT_EQ(cookies[1].value, "t0k3n");
    EXPECT_EQ(cookies[1].domain, "writers.market-test.com");
    // Path, flags and expiry stay the HTTP client's own defaults.
    EXPECT_EQ(cookies[1].path, "/");
    EXPECT_FALSE(cookies[1].secure);
    EXPECT_EQ(cookies[1].expiry, 0);
}

}  // namespace
}  // namespace tolvane::toolkit
