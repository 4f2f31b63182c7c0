// The sandbox's login side, IP echo and geolocation service driven over real
// HTTP with libcurl under their own host names, as a browser and the bot's
// HTTP client reach them.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/eventually.h"
#include "support/temporary_folder.h"

// Runs the sandbox in-process or as a child executable, sends it HTTP requests and checks what
// comes back. LoginTest::start builds the sandbox from a JSON scenario and notes its port;
// client() then makes a WebClient bound to that port, so start has to come first. A WebClient
// keeps its cookies between requests and returns a Page, which the tests compare by status, final
// URL, headers and body. expect_signed_in and expect_signed_out turn the JSON endpoints' answers
// into a verdict about a client's session. SandboxProcess learns the child's port from the first
// line it prints, and the same WebClient then talks to it.
extern char** environ;

namespace tolvane::sandbox {
namespace {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The URLs carry no port, because WebClient redirects the connection and leaves the URL alone.
// That is why the tests can compare final URLs and Location headers with these constants directly.
constexpr const char* kMarket = "http://writers.sandbox-market.com";
constexpr const char* kEmailCode = "http://auth.sandbox-market.com";
constexpr const char* kIpEcho = "http://ip.sandbox-market.com";
constexpr const char* kGeolocation = "http://geo.sandbox-market.com";

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// Googletest takes ownership of the pointer and deletes it.
const auto* const curl_environment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// The result of one exchange. A transport failure does not throw: if no response arrived, status
// stays 0, so a status check fails instead.
struct Page {
    CURLcode code = CURLE_OK;
    // It has to be a long, since curl_easy_getinfo writes one through the pointer it is given.
    long status = 0;
    std::string url;  // where the exchange ended, after any redirects followed
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last response

    // Compares names without regard to case, as HTTP requires, and returns the first match. An
    // absent header and an empty one both give an empty string, so a check for emptiness covers
    // either.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (curl_strequal(key.c_str(), name.c_str())) {
                return value;
            }
        }
        return {};
    }
    // Throws when the body is not JSON, which is why tests of error replies assert Json::accept
    // first.
    Json json() const { return Json::parse(body); }
    bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

enum class Follow { No, Yes };

// A browser's share of HTTP: one handle with a cookie jar, every host name
// led to the sandbox, redirects followed on request.
class WebClient {
public:
    explicit WebClient(std::uint16_t port) : m_curl(curl_easy_init()) {
        m_connect_to = curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(port)).c_str());
        curl_easy_setopt(m_curl, CURLOPT_CONNECT_TO, m_connect_to);
        // Setting this option switches on the handle's cookie engine. Without it, the session
        // cookie would be lost between requests.
        curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, "");
        // Limits a whole transfer, redirects included, to 30 seconds, so a sandbox that never
        // answers fails the test instead of hanging it.
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 30000L);
        // A redirect loop, such as the login form and the order page sending the client back and
        // forth, ends with an error after 10 hops.
        curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &WebClient::append_body);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &WebClient::append_header);
    }
    ~WebClient() {
        // The handle goes first because it still refers to the connect-to list, which libcurl does
        // not copy.
        curl_easy_cleanup(m_curl);
        curl_slist_free_all(m_connect_to);
    }
    // The object owns a raw handle and a raw list, so a copy would free both twice.
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    Page get(const std::string& url, Follow follow = Follow::Yes) {
        // The handle is reused and remembers its last method. After a post, this puts it back to
        // GET.
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        return perform(url, follow);
    }
    Page post(const std::string& url, const FormFields& fields, Follow follow = Follow::Yes) {
        // libcurl keeps only the pointer given to CURLOPT_POSTFIELDS, so this string has to live
        // until perform returns. Setting the option also makes the request a POST. When a 302 or
        // 303 answer is followed, the next request is a GET, so the returned Page is the one the
        // browser would land on.
        const std::string body = encode(fields);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        // Set on every post, because the handle would otherwise reuse the size of an earlier body.
        // With no fields the size is 0 and an empty POST is sent.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        return perform(url, follow);
    }
    Page post_json(const std::string& url, const std::string& body) {
        curl_slist* type = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, type);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        auto page = perform(url, Follow::No);
        // The header list is detached before it is freed. Otherwise the next request on this
        // handle would read freed memory, and later form posts would go out labelled as JSON.
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(type);
        return page;
    }

    // The jar's value of `name` for `host`; nullopt when it holds none.
    std::optional<std::string> cookie(const std::string& host, const std::string& name) {
        // libcurl builds a new list for the caller on each request, so it has to be freed here
        // once the values are copied out.
        curl_slist* list = nullptr;
        curl_easy_getinfo(m_curl, CURLINFO_COOKIELIST, &list);
        std::optional<std::string> found;
        for (auto* item = list; item != nullptr; item = item->next) {
            // Netscape format: domain, subdomains, path, secure, expiry, name, value.
            std::vector<std::string> columns;
            std::string line = item->data;
            // Splits the line at its tabs. At the last column tab is npos, so the count passed to
            // substr is huge and is cut to the rest of the line; that column is stored before the
            // loop ends. An empty column is kept, so positions do not shift.
            for (std::size_t start = 0;;) {
                const auto tab = line.find('\t', start);
                columns.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) {
                    break;
                }
                start = tab + 1;
            }
            // In this format an HttpOnly cookie has "#HttpOnly_" in front of its domain, and the
            // session cookie is one. A cookie planted by set_cookie has no such mark, so both
            // spellings are accepted. The host has to match exactly, which keeps cookies of sister
            // hosts apart.
            if (columns.size() == 7 && columns[5] == name &&
                (columns[0] == host || columns[0] == "#HttpOnly_" + host)) {
                found = columns[6];
            }
        }
        curl_slist_free_all(list);
        return found;
    }
    void set_cookie(const std::string& host, const std::string& name, const std::string& value) {
        // The seven columns that cookie() reads back: host, no subdomains, path "/", not limited
        // to HTTPS, expiry 0 for a session cookie, then name and value. Marking the cookie secure
        // would keep it off these plain HTTP requests.
        const std::string line = host + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
        curl_easy_setopt(m_curl, CURLOPT_COOKIELIST, line.c_str());
    }

    // The three JSON endpoints of the back-office, as the bot calls them.
    std::vector<Page> call_json_endpoints() {
        // The requests are sent in the order written, since a braced list is evaluated left to
        // right. The last one is a real bid on order 7: when the client is let in, the sandbox
        // records it, so each successful round adds a bid.
        return {
            post(std::string(kMarket) + "/available_orders?ajax=listOrders", {{"wind", "48213"}}),
            post(std::string(kMarket) + "/available_orders", {{"ajax_load_page", "true"}}),
            post(std::string(kMarket) + "/orders_available?ajax=apply",
                 {{"order", "7"}, {"has_resources_access", "1"}, {"reason", "Ready"}, {"bid", "10"}}),
        };
    }

