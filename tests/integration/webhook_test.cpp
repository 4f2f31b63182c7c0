// The webhook channel against a small HTTP server on 127.0.0.1 that records
// every post and answers as each test scripts it: the JSON body of each
// event, the tries after a 5xx, the time-out, the masked URL in every line,
// the panel's test, and bids that keep flowing while the hook hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "engine/browser.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "host/run_journal.h"
#include "marketplace_fixture.h"
#include "net/webhook.h"
#include "sandbox/http_server.h"
#include "support/bot_record.h"
#include "support/eventually.h"
#include "support/fixed_time_zone.h"

namespace tolvane::testing {
namespace {

using host::BidPlaced;
using host::BidRefused;
using host::BotStopped;
using host::Event;
using host::StopCause;

// Records each post; answers with the scripted statuses in turn, then 200.
class HookServer {
public:
    HookServer() : m_server([this](const sandbox::Request& request) { return answer(request); }, [] { return 0.0; }) {
        m_port = m_server.start("127.0.0.1", 0);
    }
    ~HookServer() { m_server.stop(); }

    void script(std::vector<unsigned> statuses) {
        std::lock_guard lock(m_mutex);
        m_statuses.assign(statuses.begin(), statuses.end());
    }
    // Holds every reply back for a minute, which a stop cuts short.
    void hang() {
        std::lock_guard lock(m_mutex);
        m_hang = true;
    }
    std::vector<sandbox::Request> posts() {
        std::lock_guard lock(m_mutex);
        return m_posts;
    }
    std::vector<Json> bodies() {
        std::vector<Json> result;
        for (const auto& post : posts()) {
            result.push_back(Json::parse(post.body));
        }
        return result;
    }
    std::string url(const std::string& credentials = "", const std::string& query = "") const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(m_port) + "/hook" + query;
    }

private:
    sandbox::Reply answer(const sandbox::Request& request) {
        std::lock_guard lock(m_mutex);
        m_posts.push_back(request);
        sandbox::Reply reply = sandbox::Reply::json(200, Json{{"ok", true}});
        if (!m_statuses.empty()) {
            reply = m_statuses.front() / 100 == 3 ? sandbox::Reply::redirect(m_statuses.front(), "/elsewhere")
                                                  : sandbox::Reply::json(m_statuses.front(), Json{{"ok", false}});
            m_statuses.pop_front();
        }
        if (m_hang) {
            reply.delay_seconds = 60;
        }
        return reply;
    }

    std::mutex m_mutex;
    std::vector<sandbox::Request> m_posts;
    std::deque<unsigned> m_statuses;
    bool m_hang = false;
    sandbox::HttpServer m_server;
    std::uint16_t m_port = 0;
};

// A desktop channel that is never used: the desktop is off in these tests.
class NoDesktop final : public host::NotificationChannel {
public:
    void send(const Event&) override { throw std::runtime_error("the desktop is off in this test"); }
    std::string failure_line(std::string_view cause) const override { return std::string(cause); }
};

std::unique_ptr<host::Notifications> webhook_only(const std::string& url, net::WebhookOptions options = {}) {
    auto notifications = std::make_unique<host::Notifications>([] { return std::make_unique<NoDesktop>(); }, options,
                                                               [](std::function<void()> body) { body(); });
    notifications->configure({.bid_refused = true, .desktop = false, .webhook_url = url});
    return notifications;
}

const auto k_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781864430123));

