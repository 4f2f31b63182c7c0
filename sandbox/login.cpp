/*
 * Plays the marketplace's sign-in as a chain of pages and redirects. A login goes from the e-mail
 * form through the password and phone steps its account calls for to start_session, whose cookie
 * signed_in later looks up. Between steps the browser carries a random token, in the query or a
 * hidden input, and m_pending tells which step that token waits for. The e-mail code page takes
 * another way: submit_code puts a one-use token in m_links and open_link trades it for a session.
 * m_mutex guards the tokens and the generator; the account, origin and host are set in the
 * constructor alone, so handlers read them without it.
 */
#include "sandbox/login.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "core/text.h"
#include "net/http_client.h"
#include "sandbox/form.h"

namespace tolvane::sandbox {

namespace {

// Where a signed-in browser is sent. Marketplace registers the same path with a literal of its
// own, so the two must change together.
constexpr const char* orders_path = "/available_orders";
constexpr const char* password_path = "/auth/password";
constexpr const char* phone_path = "/auth/phone";
// The form and the refusals use the spelling with the slash; code_page redirects a GET of the bare
// one to it.
constexpr const char* code_path = "/auth/code/";
constexpr const char* code_path_bare = "/auth/code";
constexpr const char* link_path = "/auth/link";

// Works in one pass over the input, so the ampersand that an entity brings in is not escaped
// again. Both kinds of quote are covered, which lets the result stand inside a quoted attribute as
// well as in text.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A missing field and one sent empty become the same value, so a handler needs one check for both:
// submit_login answers missing_email either way.
std::string field_or_empty(const Fields& fields, std::string_view name) {
    const auto* value = find_field(fields, name);
    return value == nullptr ? std::string() : *value;
}

// The title is escaped here but the content goes in as it stands, so callers must escape any
// request or scenario text they put into it.
std::string page(const std::string& title, const std::string& content) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(title) +
           "</title></head><body>\n<h1>" + escape(title) + "</h1>\n" + content + "</body></html>\n";
}

// No error gives no element at all, so finding "login-error" in a page means that something was
// refused.
std::string error_line(const std::string& error) {
    return error.empty() ? std::string() : "<p id=\"login-error\" role=\"alert\">" + escape(error) + "</p>\n";
}

// Hands the token on from one request to the next: the page handlers read it from the query, the
// submit handlers from the posted form.
std::string hidden_login(const std::string& token) {
    return "  <input type=\"hidden\" name=\"login\" value=\"" + escape(token) + "\">\n";
}

// Pressing Return in any of the inputs submits the form, since it has a
// submit button: the bot never clicks.
std::string login_form(Account::Variant variant, const std::string& email, const std::string& error) {
    // The id and name of an input must stay side by side and spelled as they are here, since
    // as_served finds the inputs by that exact text.
    std::string form = error_line(error) + "<form id=\"login-form\" method=\"post\" action=\"" +
                       std::string(Login::login_path) +
                       "\">\n"
                       "  <label>E-mail <input id=\"login-email\" name=\"email\" type=\"text\" inputmode=\"email\" "
                       "autocomplete=\"username\" value=\"" +
                       escape(email) + "\"></label>\n";
    // Both variants post to the same path; submit_login picks its checks by the same account
    // variant, so the two places must agree on which fields are sent.
    if (variant == Account::Variant::Form) {
        form +=
            "  <label>Password <input id=\"login-password\" name=\"password\" type=\"password\" "
            "autocomplete=\"current-password\"></label>\n"
            "  <button type=\"submit\">Sign In</button>\n";
    } else {
        form += "  <button type=\"submit\">Next</button>\n";
    }
    return page("Writer sign in", form + "</form>\n");
}

// The password input has the same id and name text as in login_form, so one entry in as_served
// renames it on both pages.
std::string password_form(const std::string& token, const std::string& error) {
    return page("Writer sign in", error_line(error) + "<form id=\"password-form\" method=\"post\" action=\"" +
                                      password_path + "\">\n" + hidden_login(token) +
                                      "  <label>Password <input id=\"login-password\" name=\"password\" "
                                      "type=\"password\" autocomplete=\"current-password\"></label>\n"
                                      "  <button type=\"submit\">Sign In</button>\n</form>\n");
}

// Not passed through as_served, so the "num" input keeps its name while the sign-in form is
// changed.
std::string phone_form(const std::string& token, const std::string& error) {
    return page("Confirm it is you",
                error_line(error) + "<p>Enter the last digits of the phone number on your account.</p>\n" +
                    "<form id=\"phone-form\" method=\"post\" action=\"" + phone_path + "\">\n" + hidden_login(token) +
                    "  <label>Digits <input name=\"num\" type=\"text\" inputmode=\"numeric\" "
                    "autocomplete=\"off\"></label>\n"
                    "  <button type=\"submit\">Confirm</button>\n</form>\n");
}

// Needs no login token: the e-mail is all that submit_code asks for. The action is a path without
// a host, so the form posts back to the host that served it.
std::string code_form(const std::string& email, const std::string& error) {
    return page("Sign in with your e-mail",
                error_line(error) + "<form id=\"code-form\" method=\"post\" action=\"" + code_path + "\">\n" +
                    "  <label>E-mail <input id=\"code-email\" name=\"email\" type=\"email\" "
                    "autocomplete=\"email\" value=\"" +
                    escape(email) +
                    "\"></label>\n"
                    "  <button type=\"submit\">Send me a sign-in link</button>\n</form>\n");
}

// A browser keeps none of these pages: each shows the state of one login.
Reply no_store(Reply reply) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// The status is 200 even when the page shows a refusal, because the refusal itself was the
// redirect that led here.
Reply html_page(std::string body) {
    return no_store(Reply::html(200, std::move(body)));
}

// A refused step answers with a redirect to its page, the reason in the
// query, never with a page of its own: the bot reloads the login page between
// attempts, and reloading the answer to a form post would post it again.
Reply refuse(const std::string& page_path, const std::string& reason, const std::string& email = "") {
    // The path may already hold a query: "/auth/phone?login=T" gains "&error=digits", while
    // "/auth/login" gains "?error=credentials".
    const char* joint = page_path.find('?') == std::string::npos ? "?" : "&";
    // The reason goes in unencoded, so it must be a plain word like the codes in reason_text.
    std::string location = page_path + joint + "error=" + reason;
    // The typed e-mail travels along so that the form can show it again. It is encoded because a
    // character such as "&" in it would otherwise end the field.
    if (!email.empty()) {
        location += "&email=" + net::percent_encode(email);
    }
    // Status 303 makes the browser fetch the page with GET, whatever the method of the request it
    // answers.
    return no_store(Reply::redirect(303, location));
}

// The text shown for a refusal's reason.
std::string reason_text(const Fields& query) {
    // The codes must match the reasons the handlers pass to refuse; one that is not listed falls
    // through to the general text at the end.
    static const std::pair<std::string_view, std::string_view> texts[] = {
        {"missing_email", "Enter your e-mail."},
        {"unknown_email", "No writer account uses that e-mail."},
        {"credentials", "Wrong e-mail or password."},
        {"password", "Wrong password."},
        {"digits", "Those digits do not match the phone number on your account."},
    };
    const auto* reason = find_field(query, "error");
    if (reason == nullptr) {
        return {};
    }
    for (const auto& [code, text] : texts) {
        if (code == *reason) {
            return std::string(text);
        }
    }
    // A code outside the table still shows as a refusal, without repeating the query's text on the
    // page.
    return "Sign-in failed.";
}

Account parse_account(const core::Json& value) {
    if (!value.is_object()) {
        throw std::invalid_argument("scenario account must be an object");
    }
    Account account;
    // Checks the type of each key before any value is used, so the typed reads further down cannot
    // meet a number or a list.
    for (const auto& [key, field] : value.items()) {
        if (key == "email" || key == "password" || key == "phone_digits" || key == "variant") {
            // A null phone_digits is accepted and means the same as leaving the key out: no phone
            // prompt.
            if (!field.is_string() && !(key == "phone_digits" && field.is_null())) {
                throw std::invalid_argument("scenario account." + key + " must be a text");
            }
        } else {
            // Refusing unknown keys turns a misspelt "varient" into an error instead of a silent
            // fall back to the default.
            throw std::invalid_argument("scenario account has an unknown key: " + key);
        }
    }
    // Trimmed once here because email_matches trims just the typed side.
    account.email = std::string(core::trimmed(value.value("email", "")));
    if (account.email.empty()) {
        throw std::invalid_argument("scenario account needs an \"email\"");
    }
    // The key must be there, but its text may be empty and is kept untrimmed: the submit handlers
    // compare it exactly.
    if (!value.contains("password")) {
        throw std::invalid_argument("scenario account needs a \"password\"");
    }
    account.password = value["password"].get<std::string>();
    if (const auto digits = value.find("phone_digits"); digits != value.end() && digits->is_string()) {
        account.phone_digits = digits->get<std::string>();
    }
    const std::string variant = value.value("variant", "form");
    if (variant == "form") {
        account.variant = Account::Variant::Form;
    } else if (variant == "two_step") {
        account.variant = Account::Variant::TwoStep;
    } else {
        throw std::invalid_argument("scenario account.variant must be \"form\" or \"two_step\": " + variant);
    }
    return account;
}

// "http://name" or "https://name[:port]", without a trailing slash, so that a
// path can be appended and the text can stand in a Location header.
std::string parse_origin(const core::Json& value) {
    if (!value.is_string()) {
        throw std::invalid_argument("scenario marketplace_origin must be a text");
    }
    // Builds the exception without throwing it, so the throw stays visible at each place that
    // refuses.
    const auto refuse = [&] {
        return std::invalid_argument("scenario marketplace_origin must be an origin such as " +
                                     std::string(Login::default_marketplace_origin) + ": " + value.get<std::string>());
    };
    std::string origin = value.get<std::string>();
    while (origin.ends_with('/')) {
        origin.pop_back();
    }
    if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
        throw refuse();
    }
    const auto name_start = origin.find("://") + 3;
    // Refuses blanks and control characters, so no line break can reach the Location header. The
    // search for a path, query or fragment starts after the scheme, whose own slashes would
    // otherwise match.
    const bool clean = std::all_of(origin.begin(), origin.end(), [](unsigned char c) { return std::isgraph(c); }) &&
                       origin.find_first_of("/?#", name_start) == std::string::npos;
    if (!clean || origin.size() == name_start) {
        throw refuse();
    }
    return origin;
}

}  // namespace