private:
    static std::string encode(const FormFields& fields) {
        std::string out;
        for (const auto& [name, value] : fields) {
            char* n = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
            char* v = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
            // The separator is written only when something is already in the output, so none leads
            // the body.
            out += (out.empty() ? "" : "&") + std::string(n) + "=" + v;
            curl_free(n);
            curl_free(v);
        }
        return out;
    }
    Page perform(const std::string& url, Follow follow) {
        Page page;
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        // Set on every request because the handle remembers the previous choice, and one client
        // mixes both kinds.
        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, follow == Follow::Yes ? 1L : 0L);
        // Both pointers refer to this call's page and mean nothing once it returns. Every transfer
        // therefore has to go through perform, which sets them anew.
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &page.body);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &page.headers);
        page.code = curl_easy_perform(m_curl);
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &page.status);
        char* effective = nullptr;
        curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &effective);
        // The handle owns the effective URL's text, so it is copied before the next request can
        // replace it. Without redirects it is the URL that was asked for.
        page.url = effective == nullptr ? "" : effective;
        return page;
    }
    // libcurl may deliver a body in several pieces, hence the append. Returning anything other
    // than the number of bytes received would abort the transfer.
    static std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    static std::size_t append_header(char* data, std::size_t size, std::size_t count, void* out) {
        // The cast has to match the type of Page::headers, whose address perform passes as
        // CURLOPT_HEADERDATA; the compiler cannot check this.
        auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
        std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            headers.clear();  // a redirect's headers make way for the next response's
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            const auto end = line.find_last_not_of("\r\n");
            // Takes the value after the colon and one space, without the line ending. For
            // "Location: /auth/login" the colon is at 8 and end at 20, so 20 - 8 - 1 = 11
            // characters are taken from position 10: "/auth/login". The blank line that closes the
            // headers has no colon and is passed over.
            headers.emplace_back(line.substr(0, colon), line.substr(colon + 2, end - colon - 1));
        }
        return size * count;
    }

    CURL* m_curl;
    // Owned here and freed in the destructor; it has to stay alive as long as the handle makes
    // connections.
    curl_slist* m_connect_to = nullptr;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string market(const std::string& path) {
    return kMarket + path;
}

// The account most tests sign in with. Keys in `extra` are added to it, or replace those of the
// same name, so a test states only what differs, such as phone_digits or variant.
Json account(Json extra = Json::object()) {
    Json value = {{"email", "ann@example.com"}, {"password", "s3cret"}};
    value.update(extra);
    return value;
}

// The orders array holds a single order. Its id is 7, the one call_json_endpoints bids on, so a
// signed-in bid has an order to go to.
Json scenario_with(Json account_value) {
    return Json{{"account", std::move(account_value)},
                {"orders", {{{"order", {{"id", 7}, {"pages", 2}, {"spacing", "2"}, {"topic", "Tides"}}}}}}};
}

class LoginTest : public ::testing::Test {
protected:
    // May be called again within one test: the new sandbox replaces the old one and m_port
    // follows. Clients made earlier keep the old port.
    void start(Json scenario) {
        m_sandbox = std::make_unique<Sandbox>(std::move(scenario));
        m_port = m_sandbox->start();
    }
    void TearDown() override {
        // The pointer is null when a test ended before start. A test may also have stopped the
        // sandbox itself, as the IP echo test does, so stop() has to accept a second call.
        if (m_sandbox) {
            m_sandbox->stop();
        }
    }
    // Each call gives a separate browser with an empty cookie jar. It is held by pointer because a
    // WebClient can be neither copied nor moved.
    std::unique_ptr<WebClient> client() { return std::make_unique<WebClient>(m_port); }

