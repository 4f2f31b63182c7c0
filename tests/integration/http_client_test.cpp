#include "net/http_client.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "marketplace_fixture.h"
#include "support/open_sockets.h"

namespace tolvane::testing {
namespace {

class HttpClientTest : public MarketplaceTest {
protected:
    void SetUp() override { start_market({{"user_id", 777}}); }

    std::string url() const { return settings.domain_name + "/available_orders"; }
    net::Form user_form() const { return {{"ajax_load_page", std::string("true")}}; }
};

TEST_F(HttpClientTest, RequestsReuseOneKeptAliveConnection) {
    net::HttpClient client(net::ClientOptions::from(settings));
    for (int i = 0; i < 5; ++i) {
        auto reply = client.post_form(url(), user_form()).json();
        EXPECT_EQ(reply["variables"]["current_user"]["id"], 777);
    }
    EXPECT_EQ(client.connections_opened(), 1);
}

TEST_F(HttpClientTest, TheKeptAliveConnectionIsClosedOnExec) {
    // A child started while the session lives must not inherit its
    // connection, or the connection outlives the program.
    net::HttpClient client(net::ClientOptions::from(settings));
    client.post_form(url(), user_form());
    const auto connections = test::sockets_connected_to(market->port());
    ASSERT_EQ(connections.size(), 1u) << "the kept-alive connection is open between requests";
    EXPECT_TRUE(test::is_close_on_exec(connections.front()));
}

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

TEST_F(HttpClientTest, CookiesInTheJarGoWithRequestsToTheirHost) {
    net::HttpClient client(net::ClientOptions::from(settings));
    client.add_cookie({.name = "session", .value = "abc123", .domain = ".sandbox-market.com"});
    client.add_cookie({.name = "other", .value = "x", .domain = "elsewhere.test"});
    client.post_form(url(), user_form());
    EXPECT_EQ(header_of(market->requests().at(0), "Cookie"), "session=abc123");
    auto jar = client.cookies();
    ASSERT_EQ(jar.size(), 2u);
}

TEST_F(HttpClientTest, AHangingServiceGivesAnErrorWithinTheTimeLimit) {
    market->set_fault({sandbox::FaultMode::Slow, -1, 30.0});
    auto options = net::ClientOptions::from(settings);
    options.total_timeout_seconds = 0.5;
    net::HttpClient client(options);
    core::RealClock timer;
    double start = timer.now();
    EXPECT_THROW(client.post_form(url(), user_form()), net::Error);
    EXPECT_LT(timer.now() - start, 3.0);
}

TEST_F(HttpClientTest, ABodyPastTheLimitIsRefused) {
    market->set_fault({sandbox::FaultMode::Oversized, -1, 0, 2 * 1024 * 1024});
    auto options = net::ClientOptions::from(settings);
    options.max_body_bytes = 1024 * 1024;
    net::HttpClient client(options);
    EXPECT_THROW(client.post_form(url(), user_form()), net::Error);
}

TEST_F(HttpClientTest, ANonJsonReplyIsAnErrorOnlyWhenReadAsJson) {
    market->set_fault({sandbox::FaultMode::NotJson});
    net::HttpClient client(net::ClientOptions::from(settings));
    auto response = client.post_form(url(), user_form());
    EXPECT_EQ(response.status, 200);
    EXPECT_THROW(response.json(), net::Error);
}

}  // namespace
}  // namespace tolvane::testing
