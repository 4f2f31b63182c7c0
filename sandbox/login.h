// The marketplace's login side as the sandbox plays it: the sign-in form (or
// its two-step variant), the phone-digits prompt, the e-mail code page on the
// sister host with the link it mails, and the session cookie that every
// back-office page and endpoint asks for. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/json.h"
#include "sandbox/http_server.h"
#include "sandbox/router.h"
#include "sandbox/service_hosts.h"

namespace tolvane::sandbox {

struct Account {
    enum class Variant {
        Form,     // e-mail and password on one page
        TwoStep,  // the e-mail first, then the password on a page of its own
    };

    std::string email;
    std::string password;
    std::string phone_digits;  // empty: no phone-digits prompt
    Variant variant = Variant::Form;
};

class Login {
public:
    static constexpr const char* session_cookie = "market_session";
    static constexpr const char* login_path = "/auth/login";
    static constexpr const char* default_marketplace_origin = "http://writers.sandbox-market.com";

    // Reads the scenario's "account" and "marketplace_origin"; throws
    // std::invalid_argument when they do not have the shape Sandbox documents.
    Login(const core::Json& scenario, const ServiceHosts& hosts);

    // The sign-in pages and the e-mail link on any host; the e-mail code page
    // on the e-mail code host.
    void add_routes(Router& router);

    // True when no login is required or the request carries a live session cookie.
    bool signed_in(const Request& request) const;

    // Ends every session, as a marketplace that restarted or logged its
    // writers out would: later requests with an old cookie are signed out.
    // Returns how many there were.
    std::size_t forget_sessions();

    // While true the sign-in pages' inputs carry other ids and names than the
    // usual "login-email" and "login-password", as a marketplace that
    // redesigned its form would: a bot looking for the usual ones finds none.
    void set_form_changed(bool changed) { m_form_changed = changed; }

private:
    // `page` with the inputs renamed while the form is changed.
    std::string as_served(std::string page) const;

    enum class Stage { Password, Phone };

    Reply login_page(const Request& request);
    Reply submit_login(const Request& request);
    Reply password_page(const Request& request);
    Reply submit_password(const Request& request);
    Reply phone_page(const Request& request);
    Reply submit_phone(const Request& request);
    Reply code_page(const Request& request);
    Reply submit_code(const Request& request);
    Reply open_link(const Request& request);

    bool email_matches(const std::string& typed) const;
    // The step after the right password: the phone prompt when the account
    // has digits, else a signed-in session.
    Reply after_password();
    Reply start_session();
    // A pending login's stage; nullopt for an unknown or finished login.
    std::optional<Stage> stage_of(const std::string& token) const;
    // Called with m_mutex held.
    std::string new_token();

    std::atomic<bool> m_form_changed{false};
    std::optional<Account> m_account;
    std::string m_marketplace_origin;
    std::string m_email_code_host;

    mutable std::mutex m_mutex;  // guards everything below
    std::mt19937_64 m_random;
    std::set<std::string> m_sessions;
    std::map<std::string, Stage> m_pending;  // login token -> the step it waits for
    std::set<std::string> m_links;           // e-mailed link tokens, each good once
};

}  // namespace tolvane::sandbox