    // Asserts that `web` is signed in: its jar holds the session cookie for the
    // marketplace's host and the JSON endpoints serve it.
    void expect_signed_in(WebClient& web) {
        EXPECT_TRUE(web.cookie("writers.sandbox-market.com", "market_session").has_value());
        // This places a bid as a side effect, which matters to tests that count bids.
        for (const auto& reply : web.call_json_endpoints()) {
            EXPECT_EQ(reply.status, 200) << reply.url << " " << reply.body;
        }
        // The status alone would prove little, since a signed-out client is redirected and also
        // ends with 200, on the login form. The final URL tells the two apart.
        const auto page = web.get(market("/available_orders"));
        EXPECT_EQ(page.url, market("/available_orders"));
        EXPECT_TRUE(page.has("id=\"orders-status\"")) << page.body;
    }
    // Judges by the server's answers alone, not by the jar, so a client holding a made-up or
    // forgotten cookie also counts as signed out.
    void expect_signed_out(WebClient& web) {
        for (const auto& reply : web.call_json_endpoints()) {
            EXPECT_EQ(reply.status, 401) << reply.url << " " << reply.body;
        }
    }

    std::unique_ptr<Sandbox> m_sandbox;
    std::uint16_t m_port = 0;
};

TEST_F(LoginTest, ASignedOutBrowserIsSentToALoginPageThatNeverLooksSignedIn) {
    start(scenario_with(account()));
    auto web = client();
    // Stopping at the first answer shows the redirect itself; the same request is then repeated
    // with redirects followed to see where a browser ends up.
    const auto redirect = web->get(market("/available_orders"), Follow::No);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("Location"), "/auth/login");

    const auto login = web->get(market("/available_orders"));
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.url, market("/auth/login"));
    EXPECT_FALSE(contains(login.url, "com/available_orders")) << "the bot would take this for a signed-in page";
    for (const char* part :
         {R"(<form id="login-form" method="post" action="/auth/login">)", R"(id="login-email")", R"(name="email")",
          R"(id="login-password")", R"(name="password")", R"(<button type="submit">Sign In</button>)"}) {
        EXPECT_TRUE(login.has(part)) << part << "\n" << login.body;
    }
    // A first visit shows no error box, so its presence on later pages can be read as a refusal.
    EXPECT_FALSE(login.has("login-error"));
}

TEST_F(LoginTest, JsonEndpointsServeOnlyARequestWithALiveSessionCookie) {
    start(scenario_with(account()));
    auto web = client();
    for (const auto& reply : web->call_json_endpoints()) {
        SCOPED_TRACE(reply.url);
        EXPECT_EQ(reply.status, 401);
        ASSERT_TRUE(Json::accept(reply.body)) << reply.body;
        EXPECT_TRUE(reply.json().contains("error"));
    }
    // The cookie has the right name and a plausible 32-character value, but no login issued it.
    // Being refused with it shows that the value is checked, not just the cookie's presence.
    web->set_cookie("writers.sandbox-market.com", "market_session", "0123456789abcdef0123456789abcdef");
    expect_signed_out(*web);
    EXPECT_TRUE(m_sandbox->bids().empty()) << "a refused bid is not taken";

    const auto signed_in = web->post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}});
    ASSERT_EQ(signed_in.url, market("/available_orders"));
    expect_signed_in(*web);
    // The two signed-out rounds above each tried a bid as well. A count of exactly 1 means that
    // only the one made inside expect_signed_in was taken.
    EXPECT_EQ(m_sandbox->bids().size(), 1u);

    // The session belongs to its cookie, not to the connection or the client.
    const auto token = web->cookie("writers.sandbox-market.com", "market_session");
    auto other = client();
    expect_signed_out(*other);
    other->set_cookie("writers.sandbox-market.com", "market_session", *token);
    expect_signed_in(*other);
}

TEST_F(LoginTest, ForgettingTheSessionsSignsEveryCookieOutUntilTheNextLogin) {
    start(scenario_with(account()));
    auto first = client();
    auto second = client();
    for (auto* web : {first.get(), second.get()}) {
        web->post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}});
        expect_signed_in(*web);
    }

    // Sent by a third client with no cookie, so the control path needs no session. The count of 2
    // stands for the sessions of the first and second clients.
    const auto forgotten = client()->post(market("/_control/sessions/forget"), {});
    ASSERT_EQ(forgotten.status, 200) << forgotten.body;
    EXPECT_EQ(forgotten.json(), (Json{{"forgotten", 2}}));
    expect_signed_out(*first);
    expect_signed_out(*second);
    // A browser with the old cookie meets the login form again, and signs in afresh.
    EXPECT_EQ(first->get(market("/available_orders")).url, market("/auth/login"));
    first->post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}});
    expect_signed_in(*first);
    // The new login gives the first client a new session and does not bring back the second
    // client's old one.
    expect_signed_out(*second);
}