Login::Login(const core::Json& scenario, const ServiceHosts& hosts)
    : m_marketplace_origin(default_marketplace_origin), m_email_code_host(hosts.email_code), m_random([] {
          // Each call yields an unsigned int, so two are joined to fill the generator's 64-bit
          // seed.
          std::random_device device;
          return (static_cast<std::uint64_t>(device()) << 32) ^ device();
      }()) {
    // Anything but an object, null included, leaves no account, so signed_in lets everyone in, and
    // the default origin stays. Marketplace's constructor is the one that refuses other shapes.
    if (!scenario.is_object()) {
        return;
    }
    if (const auto it = scenario.find("account"); it != scenario.end()) {
        m_account = parse_account(*it);
    }
    if (const auto it = scenario.find("marketplace_origin"); it != scenario.end()) {
        m_marketplace_origin = parse_origin(*it);
    }
}

void Login::add_routes(Router& router) {
    // Turns a member function into a route handler. The handler captures this, so the Login must
    // outlive the routes it adds.
    const auto bind = [this](Reply (Login::*handler)(const Request&)) {
        return [this, handler](const Request& request) { return (this->*handler)(request); };
    };
    router.add("", "GET", login_path, bind(&Login::login_page));
    router.add("", "POST", login_path, bind(&Login::submit_login));
    router.add("", "GET", password_path, bind(&Login::password_page));
    router.add("", "POST", password_path, bind(&Login::submit_password));
    router.add("", "GET", phone_path, bind(&Login::phone_page));
    router.add("", "POST", phone_path, bind(&Login::submit_phone));
    router.add("", "GET", link_path, bind(&Login::open_link));
    // Both spellings take the POST directly, since a browser may turn a redirected 301 POST into a
    // GET and lose the form.
    for (const char* path : {code_path, code_path_bare}) {
        router.add(m_email_code_host, "GET", path, bind(&Login::code_page));
        router.add(m_email_code_host, "POST", path, bind(&Login::submit_code));
    }
}

