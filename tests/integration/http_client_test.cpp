/*
 * Checks the marketplace client from both ends: what a caller gets back, and what the fixture's
 * market server recorded of each request. A test builds a client from the fixture's settings,
 * posts a form and then reads the reply or the market's records. Records add up during a test, so
 * the loops clear them before each round. Failures are staged by setting a fault or an outage on
 * the market before the request, and a test that goes on afterwards either limits the fault to one
 * request or clears it.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/clock.h"
#include "core/text.h"
#include "marketplace_fixture.h"
#include "support/eventually.h"
#ifndef _WIN32
#include "support/open_sockets.h"
#endif

namespace tolvane::testing {
namespace {

// The market starts afresh for each test with user id 777, the number the replies are checked for.
class HttpClientTest : public MarketplaceTest {
protected:
    void SetUp() override { start_market({{"user_id", 777}}); }

    std::string url() const { return settings.domain_name + "/available_orders"; }
    // The value is spelled as a std::string because a form field holds either one string or a list
    // of strings, as academic_level[] does further down.
    net::Form user_form() const { return {{"ajax_load_page", std::string("true")}}; }
};

TEST_F(HttpClientTest, RequestsReuseOneKeptAliveConnection) {
    net::HttpClient client(net::ClientOptions::from(settings));
    for (int i = 0; i < 5; ++i) {
        auto reply = client.post_form(url(), user_form()).json();
        EXPECT_EQ(reply["variables"]["current_user"]["id"], 777);
    }
    // The count covers the client's whole life, so a connection dropped and reopened anywhere in
    // the five requests would make it 2 or more.
    EXPECT_EQ(client.connections_opened(), 1);
}

// Linux only: on Windows no socket is closed on exec; the spawn keeps the
// connections from a child there.
#ifndef _WIN32
TEST_F(HttpClientTest, TheKeptAliveConnectionIsClosedOnExec) {
    // A child started while the session lives must not inherit its
    // connection, or the connection outlives the program.
    net::HttpClient client(net::ClientOptions::from(settings));
    client.post_form(url(), user_form());
    const auto connections = test::sockets_connected_to(market->port());
    // Stops the test here when nothing is found, since front() on an empty list is undefined.
    ASSERT_EQ(connections.size(), 1u) << "the kept-alive connection is open between requests";
    EXPECT_TRUE(test::is_close_on_exec(connections.front()));
}
#endif

// The first request carries the defaults and the second a set without User-Agent. Had the new set
// been merged into the old one, "Tolvane/2" would still be there; header_of gives an empty string
// for a header that was not sent.
TEST_F(HttpClientTest, TheHeaderSetIsReplacedAsAWhole) {
    net::HttpClient client(net::ClientOptions::from(settings));
    client.post_form(url(), user_form());
    client.set_headers({{"X-Probe", "1"}, {"Origin", "http://writers.sandbox-market.com"}});
    client.post_form(url(), user_form());
    auto requests = market->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header_of(requests[0], "User-Agent"), "Tolvane/2");
    EXPECT_EQ(header_of(requests[1], "User-Agent"), "");
    EXPECT_EQ(header_of(requests[1], "X-Probe"), "1");
    EXPECT_EQ(header_of(requests[1], "Origin"), "http://writers.sandbox-market.com");
}

// The headers of a recorded request that came from the header set: all but
// Host and Content-Length, which every request with a body needs, and the
// Cookie that the jar adds.
std::map<std::string, std::string> headers_from_the_set(const Json& request) {
    // The three names are left out whatever their case, but the others are kept as recorded. The
    // later comparison is therefore case-sensitive: "user-agent" sent as "User-Agent" would fail
    // it.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.at("headers").items()) {
        if (!core::ascii_iequals(name, "Host") && !core::ascii_iequals(name, "Content-Length") &&
            !core::ascii_iequals(name, "Cookie")) {
            headers[name] = value.get<std::string>();
        }
    }
    return headers;
}

// The order list call of a browser on the back-office, as the header capture copies it.
net::Headers browser_headers() {
    // Holds no Accept-Encoding, so that a test can append the one it wants to its own copy.
    return {
        {"Accept", "application/json, text/javascript, */*; q=0.01"},
        {"Accept-Language", "en-GB,en-US;q=0.9,en;q=0.8"},
        {"Connection", "keep-alive"},
        {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
        {"Origin", "http://writers.sandbox-market.com"},
        {"Referer", "http://writers.sandbox-market.com/invitations"},
        {"sec-ch-ua", "\"Chromium\";v=\"156\", \"Not)A;Brand\";v=\"24\""},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"Windows\""},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
        {"user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156.0.0.0 Safari/537.36"},
    };
}

