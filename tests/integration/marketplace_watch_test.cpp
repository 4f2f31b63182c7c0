// The marketplace watch against the sandbox: replies whose shape changed
// (a renamed key, a dropped field, a value of another kind, bytes that are
// not UTF-8) are told apart from one odd order, shown, told and journaled,
// and nothing that cannot be read is bid on.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "marketplace_fixture.h"
#include "support/bot_record.h"
#include "support/eventually.h"
#include "support/fixed_time_zone.h"

namespace tolvane::testing {
namespace {

using engine::Browser;
using engine::RunPhase;

constexpr const char* kHint = "Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'";

class MarketplaceWatchTest : public MarketplaceTest {
protected:
    void start_bot(Json scenario, Json changes = Json::object()) {
        start_market(std::move(scenario));
        bot = std::make_shared<Browser>(settings, clock, std::make_shared<const Json>(bot_record(changes)));
        bot->choose_message = [](std::size_t) { return std::size_t{0}; };
        bot->on_order_judged = [this](toolkit::JudgedOrder row) {
            std::lock_guard lock(mutex);
            rows.push_back(std::move(row));
        };
        bot->on_replies_changed = [this](const std::string& detail) {
            std::lock_guard lock(mutex);
            told.push_back(detail);
        };
        bot->begin_polling(48213);
        bot->blacklist_initial_orders();
        loop = std::thread([bot = bot] { bot->check_orders(); });
    }

    void change_replies(const Json& change) { market->set_reply_change(sandbox::ReplyChange::from_json(change)); }

    // Waits for pause number `index` (from 1), then lets it run out.
    void pass_pause(std::size_t index) {
        ASSERT_TRUE(clock.wait_for_pauses(index, 20.0)) << "pause " << index << "\n" << console.text();
        clock.advance(clock.pauses().at(index - 1));
    }