TEST_F(LoginTest, TheFormSignsInWithTheRightCredentialsOnly) {
    start(scenario_with(account()));
    struct Case {
        const char* name;
        FormFields form;
        bool signs_in;
    };
    // The e-mail is compared without regard to letter case or surrounding spaces, while the
    // password has to match exactly: "S3cret" is refused for its capital alone. Missing fields are
    // refused like wrong ones.
    const std::vector<Case> cases = {
        {"right", {{"email", "ann@example.com"}, {"password", "s3cret"}}, true},
        {"e-mail in other letter case, padded", {{"email", " Ann@Example.COM "}, {"password", "s3cret"}}, true},
        {"wrong password", {{"email", "ann@example.com"}, {"password", "S3cret"}}, false},
        {"wrong e-mail", {{"email", "bo@example.com"}, {"password", "s3cret"}}, false},
        {"no password", {{"email", "ann@example.com"}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that a session opened by one cannot let a later one in.
        auto web = client();
        const auto page = web->post(market("/auth/login"), c.form);
        // Holds for refusals too: the redirect is followed, and the page that shows the error is
        // itself an ordinary 200.
        EXPECT_EQ(page.status, 200);
        if (c.signs_in) {
            EXPECT_EQ(page.url, market("/available_orders"));
            expect_signed_in(*web);
        } else {
            EXPECT_TRUE(contains(page.url, "auth")) << page.url;
            EXPECT_TRUE(page.has("id=\"login-error\"")) << page.body;
            EXPECT_TRUE(page.has("id=\"login-password\"")) << "the form is there to try again";
            // The bot reloads the page between attempts: the refusal is a page
            // of its own, so a reload posts nothing again.
            const auto reloaded = web->get(page.url);
            EXPECT_EQ(reloaded.body, page.body);
            EXPECT_FALSE(web->cookie("writers.sandbox-market.com", "market_session").has_value());
            expect_signed_out(*web);
        }
    }
}

TEST_F(LoginTest, TheSessionCookieIsHttpOnlyForTheWholeSiteAndFreshForEachLogin) {
    start(scenario_with(account()));
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        auto web = client();
        const auto reply =
            web->post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}}, Follow::No);
        EXPECT_EQ(reply.status, 303);
        EXPECT_EQ(reply.header("Location"), "/available_orders");
        const auto cookie = reply.header("Set-Cookie");
        ASSERT_EQ(cookie.rfind("market_session=", 0), 0u) << cookie;
        EXPECT_TRUE(contains(cookie, "; Path=/")) << cookie;
        EXPECT_TRUE(contains(cookie, "; HttpOnly")) << cookie;
        // Keeps the text before the first semicolon, which is the name and value without
        // attributes such as Path, so the comparison below is about the token itself.
        tokens.push_back(cookie.substr(0, cookie.find(';')));
    }
    EXPECT_NE(tokens[0], tokens[1]);
    // The prefix "market_session=" has 15 characters, so the whole has to be at least 47 long,
    // leaving 32 or more for the token.
    EXPECT_GE(tokens[0].size(), std::string("market_session=").size() + 32);
}

TEST_F(LoginTest, AnAccountWithPhoneDigitsAsksForThemAfterThePassword) {
    start(scenario_with(account({{"phone_digits", "4321"}})));
    auto web = client();
    const auto prompt = web->post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}});
    EXPECT_TRUE(contains(prompt.url, market("/auth/phone?login="))) << prompt.url;
    EXPECT_TRUE(prompt.has(R"(name="num")")) << prompt.body;
    expect_signed_out(*web);

    // The searched text is 20 characters long, so adding 20 lands on the first character of the
    // login value, which then runs up to the closing quote. The value ties the later digits to the
    // password already accepted.
    const auto begin = prompt.body.find(R"(name="login" value=")") + 20;
    const std::string login = prompt.body.substr(begin, prompt.body.find('"', begin) - begin);
    ASSERT_FALSE(login.empty());
    // Wrong digits, none, and the right ones with an extra 0: the last shows that a matching
    // beginning is not enough. The same login value is used each time and still works afterwards,
    // so a wrong try does not end the login.
    for (const char* digits : {"1234", "", "43210"}) {
        SCOPED_TRACE(digits);
        const auto again = web->post(market("/auth/phone"), {{"login", login}, {"num", digits}});
        EXPECT_EQ(again.url, market("/auth/phone?login=" + login + "&error=digits"));
        EXPECT_TRUE(again.has(R"(name="num")"));
        EXPECT_TRUE(again.has("id=\"login-error\""));
        expect_signed_out(*web);
    }
    // A made-up login starts over at the form.
    const auto forged = web->post(market("/auth/phone"), {{"login", "feedface"}, {"num", "4321"}});
    EXPECT_EQ(forged.url, market("/auth/login"));

    const auto done = web->post(market("/auth/phone"), {{"login", login}, {"num", "4321"}});
    EXPECT_EQ(done.url, market("/available_orders"));
    expect_signed_in(*web);

    // The digits finished that login: sending them again opens no second session.
    auto replay = client();
    const auto replayed = replay->post(market("/auth/phone"), {{"login", login}, {"num", "4321"}});
    EXPECT_EQ(replayed.url, market("/auth/login"));
    expect_signed_out(*replay);
}