// Four header sets by three kinds of request make twelve sends. One client serves all kinds of a
// set, so a header left over from an earlier request would show up in the next.
TEST_F(HttpClientTest, EveryMarketplaceRequestCarriesExactlyTheHeaderSet) {
    struct Kind {
        const char* name;
        std::string path;
        net::Form form;
    };
    const Kind kinds[] = {
        {"user id", "/available_orders", user_form()},
        {"order list",
         "/available_orders?ajax=listOrders",
         {{"wind", std::string("777")}, {"academic_level[]", std::vector<std::string>{"any"}}}},
        // A reason past a megabyte is a body large enough for libcurl to ask
        // for "Expect: 100-continue" on its own.
        {"bid",
         "/orders_available?ajax=apply",
         {{"order", std::string("101")}, {"reason", std::string(1100 * 1024, 'r')}, {"bid", std::string("10")}}},
    };
    auto with_encoding = browser_headers();
    with_encoding.emplace_back("Accept-Encoding", "gzip, deflate, br");
    struct Set {
        const char* name;
        net::Headers headers;
    };
    const Set sets[] = {
        {"the browser's set, which asks for no encoding", browser_headers()},
        {"the browser's set with an Accept-Encoding", with_encoding},
        {"the client's own defaults", net::HttpClient::default_headers()},
        // Neither Accept nor Content-Type: libcurl adds no Accept of its own,
        // and the form names its type itself.
        {"a set of two, one of them empty", {{"X-Probe", "1"}, {"X-Empty", ""}}},
    };
    // The megabyte's sends are no test of time: on a busy machine under Wine
    // they took over the fixture's 2 s.
    auto options = net::ClientOptions::from(settings);
    options.total_timeout_seconds = 30.0;
    for (const auto& set : sets) {
        net::HttpClient client(options);
        client.set_headers(set.headers);
        // An empty value stays in the expected set: "X-Empty" has to arrive as a header with
        // nothing in it. libcurl takes "Name:" with no value as an order to leave the header out,
        // so the client must pass such a header in another form.
        std::map<std::string, std::string> expected(set.headers.begin(), set.headers.end());
        // For the set of two this makes three expected headers: X-Probe, X-Empty and the form's
        // own type.
        if (!expected.contains("Content-Type")) {
            expected["Content-Type"] = "application/x-www-form-urlencoded";
        }
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(set.name) + ", " + kind.name);
            market->clear_records();
            client.post_form(settings.domain_name + kind.path, kind.form);
            const auto requests = market->requests();
            ASSERT_EQ(requests.size(), 1u);
            // Comparing whole maps catches both a header that got lost and one that libcurl added,
            // such as Accept or Expect.
            EXPECT_EQ(headers_from_the_set(requests[0]), expected);
        }
    }
}

// Pairs what the client asks for with the encoding the market should record for its reply. A null
// means a plain reply, which the market also gives when only deflate is asked for.
TEST_F(HttpClientTest, AReplyIsDecodedWhenTheSetAskedForItsEncoding) {
    struct Case {
        const char* accept_encoding;  // nullptr: the set has none
        Json content_encoding;
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"gzip, deflate, br", "gzip"},
        {"gzip", "gzip"},
        {"deflate", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept_encoding == nullptr ? "no Accept-Encoding" : c.accept_encoding);
        auto headers = browser_headers();
        if (c.accept_encoding != nullptr) {
            headers.emplace_back("Accept-Encoding", c.accept_encoding);
        }
        net::HttpClient client(net::ClientOptions::from(settings));
        client.set_headers(headers);
        market->clear_records();
        const auto reply = client.post_form(url(), user_form());
        ASSERT_EQ(reply.status, 200);
        // A body still compressed would not parse as JSON, so this is the proof that the reply was
        // decoded.
        EXPECT_EQ(reply.json()["variables"]["current_user"]["id"], 777);
        // The record learns of the reply once it is written, which may be
        // just after the client has read it.
        ASSERT_TRUE(eventually([&] { return !market->requests().at(0)["status"].is_null(); }));
        const auto requests = market->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["content_encoding"], c.content_encoding);
        EXPECT_EQ(header_of(requests[0], "Accept-Encoding"), c.accept_encoding == nullptr ? "" : c.accept_encoding);
    }
}

TEST_F(HttpClientTest, AReplyKeepsItsOwnHeadersAndNoneOfTheReplyBefore) {
    net::HttpClient client(net::ClientOptions::from(settings));
    // The fault holds for one request and carries "120" as its Retry-After value. The lookups
    // below ignore the case of the name.
    market->set_fault({sandbox::FaultMode::Status429, 1, 5.0, 0, sandbox::FaultEndpoint::All, "120"});
    const auto refused = client.post_form(url(), user_form());
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("retry-after"), "120");
    EXPECT_EQ(refused.header("RETRY-AFTER"), "120");
    // An HTTP date keeps its inner spaces and commas.
    market->set_fault(
        {sandbox::FaultMode::Status503, 1, 5.0, 0, sandbox::FaultEndpoint::All, "Wed, 21 Oct 2015 07:28:00 GMT"});
    EXPECT_EQ(client.post_form(url(), user_form()).header("Retry-After"), "Wed, 21 Oct 2015 07:28:00 GMT");

    const auto answered = client.post_form(url(), user_form());
    EXPECT_EQ(answered.status, 200);
    // The same client received two replies with Retry-After just before, so a value here would be
    // a leftover. A missing header gives nullopt, which differs from one sent empty.
    EXPECT_EQ(answered.header("Retry-After"), std::nullopt);
    EXPECT_TRUE(answered.header("Content-Type").has_value());
    // Raw header lines end in CR LF and the block ends with a blank line. Neither may reach the
    // caller, as a line break in a value or as a header without a name.
    for (const auto& [name, value] : answered.headers) {
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
}

