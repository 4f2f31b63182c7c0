// The webhook channel against a small HTTP server on 127.0.0.1 that records
// every post and answers as each test scripts it: the JSON body of each
// event, the tries after a 5xx, what each failure's line says, the masked URL
// in every line, the panel's test, and a bot's bids whose posts go out at
// once while the hook hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// A status of 0 closes the connection without an answer.
class HookServer {
public:
    // The clock supplies the received_at of each request. The default stands still at 0, which is
    // enough for tests that do not compare times.
    explicit HookServer(sandbox::HttpServer::Clock clock = [] { return 0.0; })
        : m_server([this](const sandbox::Request& request) { return answer(request); }, std::move(clock)) {
        // Port 0 lets the system pick a free port, so tests do not collide; url() needs the number
        // that start() returns. Starting in the body means that the members answer() uses are
        // already constructed.
        m_port = m_server.start("127.0.0.1", 0);
    }
    // Stopping first ends the calls to answer() before the members it uses are destroyed.
    ~HookServer() { m_server.stop(); }

    // Replaces whatever is left of an earlier script, so a test can reuse one server for several
    // cases.
    void script(std::vector<unsigned> statuses) {
        std::lock_guard lock(m_mutex);
        m_statuses.assign(statuses.begin(), statuses.end());
    }
    // Holds every reply back for a minute, which a stop cuts short.
    void hang() {
        std::lock_guard lock(m_mutex);
        m_hang = true;
    }
    // Returns a copy, so that a test can walk through it without the lock while more posts arrive.
    std::vector<sandbox::Request> posts() {
        std::lock_guard lock(m_mutex);
        return m_posts;
    }
    // Locks only inside posts(); taking m_mutex here as well would deadlock, as std::mutex is not
    // recursive. A body that is not JSON makes parse throw and fails the test.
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
    // Records the post before choosing the reply, so a post that is dropped or held back counts as
    // well. A delay is only noted in the reply, not slept here, so the lock is free while the
    // reply waits and other posts can be recorded.
    sandbox::Reply answer(const sandbox::Request& request) {
        std::lock_guard lock(m_mutex);
        m_posts.push_back(request);
        sandbox::Reply reply = sandbox::Reply::json(200, Json{{"ok", true}});
        if (!m_statuses.empty()) {
            // Integer division picks the 3xx range: 301 / 100 is 3. The redirect points back at
            // this server, so a client that followed it would show up as a further request.
            reply = m_statuses.front() / 100 == 3 ? sandbox::Reply::redirect(m_statuses.front(), "/elsewhere")
                                                  : sandbox::Reply::json(m_statuses.front(), Json{{"ok", false}});
            // A 0 has taken the JSON branch above, as 0 / 100 is 0; the delivery set here keeps
            // that reply from being sent.
            if (m_statuses.front() == 0) {
                reply.delivery = sandbox::Reply::Delivery::Drop;
            }
            m_statuses.pop_front();
        }
        if (m_hang) {
            reply.delay_seconds = 60;
        }
        return reply;
    }

    // Guards the posts, the script and the hang flag, which the server's handler and the test's
    // thread both use.
    std::mutex m_mutex;
    std::vector<sandbox::Request> m_posts;
    std::deque<unsigned> m_statuses;
    bool m_hang = false;
    // Declared after the data its handler touches, so it is constructed later and destroyed
    // earlier than that data.
    sandbox::HttpServer m_server;
    std::uint16_t m_port = 0;
};

// A desktop channel that is never used: the desktop is off in these tests.
class NoDesktop final : public host::NotificationChannel {
public:
    // Throws so that a stray use of the desktop channel cannot pass for a delivery.
    void send(const Event&, std::stop_token) override { throw std::runtime_error("the desktop is off in this test"); }
    std::string failure_line(std::string_view cause, int) const override { return std::string(cause); }
};

// Builds a notifier with the webhook as its only active channel. bid_refused is switched on
// because one test expects a post for a refused bid. The webhook's figures are at index 1 of
// counts().
std::unique_ptr<host::Notifications> webhook_only(const std::string& url, net::WebhookOptions options = {}) {
    auto notifications = std::make_unique<host::Notifications>([] { return std::make_unique<NoDesktop>(); }, options);
    notifications->configure({.bid_refused = true, .desktop = false, .webhook_url = url});
    return notifications;
}

// 1781864430123 ms after the epoch is 2026-06-19T10:20:30.123Z, the "at" of every body below.
const auto k_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781864430123));

