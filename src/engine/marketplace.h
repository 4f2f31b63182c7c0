// The marketplace's back-office as the bot speaks to it: the three JSON calls
// with their forms in field order, the header set copied from the browser's
// own order list call, and the facts of its login pages.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "net/http_client.h"

namespace tolvane::engine {

constexpr int kOrdersPerPage = 20;

// POST, with the order list form.
std::string order_list_url(const std::string& domain_name);
// POST, with the user id form.
std::string user_id_url(const std::string& domain_name);
// POST, with the bid form. Not the list path: the marketplace spells it the other way round.
std::string bid_url(const std::string& domain_name);

net::Form order_list_form(const core::Json& user_id, const net::FormValue& academic_levels,
                          const std::string& limit_from);
net::Form user_id_form();
net::Form bid_form(const std::string& order_id, const std::string& reason, const std::string& bid);

// The header set that replaces the HTTP client's defaults once the browser's
// own order list request has shown its client hints and user agent.
net::Headers marketplace_headers(const std::string& domain_name, const std::string& sec_ch_ua,
                                 const std::string& user_agent);

// The login-page facts handed to the login controller: the keys email_xpath,
// password_xpath, login_required, login_success and login_button.
core::Json get_default_vals();

// The marketplace's way of saying the login is gone: 401, a redirect to a
// page whose address holds the login marker "auth" or "login", or the login
// form's page in place of JSON, whatever its status. A 403 with any other body
// is a refusal to be asked so often (see back_off.h), not a lost session.
bool ends_session(const net::Response& reply);

// A reply that ends the session, as an error the polling loop tells apart
// from other failed requests.
struct SessionEnded : net::Error {
    using net::Error::Error;
};

// Throws SessionEnded when `reply` ends the session.
void check_session(const net::Response& reply);

// A reply that asks the bot to send nothing for a while: 429, a 403 that
// does not end the session, or a 503 with Retry-After. The polling loop backs
// off on it; the governor never sees it.
struct RateLimited : net::Error {
    RateLimited(long status_, std::optional<std::string> retry_after_);
    long status;
    std::optional<std::string> retry_after;  // the header's value as received
};

// Throws RateLimited when `reply` calls for a back-off. Asked after check_session.
void check_rate_limit(const net::Response& reply);

// A marketplace that does not answer: the request got no reply at all, or a
// gateway answered 502, 503 or 504 without Retry-After. Neither is a lost
// session: the bot keeps its session and tries again.
struct MarketplaceDown : net::Error {
    MarketplaceDown(std::string cause_, bool request_sent_, bool timed_out_);
    // In words: "connection refused", "status 503 Service Unavailable".
    std::string cause;
    // Whether the request may have reached the marketplace all the same.
    bool request_sent;
    // Whether it was given up after its time-out, which was a wait already.
    bool timed_out;
};

// Throws MarketplaceDown for a gateway's word that the marketplace is down.
// Asked after check_rate_limit, which takes a 503 with Retry-After.
void check_gateway(const net::Response& reply);

// Posts `form` to `url` and reads the reply the marketplace's way: throws
// MarketplaceDown when no reply came or a gateway says it is down,
// SessionEnded, RateLimited, or the client's own failure; else the reply.
net::Response post_to_marketplace(net::HttpClient& session, const std::string& url, const net::Form& form);

// A JSON id or number as form text: a string as it is, anything else as its JSON text.
std::string form_text(const core::Json& value);

}  // namespace tolvane::engine