// The leading dot lets the cookie go to hosts below sandbox-market.com. The cookie for
// elsewhere.test stays in the jar, which still counts two, but is not sent.
TEST_F(HttpClientTest, CookiesInTheJarGoWithRequestsToTheirHost) {
    net::HttpClient client(net::ClientOptions::from(settings));
    client.add_cookie({.name = "session", .value = "abc123", .domain = ".sandbox-market.com"});
    client.add_cookie({.name = "other", .value = "x", .domain = "elsewhere.test"});
    client.post_form(url(), user_form());
    EXPECT_EQ(header_of(market->requests().at(0), "Cookie"), "session=abc123");
    auto jar = client.cookies();
    ASSERT_EQ(jar.size(), 2u);
}

// Each case breaks the exchange at another point and checks how NoReply describes it. request_sent
// is false only for the refused connection; in the other cases the market may have received the
// request, so a caller cannot assume that nothing happened there.
TEST_F(HttpClientTest, NoReplyAtAllIsToldFromAReplyWithItsCause) {
    auto options = net::ClientOptions::from(settings);
    // Bounds the hanging case and also appears in its message, "no reply within 0.5 s", so the two
    // have to change together.
    options.total_timeout_seconds = 0.5;
    net::HttpClient client(options);
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* cause;
        bool request_sent;
        bool timed_out;
    };
    const Case cases[] = {
        {"connections refused", [&] { market->begin_outage(sandbox::OutageMode::Refuse); }, "connection refused", false,
         false},
        {"connections taken and shut", [&] { market->begin_outage(sandbox::OutageMode::Shut); },
         "connection closed without a reply", true, false},
        {"the request read and dropped", [&] { market->set_fault({sandbox::FaultMode::Drop}); },
         "connection closed without a reply", true, false},
        {"a reply that hangs",
         [&] {
             market->set_fault({sandbox::FaultMode::Slow, -1, 30.0});
         },
         "no reply within 0.5 s", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        core::RealClock timer;
        const double start = timer.now();
        try {
            client.post_form(url(), user_form());
            // Reached only when post_form returned, which none of these cases allows.
            ADD_FAILURE() << "the request went through";
        } catch (const net::NoReply& failure) {
            EXPECT_EQ(failure.cause, c.cause) << failure.what();
            EXPECT_EQ(failure.request_sent, c.request_sent);
            EXPECT_EQ(failure.timed_out, c.timed_out);
        }
        // Leaves room above the 0.5 s timeout for a slow machine, yet fails if the client waits
        // out the hanging reply.
        EXPECT_LT(timer.now() - start, 3.0);
        // Both kinds of trouble are cleared, whichever this case used. The same client must then
        // succeed, so a broken connection may not stay in use.
        market->end_outage();
        market->set_fault({sandbox::FaultMode::None});
        EXPECT_EQ(client.post_form(url(), user_form()).status, 200) << "the client works again";
    }

    // A gateway's 503 and a reply that is not JSON are replies, however bad.
    for (const auto mode : {sandbox::FaultMode::Status503, sandbox::FaultMode::NotJson}) {
        market->set_fault({mode, 1});
        EXPECT_NO_THROW(client.post_form(url(), user_form()));
    }
}

TEST_F(HttpClientTest, ABodyPastTheLimitIsRefused) {
    // The body is set to 2 MiB against a limit of 1 MiB, so the client has to give up with an
    // error and may not hand back a shortened body.
    market->set_fault({sandbox::FaultMode::Oversized, -1, 0, 2 * 1024 * 1024});
    auto options = net::ClientOptions::from(settings);
    options.max_body_bytes = 1024 * 1024;
    net::HttpClient client(options);
    EXPECT_THROW(client.post_form(url(), user_form()), net::Error);
}

// post_form does not look into the body, so the status can be read even here. Parsing happens in
// json(), and that is where the error comes from.
TEST_F(HttpClientTest, ANonJsonReplyIsAnErrorOnlyWhenReadAsJson) {
    market->set_fault({sandbox::FaultMode::NotJson});
    net::HttpClient client(net::ClientOptions::from(settings));
    auto response = client.post_form(url(), user_form());
    EXPECT_EQ(response.status, 200);
    EXPECT_THROW(response.json(), net::Error);
}

}  // namespace
}  // namespace tolvane::testing