TEST_F(LoginTest, TheTwoStepVariantAsksForTheEmailThenThePassword) {
    start(scenario_with(account({{"variant", "two_step"}})));
    auto web = client();
    const auto first = web->get(market("/available_orders"));
    EXPECT_EQ(first.url, market("/auth/login"));
    EXPECT_TRUE(first.has(R"(id="login-email")"));
    EXPECT_FALSE(first.has(R"(id="login-password")")) << "the password has a page of its own";

    // The error and the typed address travel in the query, where "@" is written as %40; the page
    // shows it decoded again in the field.
    const auto unknown = web->post(market("/auth/login"), {{"email", "bo@example.com"}});
    EXPECT_EQ(unknown.url, market("/auth/login?error=unknown_email&email=bo%40example.com"));
    EXPECT_TRUE(unknown.has("id=\"login-error\""));
    EXPECT_TRUE(unknown.has(R"(value="bo@example.com")")) << "the typed e-mail is kept";

    const auto password = web->post(market("/auth/login"), {{"email", "ann@example.com"}});
    EXPECT_TRUE(contains(password.url, market("/auth/password?login="))) << password.url;
    EXPECT_TRUE(password.has(R"(id="login-password")"));
    const auto begin = password.body.find(R"(name="login" value=")") + 20;
    const std::string login = password.body.substr(begin, password.body.find('"', begin) - begin);

    // A wrong password leaves the login value usable, as the next post with the same value and the
    // right password shows.
    const auto wrong = web->post(market("/auth/password"), {{"login", login}, {"password", "nope"}});
    EXPECT_EQ(wrong.url, market("/auth/password?login=" + login + "&error=password"));
    EXPECT_TRUE(wrong.has("id=\"login-error\""));
    EXPECT_TRUE(wrong.has(R"(id="login-password")"));
    expect_signed_out(*web);

    const auto done = web->post(market("/auth/password"), {{"login", login}, {"password", "s3cret"}});
    EXPECT_EQ(done.url, market("/available_orders"));
    expect_signed_in(*web);
    EXPECT_EQ(web->get(market("/auth/login")).url, market("/available_orders")) << "signed in, the form is skipped";
}

TEST_F(LoginTest, TheTwoStepVariantAsksForPhoneDigitsTooWhenTheAccountHasThem) {
    start(scenario_with(account({{"variant", "two_step"}, {"phone_digits", "77"}})));
    auto web = client();
    const auto password = web->post(market("/auth/login"), {{"email", "ann@example.com"}});
    const auto begin = password.body.find(R"(name="login" value=")") + 20;
    const std::string login = password.body.substr(begin, password.body.find('"', begin) - begin);
    const auto prompt = web->post(market("/auth/password"), {{"login", login}, {"password", "s3cret"}});
    EXPECT_TRUE(contains(prompt.url, market("/auth/phone?login="))) << prompt.url;
    EXPECT_TRUE(prompt.has(R"(name="num")"));
    // The right password only leads on to the digits; no session exists until those are accepted
    // as well.
    expect_signed_out(*web);
}

TEST_F(LoginTest, TheEmailCodePageSendsTheAccountsEmailToASignInLinkOnTheMarketplace) {
    start(scenario_with(account()));
    auto web = client();
    const auto page = web->get(std::string(kEmailCode) + "/auth/code/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.has(R"(type="email")")) << page.body;
    // The path without its final slash is redirected to the one with it.
    EXPECT_EQ(web->get(std::string(kEmailCode) + "/auth/code").url, std::string(kEmailCode) + "/auth/code/");
    EXPECT_EQ(web->get(market("/auth/code/")).status, 404) << "the code page lives on its own host";

    const auto wrong = web->post(std::string(kEmailCode) + "/auth/code/", {{"email", "bo@example.com"}});
    EXPECT_EQ(wrong.url, std::string(kEmailCode) + "/auth/code/?error=unknown_email&email=bo%40example.com");
    EXPECT_TRUE(wrong.has("id=\"login-error\""));
    expect_signed_out(*web);

    // The redirect is not followed, so the link can be read before it is opened. Following it
    // would use it up, and it opens only one session.
    const auto link = web->post(std::string(kEmailCode) + "/auth/code/", {{"email", "ann@example.com"}}, Follow::No);
    EXPECT_EQ(link.status, 303);
    const auto location = link.header("Location");
    EXPECT_EQ(location.rfind(market("/auth/link?token="), 0), 0u) << location;
    EXPECT_TRUE(link.header("Set-Cookie").empty()) << "the sister host sets no marketplace cookie";

    const auto opened = web->get(location);
    EXPECT_EQ(opened.url, market("/available_orders"));
    // The cookie belongs to the marketplace's host, which set it when the link was opened, and not
    // to the host that handed out the link.
    EXPECT_FALSE(web->cookie("auth.sandbox-market.com", "market_session").has_value());
    expect_signed_in(*web);

    // A link opens one session only.
    auto replay = client();
    const auto used = replay->get(location);
    EXPECT_EQ(used.status, 400);
    EXPECT_TRUE(contains(used.url, "auth"));
    expect_signed_out(*replay);
}

TEST_F(LoginTest, TheSignInLinkGoesToTheScenariosMarketplaceOrigin) {
    auto scenario = scenario_with(account());
    // The origin ends in a slash on purpose: the link has to read "example.com/auth/link", with
    // the slashes not doubled.
    scenario["marketplace_origin"] = "http://back.example.com/";
    start(scenario);
    auto web = client();
    const auto link = web->post(std::string(kEmailCode) + "/auth/code/", {{"email", "ann@example.com"}}, Follow::No);
    EXPECT_EQ(link.header("Location").rfind("http://back.example.com/auth/link?token=", 0), 0u)
        << link.header("Location");
    EXPECT_EQ(web->get(link.header("Location")).url, "http://back.example.com/available_orders");
    EXPECT_TRUE(web->cookie("back.example.com", "market_session").has_value());
}

TEST_F(LoginTest, WithoutAnAccountTheBackOfficeIsOpen) {
    // The scenario has no account key, and that alone turns the login off: the pages and JSON
    // endpoints answer without a cookie.
    start(Json{{"orders", {{{"order", {{"id", 7}}}}}}});
    auto web = client();
    const auto page = web->get(market("/available_orders"), Follow::No);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.has("ajax=listOrders")) << "the page loads its orders with its own script";
    for (const auto& reply : web->call_json_endpoints()) {
        EXPECT_EQ(reply.status, 200) << reply.url << " " << reply.body;
    }
    EXPECT_EQ(web->get(market("/auth/login")).url, market("/available_orders"));
}