bool Login::signed_in(const Request& request) const {
    if (!m_account) {
        return true;
    }
    const auto token = request.cookie(session_cookie);
    if (!token) {
        return false;
    }
    // A session has no expiry: its token stays valid until forget_sessions clears the set.
    std::lock_guard lock(m_mutex);
    return m_sessions.contains(*token);
}

std::size_t Login::forget_sessions() {
    std::lock_guard lock(m_mutex);
    const std::size_t count = m_sessions.size();
    // Pending logins and unopened links are left alone, so a login that was half done can still be
    // finished afterwards.
    m_sessions.clear();
    return count;
}

bool Login::email_matches(const std::string& typed) const {
    return m_account && core::ascii_iequals(core::trimmed(typed), m_account->email);
}

std::string Login::new_token() {
    // Called with m_mutex held.
    std::string token;
    // Two 64-bit numbers of 16 hex digits each make a 32-character token, which needs no encoding
    // in a query, a cookie or an attribute.
    for (int i = 0; i < 2; ++i) {
        char part[17];
        // The zero padding keeps the length fixed: 255 prints as 00000000000000ff. The 17th byte
        // of the buffer holds the terminator.
        std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(m_random()));
        token += part;
    }
    return token;
}

// Looks without removing, so reloading a page or failing a step keeps the login alive; the submit
// handlers erase the token once the step succeeds.
std::optional<Login::Stage> Login::stage_of(const std::string& token) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_pending.find(token);
    if (found == m_pending.end()) {
        return std::nullopt;
    }
    return found->second;
}