TEST(WebhookTest, EachEventIsOneJsonPostWithItsFactsAndTheTimeInUtc) {
    // The outage text shows a bare clock time, 10:18:00; a fixed zone keeps it the same on every
    // machine.
    const test::FixedTimeZone zone("UTC0");
    HookServer hook;
    CapturedConsole console;
    struct Case {
        Event event;
        Json body;
    };
    // The figures show the conversions: an outage that began 150 s before 10:20:30.123 has since
    // 10:18:00.123, and 212.6 s is rounded to 213, which reads 3 min 33 s. The price 48 appears
    // without decimals, while 30.5 keeps its fraction.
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
        {{host::RepliesChanged{"3 of the last 3 orders had no writer_price"}, k_at},
         {{"event", "replies_changed"},
          {"detail", "3 of the last 3 orders had no writer_price"},
          {"at", "2026-06-19T10:20:30.123Z"},
          {"text",
           "The marketplace's replies changed: 3 of the last 3 orders had no writer_price. Nothing the bot cannot "
           "read is bid on. Check the marketplace in a browser, or look for an update of the program."}}},
    };
    auto notifications = webhook_only(hook.url());
    for (const auto& c : cases) {
        notifications->report(c.event);
    }
    ASSERT_TRUE(eventually([&] { return hook.posts().size() == cases.size(); }));
    // The hook records a post before it answers, so the last one may be there without being
    // counted as sent. The stop gives it up to ten seconds to finish before counts() is read.
    notifications->stop(std::chrono::seconds(10));
    // This copy must outlive the loop, because header_elements returns views of the request's
    // text.
    const auto posts = hook.posts();
    // Posts are matched to cases by index, so this also checks that they arrive in the order of
    // the reports.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(posts[i].method, "POST");
        EXPECT_EQ(posts[i].path, "/hook");
        // Splitting at ";" must give a single element, so the type carries no parameter such as a
        // charset.
        EXPECT_EQ(posts[i].header_elements("Content-Type", ';'), std::vector<std::string_view>{"application/json"});
        EXPECT_EQ(Json::parse(posts[i].body), cases[i].body) << i;
    }
    // Fields left out of ChannelCounts are compared too, so nothing may have failed or been
    // dropped.
    EXPECT_EQ(notifications->counts()[1], (host::ChannelCounts{.sent = cases.size()}));
    EXPECT_EQ(console.text(), "");
}

TEST(WebhookTest, AFailedPostIsTriedAtMostTwiceMoreAndOnlyAServerFailureOrNoAnswerIsTriedAgain) {
    struct Case {
        std::vector<unsigned> statuses;
        std::size_t posts;
        bool delivered;
    };
    // Three posts is the limit, so the fourth 500 of the first case is never used. With {500} the
    // script runs out and the second try gets the default 200. A 404 or a 301 ends after one post,
    // and 202 counts as delivered just as 200 does.
    const std::vector<Case> cases{
        {{500, 500, 500, 500}, 3, false},
        {{503, 502, 200}, 3, true},
        {{500}, 2, true},
        {{0, 200}, 2, true},
        {{404}, 1, false},
        {{301}, 1, false},
        {{202}, 1, true},
    };
    for (const auto& c : cases) {
        HookServer hook;
        hook.script(c.statuses);
        CapturedConsole console;
        auto notifications = webhook_only(hook.url());
        notifications->report({BidPlaced{"1", "Essay", 2, 24}});
        // Waits for the final result instead of for posts, which also arrive between tries. Once
        // the event is counted as sent or failed, the number of posts is settled.
        ASSERT_TRUE(eventually([&] {
            const auto counts = notifications->counts()[1];
            return counts.sent + counts.failed == 1;
        })) << c.statuses.front();
        EXPECT_EQ(notifications->counts()[1].sent, c.delivered ? 1u : 0u) << c.statuses.front();
        EXPECT_EQ(hook.posts().size(), c.posts) << c.statuses.front();
    }
}

