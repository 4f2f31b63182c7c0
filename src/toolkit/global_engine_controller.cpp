/*
 * Takes a running browser through a marketplace login and a country check, with the page facts in
 * main_values and the user's own values in data_input. carryout_login_process is the loop: each
 * round lets do_login choose the e-mail code, one-form or two-step route, then judges the result
 * from the browser alone, by the refusal text and the URL. That is why the form routes can swallow
 * their failures. The refusal flag and the count of incomplete forms outlive the loop for the
 * caller to query, and are reset when the next login process starts. The location check navigates
 * the same browser, so it leaves the page that was open before.
 */
#include "toolkit/global_engine_controller.h"

#include <algorithm>
#include <exception>

#include "core/clock.h"
#include "core/console.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/http_client.h"
#include "toolkit/error.h"
#include "webdriver/driver_handle.h"
#include "webdriver/error.h"

namespace tolvane::toolkit {

namespace {

constexpr double kManualLoginWait = 300.0;
constexpr double kAttemptCheckWait = 5.0;
constexpr double kPauseBetweenAttempts = 6.0;
// Attempts count from 0, so the default start gives 0, 1, 2 and 3. A caller that starts at 2 gets
// two attempts, and one that starts above 3 still gets one.
constexpr int kLastAttempt = 3;
constexpr double kPromptWait = 6.0;
constexpr double kPromptPoll = 0.2;
constexpr double kFormInputWait = 3.0;
constexpr double kSecondStepWait = 2.0;
constexpr double kGeolocationWait = 60.0;
constexpr std::size_t kRecordLineLimit = 80;

constexpr const char* kEmailCodePath = "/auth/code/";
constexpr const char* kEmailCodeInput = "//input[@type=\"email\"]";
constexpr const char* kPhoneDigitsInput = "//input[@name=\"num\"]";

// A text as the console has always shown it: in single quotes, or in double
// quotes when it holds a single quote and no double one.
std::string quoted(const std::string& text) {
    const bool double_quotes = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = double_quotes ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        // The enclosing quote and the backslash are escaped. A text with both kinds of quote, such
        // as a'b"c, stays in single quotes and comes out as 'a\'b"c'.
        if (c == quote || c == '\\') {
            out += '\\';
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string record_value(const core::Json& value) {
    if (value.is_null()) {
        return "None";
    }
    if (value.is_string()) {
        return quoted(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    // Numbers, arrays and objects keep their JSON spelling, so a text nested inside an object
    // stays in double quotes, unlike one at the top level.
    return value.dump();
}

std::string text_at(const core::Json& record, const char* key) {
    const auto it = record.find(key);
    // A value of another type counts as lacking: phone digits stored as a number are refused just
    // like an absent key.
    if (it == record.end() || !it->is_string()) {
        throw Error(std::string("the bot settings lack the text '") + key + "'");
    }
    return it->get<std::string>();
}

// " (net::ERR_...)" when the browser named the network error behind a
// failure (a proxy that refuses, a name that does not resolve); else empty.
std::string network_error_in(const std::exception_ptr& failure) {
    const std::string name = webdriver::network_error_name(core::message_of(failure));
    return name.empty() ? std::string() : " (" + name + ")";
}

}  // namespace

std::string format_location_record(const core::Json& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
        keys.push_back(key);
    }
    // Sorting here makes the output independent of the order in which the record holds its keys.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> pairs;
    for (const auto& key : keys) {
        pairs.push_back(quoted(key) + ": " + record_value(record.at(key)));
    }
    std::string line = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        line += (i ? ", " : "") + pairs[i];
    }
    line += "}";
    // The braces and separators count towards the limit, and a line of exactly 80 characters still
    // stays whole.
    if (line.size() <= kRecordLineLimit) {
        return line;
    }
    std::string lines = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The space after the line break sets each later pair under the first one, which stands
        // behind the opening brace.
        lines += (i ? ",\n " : "") + pairs[i];
    }
    return lines + "}";
}

// The origins and the typing pause are copied, so `settings` may go away afterwards. The clock is
// kept by reference and must outlive the controller, as must the HTTP client.
GlobalEngineController::GlobalEngineController(const core::Settings& settings, core::Clock& clock,
                                               std::shared_ptr<webdriver::DriverHandle> driver_handle,
                                               net::HttpClient* http_session, std::shared_ptr<const core::Json> data,
                                               std::optional<core::Json> def_vals)
    : driver(std::move(driver_handle)),
      session(http_session),
      data_input(std::move(data)),
      main_values(std::move(def_vals)),
      recaptcha_accounts{settings.recaptcha_origin},
      m_email_code_origin(settings.email_code_origin),
      m_ip_echo_origin(settings.ip_echo_origin),
      m_geolocation_origin(settings.geolocation_origin),
      m_typing_pause(settings.typing_pause_seconds),
      m_clock(clock) {}

// Tested at each use because a controller may be built without settings. The reference stays good
// only as long as data_input keeps holding the same record.
const core::Json& GlobalEngineController::record() const {
    if (!data_input || !data_input->is_object()) {
        throw Error("the login has no bot settings");
    }
    return *data_input;
}

std::string GlobalEngineController::fact(const char* key) const {
    if (!main_values) {
        throw Error("the login has no login-page facts");
    }
    return text_at(*main_values, key);
}

bool GlobalEngineController::stopping() const {
    // An unset function means that nobody asks for a stop; the first test also avoids calling an
    // empty std::function, which would throw.
    return stop_requested && stop_requested();
}

bool GlobalEngineController::carryout_login_process(const std::string& domain_name, int log_trials,
                                                    const std::string& mode) {
    const auto manual = record().find("manual_login");
    if (manual == record().end()) {
        throw Error("the bot settings lack 'manual_login'");
    }
    // Cleared before the manual route too, so that credentials_refused and login_form_missing do
    // not report an earlier login process.
    m_credentials_refused = false;
    m_form_misses = 0;
    if (core::is_truthy(*manual)) {
        return check_if_logged_in(kManualLoginWait);
    }

    // The attempts follow one another as a loop; each is numbered from 0.
    for (;; ++log_trials) {
        if (stopping()) {
            return false;
        }
        do_login(log_trials, mode);
        // A page that has refused already needs no wait for a logged-in one.
        m_credentials_refused = login_refused();
        if (!m_credentials_refused && check_if_logged_in(kAttemptCheckWait)) {
            return true;
        }
        if (stopping()) {
            return false;
        }
        // Looked for a second time because the page may show its refusal only during the wait that
        // has just passed.
        m_credentials_refused = m_credentials_refused || login_refused();
        if (m_credentials_refused) {
            core::print(std::string(k_credentials_refused));
        }
        if (m_credentials_refused || log_trials >= kLastAttempt) {
            core::print("\nUnable to login.\nRestart bot and retry");
            return false;
        }
        // For these origins only one automatic attempt is made, unless it was already the last.
        // The user then finishes by hand, and the result of that longer wait is final.
        if (std::find(recaptcha_accounts.begin(), recaptcha_accounts.end(), domain_name) != recaptcha_accounts.end()) {
            core::print("If not logged in, please complete login in manually");
            core::print("* Solve the recaptcha if need be.");
            return check_if_logged_in(kManualLoginWait);
        }
        m_clock.sleep(kPauseBetweenAttempts);
    }
}

// Fails outwards only through missing settings or facts, the e-mail code route, or the browser
// calls made here. The caller learns nothing of success from it and has to check the page
// afterwards.
void GlobalEngineController::do_login(int log_trials, const std::string& mode) {
    const std::string url = driver->current_url();
    // The login_required fact is read first, so it must be present even for "complex", the mode
    // that goes ahead whatever the URL is. Both URL tests look for a piece of text anywhere in it.
    const bool on_login_page = url.find(fact("login_required")) != std::string::npos ||
                               url.find("auth") != std::string::npos || mode == "complex";
    if (!on_login_page) {
        // Nothing to fill in, as when the browser is already logged in; the check that follows
        // settles it.
        return;
    }
    if (core::optional_flag(record(), "log_via_email")) {
        allow_email_login();
        return;
    }
    // A repeated attempt starts from a reloaded form, without what the previous one left behind.
    // The e-mail code route has returned by now and needs no reload, since it navigates by itself.
    if (log_trials != 0) {
        driver->refresh();
    }
    if (mode == "normal") {
        search_section_normal_login();
    } else {
        carry_complex_login();
    }
}

void GlobalEngineController::allow_email_login() {
    // Nothing is caught here, so a prompt that does not show within 6 s ends the whole login
    // process with an exception rather than leading to another attempt.
    driver->navigate(m_email_code_origin + kEmailCodePath);
    const auto input = driver->wait_until_visible(kEmailCodeInput, kPromptWait, kPromptPoll);
    driver->clear(input);
    driver->type(input, text_at(record(), "email"), webdriver::PressReturn::Yes);
}

std::string GlobalEngineController::login_form_missing() const {
    constexpr int kMissesInARow = 3;
    // The misses need not concern the same input: e-mail, e-mail, password gives "password", the
    // latest. One attempt that finds both inputs sets the count back to 0.
    return m_form_misses >= kMissesInARow ? m_form_missing : std::string();
}

void GlobalEngineController::search_section_normal_login() {
    // The input looked for when the form login ended; empty once both were found.
    std::string missing = "e-mail";
    // Captures by reference, so it records what `missing` holds when it is called. It runs once
    // both inputs are found, or else in the outer handler, so an attempt never counts twice.
    const auto note_form = [&] {
        m_form_misses = missing.empty() ? 0 : m_form_misses + 1;
        m_form_missing = missing;
    };
    try {
        const auto email = driver->wait_until_visible(fact("email_xpath"), kFormInputWait);
        driver->click(email);
        driver->clear(email);
        m_clock.sleep(m_typing_pause);
        driver->type(email, text_at(record(), "email"));

        missing = "password";
        // Unlike the e-mail input, this one gets no visibility wait: it is expected in the same
        // form, which is already on the page.
        const auto password = driver->find_by_xpath(fact("password_xpath"));
        missing.clear();
        // Resets the count before anything is typed into the password input, so trouble with
        // typing or sending cannot pass for a changed form.
        note_form();
        driver->click(password);
        driver->clear(password);
        m_clock.sleep(m_typing_pause);
        driver->type(password, text_at(record(), "password"));
        m_clock.sleep(m_typing_pause);
        // The empty text adds nothing to the password. Sending Return as a call of its own lets
        // the pause fall between typing and submitting.
        driver->type(password, "", webdriver::PressReturn::Yes);

        // A refused password brings no phone prompt to wait for.
        if (!core::optional_flag(record(), "phone_digits") || login_refused()) {
            return;
        }
        try {
            const auto digits = driver->wait_until_visible(kPhoneDigitsInput, kPromptWait, kPromptPoll);
            driver->clear(digits);
            driver->type(digits, text_at(record(), "phone_digits"), webdriver::PressReturn::Yes);
        } catch (...) {
            // A prompt that never shows is no failure: the logged-in check decides.
        }
    } catch (...) {
        // A missing or hidden input ends the form login; the logged-in check decides.
        if (!missing.empty()) {
            note_form();
        }
    }
}

// Leaves the count of form misses alone, so login_form_missing tells nothing about this route.
void GlobalEngineController::carry_complex_login() {
    try {
        enter_email();
        // The password step may appear only after the e-mail was sent, hence a wait here where the
        // one-form login looks at once.
        const auto password = driver->wait_until_visible(fact("password_xpath"), kSecondStepWait);
        driver->clear(password);
        driver->type(password, text_at(record(), "password"));
        m_clock.sleep(3.0);
        driver->type(password, "", webdriver::PressReturn::Yes);
    } catch (...) {
        // As the form login: the logged-in check that follows decides.
    }
}

void GlobalEngineController::enter_email() {
    try {
        const auto email = driver->wait_until_visible(fact("email_xpath"), kFormInputWait);
        driver->clear(email);
        m_clock.sleep(m_typing_pause);
        // Return moves the page on to its password step; the one-form login types the e-mail
        // without it.
        driver->type(email, text_at(record(), "email"), webdriver::PressReturn::Yes);
    } catch (...) {
        // The password step still runs: some marketplaces show both steps on one page.
    }
}

// Without facts or a refusal XPath the answer is false, and such a marketplace is judged by its
// URL alone.
bool GlobalEngineController::login_refused() {
    if (!main_values) {
        return false;
    }
    const auto refusal = main_values->find("login_refused");
    if (refusal == main_values->end() || !refusal->is_string()) {
        return false;
    }
    try {
        // Finding the element is the whole test; its text is not read. Only a webdriver::Error
        // means "not there", and an exception of another type goes on to the caller.
        driver->find_by_xpath(refusal->get<std::string>());
        return true;
    } catch (const webdriver::Error&) {
        return false;  // the page says nothing of the credentials
    }
}

bool GlobalEngineController::check_if_logged_in(double wait_time) {
    try {
        // The fact is read inside the try, so a missing login_success also counts as not logged
        // in, whereas a missing login_required makes do_login throw.
        driver->wait_until_url_matches(fact("login_success"), wait_time);
        return true;
    } catch (...) {
        // Every failure, a closed browser included, counts as not logged in.
        return false;
    }
}

// Two steps: one service shows the browser's own address, and that address goes into the URL of
// the second, which shows its location. Both are opened in the browser rather than through the
// HTTP client, since it is the browser's route to the network that has to be proved.
std::optional<bool> GlobalEngineController::assert_browser_location(const std::string& location_to_assert) {
    // What has failed when the step under way does, for the line that says why.
    std::string failed;
    try {
        // Set before each step, so the handler below can name the one that threw. An assignment
        // placed after its step would blame the step before.
        failed = "the IP service " + m_ip_echo_origin + " did not answer";
        driver->navigate(m_ip_echo_origin + "?format=json");
        failed = "the IP service " + m_ip_echo_origin + " showed no address";
        const auto echo = core::Json::parse(driver->element_text(driver->find_by_xpath("//pre")));
        const std::string ip = echo.at("ip").get<std::string>();
        failed = "the location service " + m_geolocation_origin + " did not answer";
        driver->navigate(m_geolocation_origin + "/" + ip + "/json/");
        failed = "the location service " + m_geolocation_origin + " showed no location for " + ip;
        const auto reply =
            core::Json::parse(driver->element_text(driver->wait_until_visible("//pre", kGeolocationWait, kPromptPoll)));
        // An empty verdict is not an exception: it means that a reply was read but named no
        // country, and it gets a line of its own.
        const auto verdict = process_location_details(ip, location_to_assert, reply);
        if (!verdict) {
            core::print("The location check failed: the location service " + m_geolocation_origin +
                        " gave no country for " + ip);
        } else if (!*verdict) {
            // Cannot throw for a missing key, because a false verdict is given only when the reply
            // holds a country code that is not null.
            const core::Json& code = reply.at("country_code");
            core::print("The location check failed: the country is " +
                        (code.is_string() ? code.get<std::string>() : code.dump()) + " where " + location_to_assert +
                        " was asked");
        }
        return verdict;
    } catch (...) {
        // Whatever went wrong, the location is unknown; the caller refuses to go on.
        core::print("The location check failed: " + failed + network_error_in(std::current_exception()));
        core::print("Unable to verify location");
        return std::nullopt;
    }
}

std::optional<bool> GlobalEngineController::process_location_details(const std::string& ip_address,
                                                                     const std::string& location_to_assert,
                                                                     const core::Json& response) {
    // Gives null for an absent key and for a reply that is no object at all, so the lines below
    // need no tests of their own.
    auto field = [&](const char* key) {
        const auto it = response.is_object() ? response.find(key) : response.end();
        return it == response.end() ? core::Json() : *it;
    };
    const core::Json location = {
        {"ip", ip_address}, {"city", field("city")}, {"region", field("region")}, {"country", field("country_name")}};
    // Stored before the country is tested, so even a reply without a country replaces the earlier
    // value, by null when it names no time zone.
    timezone = field("timezone");

    const core::Json country_code = field("country_code");
    // Keeps "unknown" apart from "elsewhere": no code gives no verdict, while a code that is not
    // text gives false.
    if (country_code.is_null()) {
        return std::nullopt;
    }
    core::print(format_location_record(location));
    // The comparison is exact, letter case included, so "us" does not match "US".
    return country_code.is_string() && country_code.get<std::string>() == location_to_assert;
}

void GlobalEngineController::transfer_driver_cookies_to_session() {
    if (!session) {
        throw Error("the login has no HTTP client to copy cookies into");
    }
    // Takes the cookies of the page open at this moment, so the browser has to be on the
    // marketplace; straight after the location check it is still on the location service's page.
    for (const auto& cookie : driver->cookies()) {
        session->add_cookie(net::Cookie{cookie.name, cookie.value, cookie.domain});
    }
}

}  // namespace tolvane::toolkit