Reply Login::start_session() {
    std::string token;
    {
        std::lock_guard lock(m_mutex);
        token = new_token();
        m_sessions.insert(token);
    }
    auto reply = no_store(Reply::redirect(303, orders_path));
    // The cookie names no Domain, so a browser returns it just to the host that set it. For that
    // reason the e-mail code host sets none, and open_link does so on the marketplace origin.
    reply.headers.emplace_back("Set-Cookie", std::string(session_cookie) + "=" + token + "; Path=/; HttpOnly");
    return reply;
}

// Needs an account: submit_login has checked for one, and submit_password holds a Password token,
// which is issued for an account alone.
Reply Login::after_password() {
    if (m_account->phone_digits.empty()) {
        return start_session();
    }
    std::string token;
    {
        std::lock_guard lock(m_mutex);
        token = new_token();
        m_pending[token] = Stage::Phone;
    }
    return no_store(Reply::redirect(303, std::string(phone_path) + "?login=" + token));
}

std::string Login::as_served(std::string page) const {
    // Read anew for each page, so a change shows from the next page served, without a restart.
    if (!m_form_changed) {
        return page;
    }
    // Each entry must repeat the id and name text of login_form and password_form exactly. The
    // e-mail code page has the id "code-email", so it matches neither.
    static const std::pair<std::string_view, std::string_view> renamed[] = {
        {"id=\"login-email\" name=\"email\"", "id=\"signin-identity\" name=\"identity\""},
        {"id=\"login-password\" name=\"password\"", "id=\"signin-secret\" name=\"secret\""},
    };
    for (const auto& [from, to] : renamed) {
        // The search goes on behind the inserted text, so a replacement is not scanned again.
        for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
            page.replace(at, from.size(), to);
        }
    }
    return page;
}

Reply Login::login_page(const Request& request) {
    // This also covers a missing account, for which signed_in is true, so the account can be
    // dereferenced below.
    if (signed_in(request)) {
        return no_store(Reply::redirect(302, orders_path));
    }
    return html_page(
        as_served(login_form(m_account->variant, field_or_empty(request.query, "email"), reason_text(request.query))));
}

Reply Login::submit_login(const Request& request) {
    if (!m_account) {
        // The open back-office of a scenario without an account takes anyone.
        return start_session();
    }
    // Kept as typed so that a refusal can hand it back; the checks trim it for themselves.
    const std::string email = field_or_empty(request.form, "email");
    const auto variant = m_account->variant;
    if (core::trimmed(email).empty()) {
        return refuse(login_path, "missing_email");
    }
    // This variant tells an unknown e-mail apart at once, while the one-page form gives the same
    // "credentials" reason for a wrong e-mail and a wrong password.
    if (variant == Account::Variant::TwoStep) {
        if (!email_matches(email)) {
            return refuse(login_path, "unknown_email", email);
        }
        std::string token;
        {
            std::lock_guard lock(m_mutex);
            token = new_token();
            m_pending[token] = Stage::Password;
        }
        return no_store(Reply::redirect(303, std::string(password_path) + "?login=" + token));
    }
    if (!email_matches(email) || field_or_empty(request.form, "password") != m_account->password) {
        return refuse(login_path, "credentials", email);
    }
    return after_password();
}