// What the writer reads when the hook fails: the masked URL and what
// happened to the last try, whether a later try may pass.
TEST(WebhookTest, AFailureSaysWhetherTheHookRefusedTookTheConnectionAndNeverAnsweredOrAnsweredAStatus) {
    // Short, so that the case without an answer ends soon; the same 300 ms appears in that case's
    // expected text.
    const net::WebhookOptions options{.timeout = std::chrono::milliseconds(300)};
    struct Case {
        const char* name;
        bool listening;
        bool hangs;
        std::vector<unsigned> statuses;
        std::string says;  // after "the webhook <url>"
        bool worth_another_try;
    };
    const std::vector<Case> cases{
        {"nothing listens", false, false, {}, " refused the connection", true},
        {"it never answers", true, true, {}, " took the connection but sent no answer within 300 ms", true},
        {"it closes the connection", true, false, {0}, " closed the connection without an answer", true},
        {"a server failure", true, false, {503}, " answered 503", true},
        {"a refusal", true, false, {403}, " answered 403", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held in an optional so that one case can destroy the server and still use its address.
        // The URL has to be read before that.
        std::optional<HookServer> hook;
        hook.emplace();
        const auto url = hook->url();
        if (!c.listening) {
            hook.reset();  // its port is closed now
        } else if (c.hangs) {
            hook->hang();
        } else {
            hook->script(c.statuses);
        }
        const auto began = std::chrono::steady_clock::now();
        try {
            net::post_webhook(url, "{}", options);
            ADD_FAILURE() << "the post went through";
        } catch (const net::WebhookError& error) {
            // This URL has neither credentials nor a query, so there is nothing to mask and it
            // appears unchanged.
            EXPECT_EQ(std::string(error.what()), "the webhook " + url + c.says);
            EXPECT_EQ(error.worth_another_try(), c.worth_another_try);
        }
        // post_webhook makes a single try and only reports whether another is worthwhile;
        // repeating is the notifier's work. Three seconds leaves ample room over the 300 ms
        // time-out and is far below the hook's 60 s delay.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << "one try, one time-out";
    }
}

TEST(WebhookTest, EveryFailureLineShowsTheUrlWithoutItsCredentialsAndOnlyTheFirstIsWritten) {
    HookServer hook;
    // Two events with three tries each use up exactly these six failures.
    hook.script({500, 500, 500, 500, 500, 500});
    CapturedConsole console;
    // The user name, the password and the query value are each looked for in the written line
    // below.
    const auto url = hook.url("writer:s3cret@", "?token=t0ken");
    auto notifications = webhook_only(url);
    notifications->report({BidPlaced{"1", "Essay", 2, 24}});
    notifications->report({BidPlaced{"2", "Essay", 2, 24}});
    ASSERT_TRUE(eventually([&] { return notifications->counts()[1].failed == 2; }));
    EXPECT_EQ(hook.posts().size(), 6u);
    const auto lines = console.lines();
    // Both events have failed by now, so a single line shows that the second failure was counted
    // without being written.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "The webhook notification failed: the webhook " + net::masked_url(url) +
                            " answered 500 (3 tries). Later webhook failures are not written here; use Send a test "
                            "in Notifications to check it.");
    EXPECT_NE(lines[0].find("http://***@127.0.0.1:"), std::string::npos);
    EXPECT_NE(lines[0].find("/hook?***"), std::string::npos);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    EXPECT_EQ(lines[0].find("t0ken"), std::string::npos);
    EXPECT_EQ(lines[0].find("writer"), std::string::npos);
}

TEST(WebhookTest, TheTestPostsATestBodyAndSaysHowItWent) {
    HookServer hook;
    CapturedConsole console;
    auto notifications = webhook_only(hook.url());
    // The report comes from the test's own thread.
    std::mutex reported_mutex;
    std::vector<host::TestOutcome> reported;
    // Each report replaces the last, under the lock, because it arrives on another thread than the
    // one that checks it.
    const auto report = [&](const std::vector<host::TestOutcome>& outcomes) {
        std::lock_guard lock(reported_mutex);
        reported = outcomes;
    };
    const auto reported_is = [&](const std::vector<host::TestOutcome>& wanted) {
        return eventually([&] {
            std::lock_guard lock(reported_mutex);
            return reported == wanted;
        });
    };
    // The settings passed here carry a query that the configured URL lacks. The key in the
    // expected line therefore shows that the test uses the passed settings, and its value appears
    // only as ***.
    notifications->send_test({.desktop = false, .webhook_url = hook.url("", "?key=k")}, report);
    const std::vector<std::string> took{"The webhook " + hook.url("", "?***") + " took the test post"};
    ASSERT_TRUE(eventually([&] { return console.lines() == took; })) << console.text();
    // With the desktop off there is one outcome, and it repeats the console's line.
    EXPECT_TRUE(reported_is({{true, took[0]}}));
    ASSERT_EQ(hook.bodies().size(), 1u);
    EXPECT_EQ(hook.bodies()[0]["event"], "test");
    EXPECT_EQ(hook.bodies()[0]["text"], "Test notification: Tolvane's notifications reach you this way.");

    struct Case {
        std::vector<unsigned> statuses;
        std::string says;
        std::size_t posts;
    };
    // An empty `says` marks success. So {500, 200} passes on its second post, while three 500s use
    // up the tries, and the line then gives only the last answer.
    const std::vector<Case> cases{
        {{404}, " answered 404", 1},
        {{500, 500, 500}, " answered 500", 3},
        {{500, 200}, "", 2},
    };
    for (const auto& c : cases) {
        console.clear();
        // One server serves all the cases, so each counts only the posts added since this point.
        const auto before = hook.posts().size();
        hook.script(c.statuses);
        notifications->send_test({.desktop = false, .webhook_url = hook.url("a:b@")}, report);
        const std::string line =
            c.says.empty() ? "The webhook " + net::masked_url(hook.url("a:b@")) + " took the test post"
                           : "The webhook test failed: the webhook " + net::masked_url(hook.url("a:b@")) + c.says;
        EXPECT_TRUE(eventually([&] { return console.lines() == std::vector<std::string>{line}; })) << console.text();
        EXPECT_TRUE(reported_is({{c.says.empty(), line}})) << line;
        EXPECT_EQ(hook.posts().size() - before, c.posts) << line;
    }
    EXPECT_EQ(notifications->counts()[1], host::ChannelCounts{}) << "a test goes around the notifier";
}

