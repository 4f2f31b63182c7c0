// From the bot's reports to the notifier's channels: which judged orders and
// which run endings become events, how the notification settings of a record
// are read, and that the settings decide which events reach which channel.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"
#include "engine/browser.h"
#include "host/error.h"
#include "host/notifications.h"
#include "host/notifier_settings.h"
#include "host/run_journal.h"
#include "support/bot_record.h"
#include "support/captured_console.h"
#include "support/eventually.h"

namespace tolvane::testing {
namespace {

using core::Json;
using host::BidPlaced;
using host::BidRefused;
using host::BotStopped;
using host::Event;
using host::NotifierSettings;
using host::StopCause;

// Every event a desktop channel was given, shared with the test.
struct Shown {
    std::mutex mutex;
    std::vector<Event> events;

    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& event : events) {
            result.emplace_back(host::event_name(event));
        }
        return result;
    }
};

class RecordingDesktop final : public host::NotificationChannel {
public:
    explicit RecordingDesktop(std::shared_ptr<Shown> shown) : m_shown(std::move(shown)) {}
    void send(const Event& event, std::stop_token) override {
        std::lock_guard lock(m_shown->mutex);
        m_shown->events.push_back(event);
    }
    std::string failure_line(std::string_view cause, int) const override { return std::string(cause); }

private:
    std::shared_ptr<Shown> m_shown;
};

std::unique_ptr<host::Notifications> notifications_into(const std::shared_ptr<Shown>& shown) {
    return std::make_unique<host::Notifications>([shown] { return std::make_unique<RecordingDesktop>(shown); });
}

toolkit::JudgedOrder judged(toolkit::Decision decision, std::optional<std::string> reply = std::nullopt) {
    toolkit::JudgedOrder order;
    order.order_id = "774";
    order.title = "Care plan";
    order.pages = 6;
    order.decision = decision;
    if (decision == toolkit::Decision::Bid || decision == toolkit::Decision::Refused) {
        order.price = 48.5;
    }
    order.reply = std::move(reply);
    return order;
}

TEST(OrderEventTest, OnlyABidPlacedOrRefusedBecomesAnEventWithTheOrdersFacts) {
    const auto placed = host::order_event(judged(toolkit::Decision::Bid, R"({"applied": true})"));
    ASSERT_TRUE(placed);
    const auto& bid = std::get<BidPlaced>(placed->what);
    EXPECT_EQ(bid.order, "774");
    EXPECT_EQ(bid.title, "Care plan");
    EXPECT_EQ(bid.pages, 6);
    EXPECT_EQ(bid.price, Json(48.5));

    struct Case {
        std::optional<std::string> reply;
        std::string reason;
    };
    const std::vector<Case> refusals{
        {R"({"applied": false, "error": "Order is not available"})", "Order is not available"},
        {R"({"applied": false, "message": "Too many bids"})", "Too many bids"},
        {"  the order is gone \n", "the order is gone"},
        {std::string(300, 'x'), std::string(200, 'x') + "..."},
        {std::nullopt, ""},
    };
    for (const auto& c : refusals) {
        const auto refused = host::order_event(judged(toolkit::Decision::Refused, c.reply));
        ASSERT_TRUE(refused) << c.reason;
        const auto& refusal = std::get<BidRefused>(refused->what);
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(refusal.price, Json(48.5));
    }
    for (const auto decision : {toolkit::Decision::Rejected, toolkit::Decision::Failed, toolkit::Decision::Held}) {
        EXPECT_FALSE(host::order_event(judged(decision))) << toolkit::decision_code(decision);
    }
}

TEST(StopEventTest, ARunThatFailedStopsWithTheCauseReadFromItsFailure) {
    struct Case {
        std::string detail;
        StopCause cause;
        std::string kept;
    };
    const std::string bound = "The session with the marketplace was lost 4 times within an hour";
    const std::vector<Case> cases{
        {"Unable to login", StopCause::LoginFailed, ""},
        {"The marketplace refused the e-mail or password; correct them on the Account tab", StopCause::LoginFailed,
         "The marketplace refused the e-mail or password; correct them on the Account tab"},
        {"Bot not in your specified location", StopCause::LocationCheckFailed, ""},
        {"Unable to login again: The marketplace ended the session", StopCause::SessionLost,
         "Unable to login again: The marketplace ended the session"},
        {"Logging in again failed: no such window", StopCause::SessionLost, "Logging in again failed: no such window"},
        {bound, StopCause::SessionLost, bound},
        {"The browser did not start: no driver", StopCause::Failure, "The browser did not start: no driver"},
        {"", StopCause::Failure, ""},
    };
    for (const auto& c : cases) {
        const auto stopped = host::stop_event({.phase = engine::RunPhase::Failed, .detail = c.detail});
        ASSERT_TRUE(stopped) << c.detail;
        EXPECT_EQ(stopped->cause, c.cause) << c.detail;
        EXPECT_EQ(stopped->detail, c.kept);
    }
    for (const auto phase : {engine::RunPhase::Idle, engine::RunPhase::Stopping, engine::RunPhase::Bidding,
                             engine::RunPhase::BrowseOnly, engine::RunPhase::LoggingIn}) {
        EXPECT_FALSE(host::stop_event({.phase = phase, .detail = "Unable to login"})) << engine::phase_name(phase);
    }
}

