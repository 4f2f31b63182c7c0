/*
 * Tests how the watch tells a marketplace whose data has changed shape from a single broken order.
 * Reports on replies and orders go in one by one, poll_handled() closes a poll, and the alarm is
 * read through raised(), detail() and take_change(). Three odd replies or three newly seen odd
 * orders in a row raise it; a whole reply or a readable order breaks the run of its own kind. Once
 * up, the alarm stays until a poll closes with a whole reply and no unreadable order.
 */
#include "engine/marketplace_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::engine {
namespace {

// Each step of a poll as the session run and the poller tell the watch.
struct Step {
    // PollDone and PollDoneOdd differ in what poll_handled() is told: whether the poll listed an
    // order that could not be read.
    enum Kind { OddReply, WholeReply, OddOrder, GoodOrder, PollDone, PollDoneOdd } kind;
    std::string name{};  // the missing key, or the order's key
    std::vector<std::string> faults{};
};

// The watch after `steps`: raised or not, with its words.
std::pair<bool, std::string> after(const std::vector<Step>& steps) {
    // A fresh watch for each list of steps, so that no run and no remembered order key carries
    // over from one case to the next.
    MarketplaceWatch watch;
    for (const auto& step : steps) {
        switch (step.kind) {
            case Step::OddReply:
                watch.reply_changed(step.name);
                break;
            case Step::WholeReply:
                watch.reply_whole();
                break;
            case Step::OddOrder:
                watch.order_unreadable(step.name, step.faults);
                break;
            case Step::GoodOrder:
                watch.order_read();
                break;
            case Step::PollDone:
                watch.poll_handled(false);
                break;
            case Step::PollDoneOdd:
                watch.poll_handled(true);
                break;
        }
    }
    return {watch.raised(), watch.detail()};
}

const std::vector<std::string> no_price{"no writer_price"};

TEST(MarketplaceWatch, RaisesOnThreeOddRepliesOrNewOrdersInARowAndNotOnFewer) {
    // An order is known by its key, which is why key "1" at three polls makes a run of one. Orders
    // with different faults still add up to one run; the words then name the commonest fault. In
    // the mixed case orders 1 and 2 lack the price and 3 does not, hence 2 of the last 3.
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool raised;
        std::string detail;
    } cases[] = {
        {"one odd order among good ones",
         {{Step::WholeReply}, {Step::GoodOrder}, {Step::OddOrder, "1", no_price}, {Step::GoodOrder}, {Step::PollDone}},
         false,
         ""},
        {"two odd orders, then a good one, then two more",
         {{Step::OddOrder, "1", no_price},
          {Step::OddOrder, "2", no_price},
          {Step::GoodOrder},
          {Step::OddOrder, "3", no_price},
          {Step::OddOrder, "4", no_price}},
         false,
         ""},
        {"three odd orders in a row",
         {{Step::OddOrder, "1", no_price}, {Step::OddOrder, "2", no_price}, {Step::OddOrder, "3", no_price}},
         true,
         "3 of the last 3 orders had no writer_price"},
        {"the words name the fault most of the orders had",
         {{Step::OddOrder, "1", {"no pages", "no writer_price"}},
          {Step::OddOrder, "2", no_price},
          {Step::OddOrder, "3", {"a subject that is not a text"}}},
         true,
         "2 of the last 3 orders had no writer_price"},
        {"one broken order listed at three polls counts once",
         {{Step::WholeReply},
          {Step::OddOrder, "1", no_price},
          {Step::PollDoneOdd},
          {Step::WholeReply},
          {Step::OddOrder, "1", no_price},
          {Step::PollDoneOdd},
          {Step::WholeReply},
          {Step::OddOrder, "1", no_price},
          {Step::PollDoneOdd}},
         false,
         ""},
        {"two odd replies, then a whole one",
         {{Step::OddReply, "orders"}, {Step::OddReply, "orders"}, {Step::WholeReply}, {Step::PollDone}},
         false,
         ""},
        {"three odd replies in a row",
         {{Step::OddReply, "orders"}, {Step::OddReply, "orders"}, {Step::OddReply, "all_orders_count"}},
         true,
         "2 of the last 3 order list replies had no 'orders'"},
    };
    for (const auto& c : cases) {
        const auto [raised, detail] = after(c.steps);
        EXPECT_EQ(raised, c.raised) << c.name;
        EXPECT_EQ(detail, c.detail) << c.name;
    }
}

TEST(MarketplaceWatch, ClearsOnlyOnceAPollBringsAWholeReplyWithEveryOrderReadable) {
    MarketplaceWatch watch;
    for (const char* key : {"1", "2", "3"}) {
        watch.order_unreadable(key, no_price);
    }
    watch.poll_handled(true);
    // take_change() hands a change over and forgets it, while raised() goes on telling the state.
    EXPECT_EQ(watch.take_change(), WatchChange::Raised);
    EXPECT_EQ(watch.take_change(), std::nullopt) << "told once";

    // The broken orders are still listed: a readable new one does not clear it.
    watch.reply_whole();
    watch.order_read();
    watch.poll_handled(true);
    EXPECT_TRUE(watch.raised());
    EXPECT_EQ(watch.take_change(), std::nullopt);

    // An odd reply meanwhile, then a whole poll: the odd reply keeps it up
    // until a whole one follows.
    watch.reply_changed("orders");
    watch.poll_handled(false);
    EXPECT_TRUE(watch.raised());
    watch.reply_whole();
    watch.poll_handled(false);
    EXPECT_FALSE(watch.raised());
    EXPECT_EQ(watch.take_change(), WatchChange::Cleared);

    // The same orders broken again count again.
    for (const char* key : {"1", "2", "3"}) {
        // A true result means the order was counted as new. The keys seen before the alarm cleared
        // are forgotten, or these three repeats could not raise it a second time.
        EXPECT_TRUE(watch.order_unreadable(key, no_price)) << key;
    }
    EXPECT_EQ(watch.take_change(), WatchChange::Raised);
    // While the alarm is up, further odd orders do not raise it anew but change its words. The
    // three calls leave one Updated to take, not three.
    watch.order_unreadable("4", {"no pages"});
    watch.order_unreadable("5", {"no pages"});
    watch.order_unreadable("6", {"no pages"});
    EXPECT_EQ(watch.take_change(), WatchChange::Updated);
    // Both faults now stand at 3 of 6 orders; on the tie the one met first keeps the words.
    EXPECT_EQ(watch.detail(), "3 of the last 6 orders had no writer_price");
}

TEST(MarketplaceWatch, AnOddReplyAsksForASoonerPollUntilItIsRaised) {
    MarketplaceWatch watch;
    EXPECT_FALSE(watch.suspects());
    watch.reply_changed("orders");
    EXPECT_TRUE(watch.suspects());
    // These two bring the run to three: suspects() falls back to false as raised() turns true, so
    // the sooner polls last only while the matter is open.
    watch.reply_changed("orders");
    watch.reply_changed("orders");
    EXPECT_FALSE(watch.suspects()) << "once raised, the user's pause again";
    EXPECT_TRUE(watch.raised());
}

}  // namespace
}  // namespace tolvane::engine