    void TearDown() override {
        if (loop.joinable()) {
            bot->end_polling();
            for (int i = 0; i < 100 && loop.joinable(); ++i) {
                clock.advance(60.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            loop.join();
        }
        MarketplaceTest::TearDown();
    }

    std::vector<toolkit::JudgedOrder> rows_of(toolkit::Decision decision) {
        std::lock_guard lock(mutex);
        std::vector<toolkit::JudgedOrder> found;
        for (const auto& row : rows) {
            if (row.decision == decision) {
                found.push_back(row);
            }
        }
        return found;
    }

    std::vector<std::string> notices() {
        std::lock_guard lock(mutex);
        return told;
    }

    std::size_t lines_starting(std::string_view start) {
        std::size_t count = 0;
        for (const auto& line : console.lines()) {
            count += line.rfind(start, 0) == 0;
        }
        return count;
    }

    std::vector<std::string> bid_orders() {
        std::vector<std::string> ids;
        for (const auto& bid : market->bids()) {
            ids.push_back(bid["order"]);
        }
        return ids;
    }

    test::FixedTimeZone zone{"UTC0"};
    CapturedConsole console;
    core::ManualClock clock{0.0, 1'715'000'000.0};
    std::shared_ptr<Browser> bot;
    std::thread loop;
    std::mutex mutex;
    std::vector<toolkit::JudgedOrder> rows;
    std::vector<std::string> told;
};

// The orders under another key: three replies in a row, within 30 s even
// for a writer who polls every 30 s, then whole replies again.
TEST_F(MarketplaceWatchTest, AListReplyUnderAnotherKeyIsToldAfterThreeInARowAndClearsByItself) {
    start_bot({{"orders", numbered_orders(1, 1)}}, {{"refresh_rate", 30}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    change_replies({{"rename_list_keys", {{"orders", "items"}}}});
    pass_pause(2);
    // After an odd reply the next poll comes sooner, to tell a slip from a change.
    ASSERT_TRUE(clock.wait_for_pauses(3));
    EXPECT_DOUBLE_EQ(clock.pauses().at(2), 10.0);
    EXPECT_NE(bot->status().phase, RunPhase::MarketplaceChanged) << "one odd reply is no change";
    pass_pause(3);
    ASSERT_TRUE(clock.wait_for_pauses(4));
    EXPECT_DOUBLE_EQ(clock.pauses().at(3), 10.0);
    EXPECT_NE(bot->status().phase, RunPhase::MarketplaceChanged) << "nor two";
    pass_pause(4);
    ASSERT_TRUE(clock.wait_for_pauses(5));
    EXPECT_EQ(bot->status().phase, RunPhase::MarketplaceChanged);
    EXPECT_EQ(bot->status().detail, "3 of the last 3 order list replies had no 'orders'");
    EXPECT_DOUBLE_EQ(clock.pauses().at(2) + clock.pauses().at(3), 20.0) << "told 20 s after the first odd reply";
    EXPECT_DOUBLE_EQ(clock.pauses().at(4), 30.0) << "once told, the writer's own pause";
    EXPECT_EQ(console.count("The marketplace's replies changed: 3 of the last 3 order list replies had no "
                            "'orders'. Nothing the bot cannot read is bid on. Wait a while, check the marketplace "
                            "in a browser, or look for an update of the program."),
              1u)
        << console.text();
    EXPECT_EQ(console.count(kHint), 0u);
    EXPECT_EQ(lines_starting("The poll failed"), 0u);
    EXPECT_EQ(notices(), std::vector<std::string>{"3 of the last 3 order list replies had no 'orders'"});

    // A fourth odd reply changes nothing the writer sees.
    pass_pause(5);
    ASSERT_TRUE(clock.wait_for_pauses(6));
    EXPECT_EQ(lines_starting("The marketplace's replies changed"), 1u);

    ASSERT_TRUE(clock.wait_for_pauses(6));
    change_replies(Json::object());
    market->add_order({{"order", market_order(20)}});
    pass_pause(6);
    ASSERT_TRUE(clock.wait_for_pauses(7));
    EXPECT_EQ(bot->status().phase, RunPhase::Bidding);
    EXPECT_EQ(console.count("The marketplace's replies have their usual shape again; bidding goes on"), 1u);
    EXPECT_EQ(bid_orders(), std::vector<std::string>{"20"});
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(console.text().find("logging in again"), std::string::npos) << "no lost session";
}

// Orders without a field the bot needs or with a value of another kind are
// never bid on, each journaled once with what it had; three in a row are told.
TEST_F(MarketplaceWatchTest, OrdersMissingAFieldOrOfAnotherKindAreSetAsideToldAndJournaled) {
    const struct {
        const char* name;
        Json change;
        std::string detail;
        std::string error;
    } cases[] = {
        {"a renamed key",
         {{"rename_order_keys", {{"writer_price", "price"}}}},
         "3 of the last 3 orders had no writer_price",
         "no writer_price"},
        {"a dropped field", {{"drop_fields", {"pages"}}}, "3 of the last 3 orders had no pages", "no pages"},
        {"a subject of another kind",
         {{"change_kind", {"subject"}}},
         "3 of the last 3 orders had a subject that is not a text",
         "a subject that is not a text"},
        {"a price of another kind",
         {{"change_kind", {"writer_price"}}},
         "3 of the last 3 orders had a writer_price that is not a number",
         "a writer_price that is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            rows.clear();
            told.clear();
        }
        console.clear();
        // Each case's bot counts its pauses from where the last one left off.
        const std::size_t base = clock.pauses().size();
        const auto pass = [&](std::size_t index) { pass_pause(base + index); };
        const auto wait = [&](std::size_t index) { return clock.wait_for_pauses(base + index, 20.0); };
        start_bot({{"orders", Json::array()}});
        pass(1);
        ASSERT_TRUE(wait(2));
        change_replies(c.change);
        for (int id : {31, 32, 33}) {
            market->add_order({{"order", market_order(id)}});
        }
        pass(2);
        ASSERT_TRUE(wait(3));
        EXPECT_EQ(bot->status().phase, RunPhase::MarketplaceChanged);
        EXPECT_EQ(bot->status().detail, c.detail);
        EXPECT_EQ(notices(), std::vector<std::string>{c.detail});
        // Listed again at the next poll: tried again, journaled and counted once.
        pass(3);
        ASSERT_TRUE(wait(4));
        EXPECT_TRUE(market->bids().empty());
        const auto unreadable = rows_of(toolkit::Decision::Unreadable);
        ASSERT_EQ(unreadable.size(), 3u);
        EXPECT_EQ(unreadable[0].order_id, "31");
        EXPECT_EQ(unreadable[0].error, c.error);
        ASSERT_TRUE(unreadable[0].received);
        const Json received = Json::parse(*unreadable[0].received);
        EXPECT_EQ(received["topic"], "Patient care") << "the fields it did have";
        EXPECT_EQ(received.contains("price"), c.change.contains("rename_order_keys"));
        EXPECT_EQ(rows_of(toolkit::Decision::Bid).size(), 0u);

        // Whole again: the same orders are judged and bid on.
        ASSERT_TRUE(wait(4));
        change_replies(Json::object());
        pass(4);
        ASSERT_TRUE(wait(5));
        EXPECT_EQ(bot->status().phase, RunPhase::Bidding);
        EXPECT_EQ(bid_orders(), (std::vector<std::string>{"31", "32", "33"}));
        EXPECT_EQ(console.count("The marketplace's replies have their usual shape again; bidding goes on"), 1u);

        bot->end_polling();
        clock.advance(60.0);
        loop.join();
        market->stop();
        market.reset();
    }
}

// One odd order, however often it is listed, alarms nobody and keeps no
// other order of its page from its bid; neither do bytes that are not UTF-8.
TEST_F(MarketplaceWatchTest, OneOrderThatCannotBeReadIsSetAsideAloneAndAlarmsNobody) {
    start_bot({{"orders", Json::array()}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    change_replies({{"not_utf8", {42}}});
    market->add_order({{"order", market_order(41)}});
    market->add_order({{"order", market_order(42)}});
    market->add_order({{"order", market_order(43, {{"writer_price", "30"}})}});
    market->add_order({{"order", market_order(44)}});
    for (std::size_t pause = 2; pause <= 4; ++pause) {
        pass_pause(pause);
    }
    ASSERT_TRUE(clock.wait_for_pauses(5));
    EXPECT_EQ(bid_orders(), (std::vector<std::string>{"41", "44"}));
    EXPECT_EQ(bot->status().phase, RunPhase::Bidding);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(lines_starting("The marketplace's replies"), 0u);
    const auto unreadable = rows_of(toolkit::Decision::Unreadable);
    ASSERT_EQ(unreadable.size(), 2u);
    EXPECT_EQ(unreadable[0].order_id, "42");
    EXPECT_EQ(unreadable[0].error, "bytes that are not UTF-8 in their text");
    EXPECT_EQ(unreadable[1].order_id, "43");
    EXPECT_EQ(unreadable[1].error, "a writer_price that is not a number");
}

}  // namespace
}  // namespace tolvane::testing