TEST_F(LoginTest, RecordsTheLoginSideWithHostsFieldsAndStatuses) {
    start(scenario_with(account()));
    auto web = client();
    web->get(market("/available_orders"));
    web->post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}});
    web->get(std::string(kIpEcho) + "/?format=json");

    struct Seen {
        std::string method, host, target;
        long status;
    };
    // Three client calls make five requests: the first page load and the login each follow one
    // redirect, and the IP lookup stands alone.
    const std::vector<Seen> expected = {
        {"GET", "writers.sandbox-market.com", "/available_orders", 302},
        {"GET", "writers.sandbox-market.com", "/auth/login", 200},
        {"POST", "writers.sandbox-market.com", "/auth/login", 303},
        {"GET", "writers.sandbox-market.com", "/available_orders", 200},
        {"GET", "ip.sandbox-market.com", "/?format=json", 200},
    };
    // The status is recorded once the reply is written, which the client may see first.
    Json requests;
    // Polls for up to 5 seconds until all the requests are listed and the last one has its status.
    // The lambda leaves its latest copy in `requests` for the checks below.
    EXPECT_TRUE(tolvane::testing::eventually(
        [&] {
            requests = m_sandbox->requests();
            return requests.size() == expected.size() && !requests.back().at("status").is_null();
        },
        5.0));
    // Stops the test here if the count is off, since the loop and the fixed indexes 2 and 3 below
    // would otherwise reach past the end.
    ASSERT_EQ(requests.size(), expected.size()) << requests.dump(1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].at("method"), expected[i].method);
        EXPECT_EQ(requests[i].at("host"), expected[i].host);
        EXPECT_EQ(requests[i].at("target"), expected[i].target);
        EXPECT_EQ(requests[i].at("status"), expected[i].status);
    }
    // Fields are recorded decoded, as name and value pairs in the order sent, and not as an
    // object.
    EXPECT_EQ(requests[2].at("fields"),
              Json::array({Json::array({"email", "ann@example.com"}), Json::array({"password", "s3cret"})}));
    EXPECT_TRUE(contains(requests[3].at("headers").value("Cookie", ""), "market_session="))
        << "the page load after the login carries the cookie";
}

// ---- IP echo and geolocation ------------------------------------------------

TEST_F(LoginTest, TheIpEchoTellsTheCallerItsAddressOrTheScenariosOne) {
    // Without public_ip the echo reports the address the connection came from, which is the
    // loopback one here; with it, the scenario's address is given instead.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "127.0.0.1"},
        {Json{{"public_ip", "203.0.113.7"}}, "203.0.113.7"},
    };
    for (const auto& [scenario, address] : cases) {
        SCOPED_TRACE(scenario.dump());
        start(scenario);
        auto web = client();
        const auto reply = web->get(std::string(kIpEcho) + "/?format=json");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.json(), (Json{{"ip", address}}));
        EXPECT_EQ(web->get(std::string(kIpEcho) + "/").body, address + "\n") << "without a format, plain text";
        // Stopped before the next round's start replaces the sandbox object.
        m_sandbox->stop();
    }
}

