// The login and location controller shared by every marketplace bot: takes a
// freshly launched browser to a logged-in page of the marketplace (form login,
// two-step login, e-mail code or the user's own hands), can first prove that
// the browser's public address lies in the expected country, and copies the
// browser's cookies into the bot's HTTP client. Everything that belongs to one
// marketplace comes in as values: the login-page facts and the settings record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tolvane::core {
class Clock;
struct Settings;
}  // namespace tolvane::core

namespace tolvane::net {
class HttpClient;
}

namespace tolvane::webdriver {
class DriverHandle;
}

namespace tolvane::toolkit {

// The console line, and the failed run's cause, when the marketplace's login
// page refuses the e-mail or password.
inline constexpr std::string_view k_credentials_refused =
    "The marketplace refused the e-mail or password; correct them on the Account tab";

// The location record as one line of 'key': 'value' pairs in key order, or one
// pair a line when that line would pass 80 characters. An absent value is None.
std::string format_location_record(const core::Json& record);

class GlobalEngineController {
public:
    // All optional: the bot session first holds an empty controller and replaces
    // it by a working one once the browser runs. `session` is not owned; it must
    // outlive the controller. `def_vals` are the login-page facts (email_xpath,
    // password_xpath, login_required, login_success, and optionally
    // login_refused: the XPath of the login page's text that refuses the
    // e-mail or password).
    GlobalEngineController(const core::Settings& settings, core::Clock& clock,
                           std::shared_ptr<webdriver::DriverHandle> driver = nullptr,
                           net::HttpClient* session = nullptr, std::shared_ptr<const core::Json> data = nullptr,
                           std::optional<core::Json> def_vals = std::nullopt);

    // Logs the browser in: by hand (up to 300 s), else up to four automatic
    // attempts 6 s apart, each followed by a 5 s check. True once the browser
    // shows a logged-in page. Once the login page refuses the e-mail or
    // password it gives up at once, saying so, since each further try would
    // send the same password again and may lock the account.
    // `domain_name` is the bot's marketplace origin.
    bool carryout_login_process(const std::string& domain_name, int log_trials = 0, const std::string& mode = "normal");

    // Whether the last login process ended on the page's refusal of the
    // e-mail or password.
    bool credentials_refused() const { return m_credentials_refused; }
    // Whether the login page's form lacked an input the login fills in each
    // of its last three attempts in a row, as a marketplace that changed its
    // form: "e-mail" or "password", the first one missing; empty otherwise.
    std::string login_form_missing() const;

    // One attempt, only while the browser is on a login page (or `mode` is "complex").
    void do_login(int log_trials, const std::string& mode);
    // Opens the e-mail code page and enters the e-mail; failures reach the caller.
    void allow_email_login();
    // The form login; never fails outwards.
    void search_section_normal_login();
    // The two-step login (e-mail, then password); never fails outwards. Only
    // a mode other than "normal" reaches it, which no caller passes today;
    // kept on purpose.
    void carry_complex_login();
    void enter_email();

    // Whether the browser's URL matches `login_success` within `wait_time` seconds.
    bool check_if_logged_in(double wait_time);

    // Whether the browser's public address lies in the country `location_to_assert`
    // (a two-letter code); none when that cannot be told. Unless true, a line
    // says why: the step that failed, or the country found.
    std::optional<bool> assert_browser_location(const std::string& location_to_assert);
    std::optional<bool> process_location_details(const std::string& ip_address, const std::string& location_to_assert,
                                                 const core::Json& response);

    // Copies name, value and domain of every cookie of the browser's page into
    // the HTTP client. Failures reach the caller.
    void transfer_driver_cookies_to_session();

    // Checked before every attempt and pause of the login: once it says stop,
    // the login gives up at once without a message.
    std::function<bool()> stop_requested;

    std::shared_ptr<webdriver::DriverHandle> driver;
    net::HttpClient* session = nullptr;
    std::shared_ptr<const core::Json> data_input;
    std::optional<core::Json> main_values;
    std::vector<std::string> recaptcha_accounts;
    // Null until a geolocation reply gave one. Nothing reads it today; kept
    // on purpose with the reply's other values.
    core::Json timezone;

private:
    const core::Json& record() const;
    std::string fact(const char* key) const;
    bool stopping() const;
    // Whether the page shows the login_refused text, when the facts name one.
    bool login_refused();

    std::string m_email_code_origin;
    std::string m_ip_echo_origin;
    std::string m_geolocation_origin;
    double m_typing_pause;  // between the steps of filling in the login form
    core::Clock& m_clock;
    bool m_credentials_refused = false;
    // The form login's attempts in a row whose form lacked an input, and the
    // input the last of them lacked.
    int m_form_misses = 0;
    std::string m_form_missing;
};

}  // namespace tolvane::toolkit