Reply Login::password_page(const Request& request) {
    const auto token = field_or_empty(request.query, "login");
    // An empty optional differs from every stage, so this one comparison catches unknown tokens as
    // well as those waiting for the phone step.
    if (stage_of(token) != Stage::Password) {
        // An unknown or finished login starts over.
        return no_store(Reply::redirect(303, login_path));
    }
    return html_page(as_served(password_form(token, reason_text(request.query))));
}

Reply Login::submit_password(const Request& request) {
    const auto token = field_or_empty(request.form, "login");
    if (stage_of(token) != Stage::Password) {
        return no_store(Reply::redirect(303, login_path));
    }
    // The token stays pending on a wrong password, so the same page can be tried again.
    if (field_or_empty(request.form, "password") != m_account->password) {
        return refuse(std::string(password_path) + "?login=" + token, "password");
    }
    {
        // The password step is done, so its token goes; after_password issues a new one for the
        // phone step or opens the session.
        std::lock_guard lock(m_mutex);
        m_pending.erase(token);
    }
    return after_password();
}

Reply Login::phone_page(const Request& request) {
    const auto token = field_or_empty(request.query, "login");
    // A token still waiting for its password fails here too, so changing the path does not skip
    // that step.
    if (stage_of(token) != Stage::Phone) {
        return no_store(Reply::redirect(303, login_path));
    }
    return html_page(phone_form(token, reason_text(request.query)));
}

Reply Login::submit_phone(const Request& request) {
    const auto token = field_or_empty(request.form, "login");
    if (stage_of(token) != Stage::Phone) {
        return no_store(Reply::redirect(303, login_path));
    }
    // Compares the whole text, not an ending: the account must hold exactly the digits the prompt
    // expects.
    if (core::trimmed(field_or_empty(request.form, "num")) != m_account->phone_digits) {
        return refuse(std::string(phone_path) + "?login=" + token, "digits");
    }
    {
        std::lock_guard lock(m_mutex);
        m_pending.erase(token);
    }
    return start_session();
}

Reply Login::code_page(const Request& request) {
    if (request.path != code_path) {
        return no_store(Reply::redirect(301, code_path));
    }
    return html_page(code_form(field_or_empty(request.query, "email"), reason_text(request.query)));
}

Reply Login::submit_code(const Request& request) {
    const std::string email = field_or_empty(request.form, "email");
    if (core::trimmed(email).empty()) {
        return refuse(code_path, "missing_email");
    }
    // Without an account any e-mail that is not blank gets a link.
    if (m_account && !email_matches(email)) {
        return refuse(code_path, "unknown_email", email);
    }
    // The real service mails a sign-in link and waits; the sandbox plays the
    // writer who opens it at once, so the browser goes straight to the link.
    std::string token;
    {
        std::lock_guard lock(m_mutex);
        token = new_token();
        m_links.insert(token);
    }
    // An absolute address, because the link opens on the marketplace's origin and not on the host
    // that served this form.
    return no_store(Reply::redirect(303, m_marketplace_origin + link_path + "?token=" + token));
}

Reply Login::open_link(const Request& request) {
    const auto token = field_or_empty(request.query, "token");
    bool valid = false;
    {
        std::lock_guard lock(m_mutex);
        // Checking the token and using it up are one step under the lock, so of two requests with
        // the same link just one gets a session.
        valid = m_links.erase(token) > 0;
    }
    if (!valid) {
        return no_store(Reply::html(400, page("Sign-in link",
                                              "<p id=\"login-error\" role=\"alert\">This sign-in link "
                                              "is not valid or has been used.</p>\n"
                                              "<p><a href=\"" +
                                                  std::string(login_path) + "\">Sign in</a></p>\n")));
    }
    // The link replaces the password and the phone prompt alike, even for an account with digits.
    return start_session();
}

}  // namespace tolvane::sandbox