TEST(WebhookTest, EachEventIsOneJsonPostWithItsFactsAndTheTimeInUtc) {
    const test::FixedTimeZone zone("UTC0");
    HookServer hook;
    CapturedConsole console;
    struct Case {
        Event event;
        Json body;
    };
    const std::vector<Case> cases{
        {{BidPlaced{"774", "Care plan", 6, 48}, k_at},
         {{"event", "bid_placed"},
          {"order", "774"},
          {"title", "Care plan"},
          {"pages", 6},
          {"price", 48},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text", "Bid placed: Care plan Pages: 6, price: 48"}}},
        {{BidRefused{"775", "Case study", 2, 30.5, "Order is not available"}, k_at},
         {{"event", "bid_refused"},
          {"order", "775"},
          {"title", "Case study"},
          {"pages", 2},
          {"price", 30.5},
          {"reason", "Order is not available"},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text", "Bid refused: Case study Pages: 2, price: 30.5 Order is not available"}}},
        {{BotStopped{StopCause::SessionLost, "Unable to login again: x"}, k_at},
         {{"event", "bot_stopped"},
          {"cause", "session_lost"},
          {"detail", "Unable to login again: x"},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text",
           "Bot stopped: The marketplace ended the session and logging in again failed: Unable to login again: x. "
           "Start it again from the control panel."}}},
        {{host::ProgramEnding{}, k_at},
         {{"event", "program_ending"},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text", "Tolvane closed: The program ended while the bot was running, so the bot stopped too."}}},
        {{host::OutageBegan{"connection refused", k_at - std::chrono::seconds(150)}, k_at},
         {{"event", "outage_began"},
          {"cause", "connection refused"},
          {"since", "2026-06-19T10:18:00.123Z"},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text",
           "The marketplace does not answer: No answer since 10:18:00 (connection refused). The bot keeps trying and "
           "bids as soon as it answers."}}},
        {{host::OutageEnded{"connection refused", 212.6}, k_at},
         {{"event", "outage_ended"},
          {"cause", "connection refused"},
          {"seconds", 213},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text", "The marketplace answers again: After 3 min 33 s without an answer; bidding goes on."}}},
    };
    auto notifications = webhook_only(hook.url());
    for (const auto& c : cases) {
        notifications->report(c.event);
    }
    ASSERT_TRUE(eventually([&] { return hook.posts().size() == cases.size(); }));
    notifications->stop(std::chrono::seconds(10));
    const auto posts = hook.posts();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(posts[i].method, "POST");
        EXPECT_EQ(posts[i].path, "/hook");
        EXPECT_EQ(posts[i].header_elements("Content-Type", ';'), std::vector<std::string_view>{"application/json"});
        EXPECT_EQ(Json::parse(posts[i].body), cases[i].body) << i;
    }
    EXPECT_EQ(notifications->counts()[1], (host::ChannelCounts{.sent = cases.size()}));
    EXPECT_EQ(console.text(), "");
}

TEST(WebhookTest, AFailedPostIsTriedAtMostTwiceMoreAndOnlyAServerFailureIsTriedAgain) {
    struct Case {
        std::vector<unsigned> statuses;
        std::size_t posts;
        bool delivered;
    };
    const std::vector<Case> cases{
        {{500, 500, 500, 500}, 3, false},
        {{503, 502, 200}, 3, true},
        {{500}, 2, true},
        {{404}, 1, false},
        {{301}, 1, false},
        {{202}, 1, true},
    };
    for (const auto& c : cases) {
        HookServer hook;
        hook.script(c.statuses);
        const auto url = hook.url();
        if (c.delivered) {
            EXPECT_GE(net::post_webhook(url, "{}"), 200);
        } else {
            EXPECT_THROW(net::post_webhook(url, "{}"), net::Error);
        }
        EXPECT_EQ(hook.posts().size(), c.posts) << c.statuses.front();
    }
}

TEST(WebhookTest, EveryFailureLineShowsTheUrlWithoutItsCredentialsAndOnlyTheFirstIsWritten) {
    HookServer hook;
    hook.script({500, 500, 500, 500, 500, 500});
    CapturedConsole console;
    const auto url = hook.url("writer:s3cret@", "?token=t0ken");
    auto notifications = webhook_only(url);
    notifications->report({BidPlaced{"1", "Essay", 2, 24}});
    notifications->report({BidPlaced{"2", "Essay", 2, 24}});
    ASSERT_TRUE(eventually([&] { return notifications->counts()[1].failed == 2; }));
    EXPECT_EQ(hook.posts().size(), 6u);
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "The webhook notification failed: the webhook " + net::masked_url(url) +
                            " answered 500 to 3 tries. Later webhook failures are not written here; use Send a test "
                            "in Notifications to check it.");
    EXPECT_NE(lines[0].find("http://***@127.0.0.1:"), std::string::npos);
    EXPECT_NE(lines[0].find("/hook?***"), std::string::npos);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    EXPECT_EQ(lines[0].find("t0ken"), std::string::npos);
    EXPECT_EQ(lines[0].find("writer"), std::string::npos);
}

TEST(WebhookTest, AHookThatNeverAnswersCostsEachTryItsTimeOut) {
    HookServer hook;
    hook.hang();
    CapturedConsole console;
    EXPECT_THROW(net::post_webhook(hook.url(), "{}", {.timeout = std::chrono::milliseconds(200), .retries = 2}),
                 net::Error);
    EXPECT_EQ(hook.posts().size(), 3u);
    try {
        net::post_webhook(hook.url(), "{}", {.timeout = std::chrono::milliseconds(200), .retries = 0});
        ADD_FAILURE() << "a hook that never answers took the post";
    } catch (const net::Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the webhook " + hook.url() + " could not be reached after 1 tries: Timeout was reached");
    }
}

TEST(WebhookTest, TheTestPostsATestBodyAndSaysHowEachTryWent) {
    HookServer hook;
    CapturedConsole console;
    auto notifications = webhook_only(hook.url());
    std::vector<host::TestOutcome> reported;
    const auto report = [&reported](const std::vector<host::TestOutcome>& outcomes) { reported = outcomes; };
    notifications->send_test({.desktop = false, .webhook_url = hook.url("", "?key=k")}, report);
    ASSERT_EQ(hook.bodies().size(), 1u);
    EXPECT_EQ(hook.bodies()[0]["event"], "test");
    EXPECT_EQ(hook.bodies()[0]["text"], "Test notification: Tolvane's notifications reach you this way.");
    const std::string took = "The webhook " + hook.url("", "?***") + " took the test post";
    EXPECT_EQ(console.lines(), std::vector<std::string>{took});
    EXPECT_EQ(reported, (std::vector<host::TestOutcome>{{true, took}}));

    console.clear();
    hook.script({404});
    notifications->send_test({.desktop = false, .webhook_url = hook.url("a:b@")}, report);
    const std::string failed =
        "The webhook test failed: the webhook " + net::masked_url(hook.url("a:b@")) + " answered 404";
    EXPECT_EQ(console.lines(), std::vector<std::string>{failed});
    EXPECT_EQ(reported, (std::vector<host::TestOutcome>{{false, failed}}));
    EXPECT_EQ(notifications->counts()[1], host::ChannelCounts{}) << "a test goes around the notifier";
}

class HungHookRunTest : public MarketplaceTest {};

TEST_F(HungHookRunTest, BidsKeepFlowingWhileTheHookHangsAndEveryOneIsQueuedForIt) {
    HookServer hook;
    hook.hang();
    CapturedConsole console;
    start_market({{"orders", numbered_orders(1, 1)}});
    // The real time-out: no post ends while the bot bids.
    auto notifications = webhook_only(hook.url());
    core::ManualClock clock;
    host::JournalView view(nullptr, clock, std::nullopt, host::PageCall{});
    const auto runs = std::make_shared<host::RunJournal>(nullptr, view, notifications.get());
    auto bot = std::make_shared<engine::Browser>(
        settings, clock, std::make_shared<const Json>(bot_record({{"notifications", {{"webhook_url", hook.url()}}}})));
    runs->run_started(*bot);
    bot->begin_polling(48213);
    bot->blacklist_initial_orders();
    std::thread loop([bot] { bot->check_orders(); });

    std::vector<std::string> ids;
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_TRUE(clock.wait_for_pauses(poll + 1));
        for (int order = 0; order < 2; ++order) {
            const int id = 100 + poll * 10 + order;
            ids.push_back(std::to_string(id));
            market->add_order({{"order", market_order(id, {{"pages", 4}})}});
        }
        clock.advance(clock.pauses().at(poll));
    }
    ASSERT_TRUE(clock.wait_for_pauses(4));
    bot->end_polling();
    clock.advance(clock.pauses().at(3));
    loop.join();
    runs->run_ended(*bot);
    runs->detach();

    EXPECT_EQ(bot->orders_bid, 6);
    EXPECT_EQ(requests_to("/orders_available?ajax=apply").size(), 6u);
    // The hook holds the first post; the other five wait in the queue.
    EXPECT_EQ(hook.posts().size(), 1u);
    EXPECT_EQ(hook.bodies().at(0)["order"], ids.at(0));
    notifications->stop(std::chrono::milliseconds(100));
    EXPECT_EQ(notifications->counts()[1].dropped, 5u);
}

}  // namespace
}  // namespace tolvane::testing