TEST_F(LoginTest, GeolocationAnswersTheChosenReplyForTheAddressAsked) {
    start(Json::object());
    auto web = client();
    // The empty scenario names no location, so this checks the built-in reply in full, with the
    // address from the path put in as "ip".
    const auto london = web->get(std::string(kGeolocation) + "/203.0.113.7/json/");
    EXPECT_EQ(london.status, 200);
    EXPECT_EQ(london.header("Content-Type"), "application/json");
    EXPECT_EQ(london.json(), (Json{{"ip", "203.0.113.7"},
                                   {"country_code", "GB"},
                                   {"country_name", "United Kingdom"},
                                   {"city", "London"},
                                   {"region", "England"},
                                   {"timezone", "Europe/London"}}));
    // An IPv6 address is accepted as well, and so is the path without its final slash.
    EXPECT_EQ(web->get(std::string(kGeolocation) + "/2001:db8::1/json").json().at("ip"), "2001:db8::1");

    // A reply without a country code, chosen over HTTP; its own "ip" gives way.
    const Json unknown = {{"ip", "0.0.0.0"}, {"city", "Nowhere"}, {"timezone", "UTC"}};
    EXPECT_EQ(web->post_json(std::string(kGeolocation) + "/_control/geolocation", unknown.dump()).status, 200);
    EXPECT_EQ(web->get(std::string(kGeolocation) + "/198.51.100.2/json/").json(),
              (Json{{"ip", "198.51.100.2"}, {"city", "Nowhere"}, {"timezone", "UTC"}}));

    // The same setting made directly on the object. The code comes back as "us", so letter case is
    // passed through untouched.
    m_sandbox->set_geolocation({{"country_code", "us"}, {"country_name", "United States"}});
    EXPECT_EQ(web->get(std::string(kGeolocation) + "/198.51.100.2/json/").json().at("country_code"), "us");
}