class HungHookRunTest : public MarketplaceTest {};

// The receiver takes each connection and never answers. Ten orders come in
// one list: the bot bids on each at once, and each bid's post reaches the
// hook within a second of the bid, whatever the posts before it wait for.
TEST_F(HungHookRunTest, EachBidsPostReachesAHookThatNeverAnswersWithinASecondOfTheBid) {
    start_market({{"orders", numbered_orders(1, 1)}});
    // The hook and the marketplace share one clock, which makes the received_at of a post
    // comparable with that of its bid.
    HookServer hook([this] { return market->now(); });
    hook.hang();
    CapturedConsole console;
    // The real time-outs: no post ends while the bot bids.
    auto notifications = webhook_only(hook.url());
    // The bot's pauses end only when the test advances this clock, so the test decides when the
    // next list is read.
    core::ManualClock clock;
    host::JournalView view(nullptr, clock, std::nullopt, host::PageCall{});
    const auto runs = std::make_shared<host::RunJournal>(nullptr, view, notifications.get());
    auto bot = std::make_shared<engine::Browser>(
        settings, clock, std::make_shared<const Json>(bot_record({{"notifications", {{"webhook_url", hook.url()}}}})));
    runs->run_started(*bot);
    bot->begin_polling(48213);
    bot->blacklist_initial_orders();
    // Polling runs on its own thread, because check_orders returns only after end_polling; the
    // captured shared_ptr keeps the bot alive for it.
    std::thread loop([bot] { bot->check_orders(); });

    // The first pause means that the opening round is over. Adding the orders only now puts all
    // ten, 100 to 109, into the next list together.
    ASSERT_TRUE(clock.wait_for_pauses(1));
    std::vector<std::string> ids;
    for (int id = 100; id < 110; ++id) {
        ids.push_back(std::to_string(id));
        market->add_order({{"order", market_order(id, {{"pages", 4}})}});
    }
    clock.advance(clock.pauses().at(0));
    // The second pause comes once the bot has worked through that list, so every bid has been
    // placed by then.
    ASSERT_TRUE(clock.wait_for_pauses(2));
    // Polling is ended before the clock moves, so the loop wakes from its pause and leaves. In the
    // other order it could start another round and pause again, and join() would wait forever.
    bot->end_polling();
    clock.advance(clock.pauses().at(1));
    loop.join();
    runs->run_ended(*bot);
    runs->detach();
    ASSERT_EQ(bot->orders_bid, 10);

    // Ten posts must be there although none has been answered, which a sender that waited for each
    // reply could not achieve in these five seconds.
    ASSERT_TRUE(eventually([&] { return hook.posts().size() >= ids.size(); }, 5)) << hook.posts().size() << " posts";
    std::map<std::string, double> posted_at;
    for (const auto& post : hook.posts()) {
        // emplace keeps the first post of an order, so a later try cannot overwrite its arrival
        // time.
        posted_at.emplace(Json::parse(post.body)["order"].get<std::string>(), post.received_at);
    }
    const Json bids = market->bids();
    ASSERT_EQ(bids.size(), ids.size());
    for (const auto& bid : bids) {
        const std::string order = bid["order"].get<std::string>();
        // Without this check operator[] would insert 0 for a missing order, and the difference
        // below would be negative and pass.
        ASSERT_TRUE(posted_at.count(order)) << "no post for order " << order;
        EXPECT_LE(posted_at[order] - bid["received_at"].get<double>(), 1.0) << "order " << order;
    }

    // The stop cuts the hung posts short at its bound and waits for nothing more.
    const auto stopping = std::chrono::steady_clock::now();
    notifications->stop(std::chrono::milliseconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    // All ten are counted as dropped and none as failed, so no post had reached its own time-out
    // before the stop.
    EXPECT_EQ(notifications->counts()[1], (host::ChannelCounts{.dropped = ids.size()}));
    EXPECT_EQ(console.count("Bid placed successfully"), ids.size());
}

}  // namespace
}  // namespace tolvane::testing