TEST(NotifierSettingsTest, ARecordsNotificationsAreReadWithDefaultsForWhatItLeavesOut) {
    struct Case {
        Json notifications;
        NotifierSettings settings;
    };
    const std::vector<Case> cases{
        {nullptr, {}},
        {Json::object(), {}},
        {{{"events", Json::array()}},
         {.bid_placed = false,
          .bid_refused = false,
          .bot_stopped = false,
          .program_ending = false,
          .outage_began = false,
          .outage_ended = false,
          .replies_changed = false}},
        {{{"events", {"bid_refused", "bot_stopped"}}, {"desktop", false}},
         {.bid_placed = false,
          .bid_refused = true,
          .bot_stopped = true,
          .program_ending = false,
          .outage_began = false,
          .outage_ended = false,
          .replies_changed = false,
          .desktop = false}},
        {{{"events", {"outage_ended", "outage_began"}}},
         {.bid_placed = false,
          .bid_refused = false,
          .bot_stopped = false,
          .program_ending = false,
          .replies_changed = false}},
        {{{"events", {"replies_changed"}}},
         {.bid_placed = false,
          .bid_refused = false,
          .bot_stopped = false,
          .program_ending = false,
          .outage_began = false,
          .outage_ended = false}},
        {{{"webhook_url", "https://u:p@push.example/hook?token=abc"}, {"desktop", nullptr}},
         {.webhook_url = "https://u:p@push.example/hook?token=abc"}},
        {{{"webhook_url", "HTTP://127.0.0.1:8080/x"}}, {.webhook_url = "HTTP://127.0.0.1:8080/x"}},
        {{{"webhook_url", ""}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::notifier_settings(c.notifications), c.settings) << c.notifications.dump();
    }
}

TEST(NotifierSettingsTest, AValueThatCannotBeUsedIsRefusedWithoutTheUrlsCredentials) {
    struct Case {
        Json notifications;
        std::string message;
    };
    const std::vector<Case> cases{
        {"on", "'notifications' is not a record"},
        {{{"events", "bid_placed"}}, "'notifications.events' is not a list"},
        {{{"events", {"bid_placed", "bid_won"}}}, "'notifications.events' names no event bid_won"},
        {{{"events", {1}}}, "'notifications.events' names no event 1"},
        {{{"desktop", "yes"}}, "'notifications.desktop' is not true or false"},
        {{{"webhook_url", 5}}, "'notifications.webhook_url' is not a text"},
        {{{"webhook_url", "ftp://user:secret@files.example/drop?key=k1"}},
         "'notifications.webhook_url' is not an http:// or https:// URL: ftp://***@files.example/drop?***"},
        {{{"webhook_url", "push.example/hook"}},
         "'notifications.webhook_url' is not an http:// or https:// URL: (not a URL)"},
        {{{"webhook_url", "https://"}}, "'notifications.webhook_url' is not an http:// or https:// URL: (not a URL)"},
    };
    for (const auto& c : cases) {
        try {
            host::notifier_settings(c.notifications);
            ADD_FAILURE() << "accepted " << c.notifications.dump();
        } catch (const host::Error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(NotificationsTest, TheSettingsChooseTheEventsAndTheChannelsTheyReach) {
    struct Case {
        NotifierSettings settings;
        std::vector<std::string> shown;
        std::uint64_t posted;  // events the webhook's lane took (and failed: nothing listens)
    };
    const std::vector<Case> cases{
        {{}, {"bid_placed", "bot_stopped", "program_ending"}, 0},
        {{.bid_placed = false, .bid_refused = true}, {"bid_refused", "bot_stopped", "program_ending"}, 0},
        {{.desktop = false, .webhook_url = "http://127.0.0.1:9/hook"}, {}, 3},
        {{.bot_stopped = false, .webhook_url = "http://127.0.0.1:9/hook"}, {"bid_placed", "program_ending"}, 2},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        auto shown = std::make_shared<Shown>();
        auto notifications = notifications_into(shown);
        notifications->configure(c.settings);
        notifications->report({BidPlaced{"1", "Essay", 2, 24}});
        notifications->report({BidRefused{"2", "Essay", 2, 24, "taken"}});
        notifications->report({BotStopped{StopCause::LoginFailed, ""}});
        notifications->report({host::ProgramEnding{}});
        notifications->stop(std::chrono::seconds(30));
        EXPECT_EQ(shown->names(), c.shown);
        const auto counts = notifications->counts();
        EXPECT_EQ(counts[0].sent, c.shown.size());
        EXPECT_EQ(counts[1].failed + counts[1].sent, c.posted);
    }
}

class RunNotificationsTest : public ::testing::Test {
protected:
    std::shared_ptr<engine::Browser> bot(Json changes = Json::object()) {
        return std::make_shared<engine::Browser>(settings, clock, std::make_shared<const Json>(bot_record(changes)));
    }

    CapturedConsole console;
    core::Settings settings;
    core::ManualClock clock;
    host::JournalView view{nullptr, clock, std::nullopt, host::PageCall{}};
    std::shared_ptr<Shown> shown = std::make_shared<Shown>();
    std::unique_ptr<host::Notifications> notifications = notifications_into(shown);
    std::shared_ptr<host::RunJournal> runs = std::make_shared<host::RunJournal>(nullptr, view, notifications.get());
};

TEST_F(RunNotificationsTest, TheBotsJudgedOrdersReachTheNotifierWithTheSettingsOfItsRecord) {
    auto first = bot({{"notifications", {{"events", {"bid_placed", "bid_refused"}}}}});
    runs->run_started(*first);
    EXPECT_EQ(notifications->settings(), (NotifierSettings{.bid_refused = true,
                                                           .bot_stopped = false,
                                                           .program_ending = false,
                                                           .outage_began = false,
                                                           .outage_ended = false,
                                                           .replies_changed = false}));
    first->on_order_judged(judged(toolkit::Decision::Rejected));
    first->on_order_judged(judged(toolkit::Decision::Bid));
    first->on_order_judged(judged(toolkit::Decision::Refused, R"({"error": "taken"})"));
    first->on_outage({.ended = false, .cause = "connection refused", .since_unix = 1e9, .seconds = 120});
    ASSERT_TRUE(eventually([&] { return shown->names().size() == 2; }));
    EXPECT_EQ(shown->names(), (std::vector<std::string>{"bid_placed", "bid_refused"}));

    // A record without the key gets the defaults again; one whose value
    // cannot be used gets them too, and the console says why.
    auto second = bot();
    runs->run_started(*second);
    EXPECT_EQ(notifications->settings(), NotifierSettings{});
    EXPECT_EQ(console.text(), "");
    // The marketplace's outage is told by default, once it began and once it ended.
    second->on_outage({.ended = false, .cause = "connection refused", .since_unix = 1e9, .seconds = 120});
    second->on_outage({.ended = true, .cause = "connection refused", .since_unix = 1e9, .seconds = 150});
    ASSERT_TRUE(eventually([&] { return shown->names().size() == 4; }));
    EXPECT_EQ(std::get<host::OutageBegan>(shown->events.at(2).what).since,
              std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000)));
    EXPECT_EQ(std::get<host::OutageEnded>(shown->events.at(3).what).seconds, 150);
    auto third = bot({{"notifications", {{"webhook_url", "mailto:me@mail.test"}}}});
    runs->run_started(*third);
    EXPECT_EQ(notifications->settings(), NotifierSettings{});
    EXPECT_EQ(console.lines(), std::vector<std::string>{
                                   "The notification settings are not used: 'notifications.webhook_url' is not an "
                                   "http:// or https:// URL: (not a URL). The bot notifies as it does by default."});
}

TEST_F(RunNotificationsTest, ARunThatFailsTellsOfItsStopAndTheProgramsEndTellsOfTheRunsStillOpen) {
    auto failing = bot();
    runs->run_started(*failing);
    // No driver to start: the browser launch fails and the run ends by itself.
    failing->initiate();
    failing->run();
    ASSERT_EQ(failing->status().phase, engine::RunPhase::Failed);
    runs->run_ended(*failing);
    ASSERT_TRUE(eventually([&] { return shown->names().size() == 1; }));
    const auto& stopped = std::get<BotStopped>(shown->events.at(0).what);
    EXPECT_EQ(stopped.cause, StopCause::Failure);
    EXPECT_EQ(stopped.detail, failing->status().detail);

    // The program's end with no run open tells nothing; with one, once.
    runs->end_open_runs("the program ended");
    auto running = bot();
    runs->run_started(*running);
    runs->end_open_runs("the program ended");
    runs->end_open_runs("the program ended");
    notifications->stop(std::chrono::seconds(10));
    EXPECT_EQ(shown->names(), (std::vector<std::string>{"bot_stopped", "program_ending"}));

    // Once detached, nothing the bots still report is told.
    runs->detach();
    running->on_order_judged(judged(toolkit::Decision::Bid));
    EXPECT_EQ(notifications->counts()[0].sent, 2u);
}

}  // namespace
}  // namespace tolvane::testing