TEST_F(LoginTest, GeolocationRefusesWhatIsNotALookupAndKeepsItsReply) {
    start(Json{{"geolocation", {{"country_code", "FR"}}}});
    auto web = client();
    struct Case {
        std::string path;
        long status;
    };
    for (const auto& c :
         {Case{"/not-an-address/json/", 400}, Case{"/999.1.1.1/json/", 400}, Case{"/203.0.113.7/", 404},
          Case{"/203.0.113.7/xml/", 404}, Case{"/", 404}, Case{"//json/", 404}, Case{"/203.0.113.7/json/extra", 404}}) {
        SCOPED_TRACE(c.path);
        const auto reply = web->get(std::string(kGeolocation) + c.path);
        EXPECT_EQ(reply.status, c.status);
        ASSERT_TRUE(Json::accept(reply.body)) << reply.body;
        EXPECT_TRUE(reply.json().contains("error"));
    }
    // The first two are valid JSON but not objects, and the third does not parse; all are refused
    // alike.
    for (const char* body : {"[1, 2]", "\"GB\"", "{broken"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(web->post_json(std::string(kGeolocation) + "/_control/geolocation", body).status, 400);
    }
    EXPECT_THROW(m_sandbox->set_geolocation(Json::array()), std::invalid_argument);
    // The scenario's reply is still in place, so none of the refused changes took effect, even in
    // part.
    EXPECT_EQ(web->get(std::string(kGeolocation) + "/203.0.113.7/json/").json(),
              (Json{{"ip", "203.0.113.7"}, {"country_code", "FR"}}));
}

TEST_F(LoginTest, ServicesAnswerUnderTheScenariosHostNames) {
    start(Json{{"account", account()},
               {"hosts", {{"ip_echo", "WhoAmI.test"}, {"geolocation", "where.test"}, {"email_code", "mail.test"}}}});
    auto web = client();
    EXPECT_EQ(web->get("http://whoami.test/?format=json").json(), (Json{{"ip", "127.0.0.1"}}));
    EXPECT_EQ(web->get("http://where.test/203.0.113.7/json/").json().at("country_code"), "GB");
    EXPECT_EQ(web->get("http://mail.test/auth/code/").status, 200);
    // A name set in the scenario replaces the default instead of adding to it, so the usual hosts
    // no longer reach these services.
    for (const std::string& url : {std::string(kIpEcho) + "/?format=json", std::string(kGeolocation) + "/1.2.3.4/json/",
                                   std::string(kEmailCode) + "/auth/code/"}) {
        EXPECT_EQ(web->get(url).status, 404) << url;
    }
}

TEST(SandboxScenarioTest, RefusesALoginOrLocationKeyOfTheWrongShape) {
    // The cases cover wrong types, missing or empty values, an unknown variant, a misspelt key
    // beside a correct password, origins without a scheme, without a host or with a path, and host
    // names that carry a port or a scheme.
    const std::vector<Json> scenarios = {
        {{"account", "ann@example.com"}},
        {{"account", {{"password", "s3cret"}}}},
        {{"account", {{"email", ""}, {"password", "s3cret"}}}},
        {{"account", {{"email", "ann@example.com"}}}},
        {{"account", {{"email", "ann@example.com"}, {"password", 1234}}}},
        {{"account", {{"email", "ann@example.com"}, {"password", "s3cret"}, {"phone_digits", 4321}}}},
        {{"account", {{"email", "ann@example.com"}, {"password", "s3cret"}, {"variant", "three_step"}}}},
        {{"account", {{"email", "ann@example.com"}, {"password", "s3cret"}, {"pasword", "typo"}}}},
        {{"marketplace_origin", "writers.sandbox-market.com"}},
        {{"marketplace_origin", "http://writers.sandbox-market.com/orders"}},
        {{"marketplace_origin", "http://"}},
        {{"public_ip", 5}},
        {{"public_ip", ""}},
        {{"geolocation", Json::array({"GB"})}},
        {{"hosts", "ip.example.com"}},
        {{"hosts", {{"ip_echo", "ip.example.com:8080"}}}},
        {{"hosts", {{"geolocation", "http://geo.example.com"}}}},
        {{"hosts", {{"update", "http://updates.example.com"}}}},
        {{"hosts", {{"updates", "updates.example.com"}}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.dump());
        // Building the object is enough to throw; start() is not called, so a bad scenario is
        // refused before anything is served.
        EXPECT_THROW(Sandbox{scenario}, std::invalid_argument);
    }
}

// ---- The tolvane-sandbox executable -----------------------------------------

// The executable started with `arguments`, its standard output on a pipe.
class SandboxProcess {
public:
    explicit SandboxProcess(const std::vector<std::string>& arguments) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        // Errors go into the same pipe as ordinary output, so read_line also sees the message of a
        // process that fails to start up.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> all = {TOLVANE_SANDBOX_EXECUTABLE};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // The pointers refer into the strings of `all`, which is complete by now and does not
        // change again, so they stay valid through the spawn. posix_spawn expects the list to end
        // with a null pointer.
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // Reports failure through its return value, an error number, and not through errno. The
        // child gets this process's own environment.
        const int failed = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent then closes its copy of the write end. While that stayed open, reading would
        // never meet the end of the output, even after the child had exited.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        m_output = pipe_fds[0];
        // A constructor that throws gets no destructor call, so the read end has to be closed here
        // by hand.
        if (failed != 0) {
            ::close(m_output);
            throw std::runtime_error("cannot start " + all[0]);
        }
    }
    ~SandboxProcess() {
        // The check matters because kill with -1 would signal every process it is allowed to
        // reach. stop and wait set -1 once the child has been reaped; otherwise it is killed and
        // reaped here, so a failed assertion leaves no process behind.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_output);
    }
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    // Reads one line of output; empty at the end of the output or after 30 s
    // without any, so that a stuck process fails the test instead of hanging it.
    std::string read_line() {
        std::string line;
        char c = 0;
        pollfd ready{m_output, POLLIN, 0};
        // Reads a byte at a time so that nothing after the newline is taken and the next call
        // starts on the next line. The 30 seconds start afresh for each byte. Text read before a
        // timeout or the end of output is still returned.
        while (::poll(&ready, 1, 30000) == 1 && ::read(m_output, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    // Sends `signal` and returns the exit status.
    int stop(int signal) {
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The child has been reaped and its id may be given to another process, so the destructor
        // must not signal it.
        m_pid = -1;
        // A process ended by a signal has no exit status and gives -1, so it cannot be mistaken
        // for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // For a process expected to end by itself. It waits with no time limit, so the caller should
    // already know that the process is finishing.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
};

TEST(SandboxExecutableTest, ServesTheLoginAndLocationKeysOfAScenarioFile) {
    test::TemporaryFolder folder;
    const auto path = folder.path() / "scenario.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the process opens it.
    std::ofstream(path) << Json{{"account", account()},
                                {"public_ip", "203.0.113.9"},
                                {"geolocation", {{"country_code", "DE"}, {"city", "Berlin"}}}}
                               .dump();
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. The real
    // number comes from the line printed below.
    SandboxProcess process({"--port", "0", "--scenario", path.string()});
    const auto line = process.read_line();
    const std::string prefix = "sandbox listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));

    WebClient web(port);
    EXPECT_EQ(web.get(market("/available_orders")).url, market("/auth/login"));
    EXPECT_EQ(web.post(market("/auth/login"), {{"email", "ann@example.com"}, {"password", "s3cret"}}).url,
              market("/available_orders"));
    EXPECT_EQ(web.get(std::string(kIpEcho) + "/?format=json").json(), (Json{{"ip", "203.0.113.9"}}));
    EXPECT_EQ(web.get(std::string(kGeolocation) + "/203.0.113.9/json/").json(),
              (Json{{"ip", "203.0.113.9"}, {"country_code", "DE"}, {"city", "Berlin"}}));
    // Status 0 shows that the process caught the signal and shut down in order; dying from the
    // signal would give -1.
    EXPECT_EQ(process.stop(SIGTERM), 0);
}

TEST(SandboxExecutableTest, AScenarioFileWithABadKeyEndsWithAClearMessage) {
    test::TemporaryFolder folder;
    const auto path = folder.path() / "scenario.json";
    std::ofstream(path) << R"({"account": {"email": "ann@example.com", "password": "x", "variant": "sideways"}})";
    SandboxProcess process({"--scenario", path.string()});
    const auto line = process.read_line();
    // The message has to name the key by its path in the file, so that the user can find it in a
    // nested scenario.
    EXPECT_TRUE(contains(line, "account.variant")) << line;
    EXPECT_EQ(process.wait(), 1);
}

}  // namespace
}  // namespace tolvane::sandbox
