/*
 * Checks the replay of past orders against changed criteria: how many would be bid on now, and
 * which are gained or lost compared with the decisions made then. row() and journal() make journal
 * rows, past() turns them into PastOrder values, and trial() judges those under bot_record() with
 * some settings changed. Gained orders were rejected then and pass now, lost ones the reverse,
 * each group with the sum of its writer prices. Further tests check that neither the thread count
 * nor splitting the orders into joined runs changes the result.
 */
#include "engine/criteria_trial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bot_record.h"

namespace tolvane::engine {
namespace {

using core::Json;
using toolkit::Decision;
using toolkit::JudgedOrder;

// A journal row of an order the bot judged, as the poller writes it: the
// nursing essay of bot_record()'s criteria unless `changes` say otherwise.
JudgedOrder row(const std::string& id, Decision decision, double writer_price = 36.0) {
    JudgedOrder order;
    order.order_id = id;
    order.title = "Care plan " + id;
    order.subject = "Nursing";
    order.type = "Essay";
    order.work_type = "Writing from scratch";
    order.pages = 3;
    order.writer_price = writer_price;
    // Divided by the three pages set above, so the price steers cpp: 36 gives 12 and 9 gives 3. It
    // is not worked out again if a test changes the price or pages later.
    order.cpp = writer_price / 3;
    order.deadline_hours = 48.0;
    order.client_id = "555";
    // Holds the client's id as a JSON number, while client_id holds it as text. A row for another
    // client has to change both, as journal() does for order 8.
    order.received = R"({"client_id":555})";
    order.description = "Discuss the nursing process.";
    order.decision = decision;
    return order;
}

std::vector<PastOrder> past(const std::vector<JudgedOrder>& rows) {
    std::vector<PastOrder> orders;
    for (const auto& r : rows) {
        // past_order may give nothing, and such a row is left out of the trial.
        if (auto order = past_order(r)) {
            orders.push_back(*order);
        }
    }
    return orders;
}

TrialResult trial(const Json& changes, const std::vector<JudgedOrder>& rows, unsigned threads = 2) {
    auto criteria = std::make_shared<const Criteria>(tolvane::testing::bot_record(changes));
    return try_criteria(criteria, past(rows), threads);
}

// Ten orders as the bot judged them under bot_record(): cpp at least 5,
// nursing essays, no "plagiarism", client 13 blacklisted.
std::vector<JudgedOrder> journal() {
    std::vector<JudgedOrder> rows{
        row("1", Decision::Bid, 36.0),       // cpp 12
        row("2", Decision::Bid, 18.0),       // cpp 6
        row("3", Decision::Refused, 24.0),   // cpp 8, passed then
        row("4", Decision::Held, 60.0),      // cpp 20, passed then
        row("5", Decision::Rejected, 9.0),   // cpp 3
        row("6", Decision::Rejected, 36.0),  // a subject not chosen
        row("7", Decision::Rejected, 36.0),  // a blacklisted word
        row("8", Decision::Rejected, 36.0),  // a blacklisted client
        row("9", Decision::Listed, 36.0),    // never judged
        row("10", Decision::Unreadable, 0),  // never judged
    };
    // Indexes start at 0 and ids at 1, so rows[5] is order 6. These three keep a price of 36 and
    // so a cpp of 12, which passes; each fails on its one changed point.
    rows[5].subject = "History";
    rows[6].description = "Rewrite to avoid plagiarism please";
    rows[7].client_id = "13";
    rows[7].received = R"({"client_id":13})";
    return rows;
}

TEST(CriteriaTrial, TheSameCriteriaGiveTheSameDecisionsAndNothingGainedOrLost) {
    const auto result = trial(Json::object(), journal());
    EXPECT_EQ(result.orders, 8) << "the listed and the unreadable order were never judged";
    EXPECT_EQ(result.would_bid, 4);
    // Refused and held orders had met the criteria as well, so orders 1 to 4 all count as passed,
    // not just the two that were bid on.
    EXPECT_EQ(result.passed_then, 4);
    EXPECT_TRUE(result.gained.empty());
    EXPECT_TRUE(result.lost.empty());
    // Orders 5 to 8 give one reason each. The list runs by the reason's name here, not in journal
    // order, which would put cpp first.
    EXPECT_EQ(result.rejections, (std::vector<TrialReason>{{"client", 1}, {"cpp", 1}, {"subject", 1}, {"words", 1}}));
}

// A table of criteria changes and what each gains and loses against the
// journal's decisions.
TEST(CriteriaTrial, EachCriteriaChangeGainsAndLosesTheOrdersItShould) {
    // The prices are sums over the orders named: min_cpp 10 loses order 2 (cpp 6, price 18) and
    // order 3 (cpp 8, price 24), together 42. A minimum deadline of 72 hours is more than the 48
    // of every row and loses 36 + 18 + 24 + 60 = 138.
    const struct {
        const char* name;
        Json changes;
        std::int64_t would_bid;
        std::vector<std::string> gained;
        std::vector<std::string> lost;
        double gained_price;
        double lost_price;
    } cases[] = {
        {"a lower cpp", {{"min_cpp", 2}}, 5, {"5"}, {}, 9.0, 0.0},
        {"a higher cpp", {{"min_cpp", 10}}, 2, {}, {"2", "3"}, 0.0, 42.0},
        {"history too", {{"subjects", {"nursing", "history"}}}, 5, {"6"}, {}, 36.0, 0.0},
        {"no blacklisted words", {{"blacklisted_words", Json::array()}}, 5, {"7"}, {}, 36.0, 0.0},
        {"the client's id as text does not match a number", {{"blacklisted_clients", {"13"}}}, 5, {"8"}, {}, 36.0, 0.0},
        {"a longer deadline", {{"min_deadline", 72}}, 0, {}, {"1", "2", "3", "4"}, 0.0, 138.0},
        {"at most 2 pages", {{"max_pages", 2}}, 0, {}, {"1", "2", "3", "4"}, 0.0, 138.0},
        {"a lower cpp and a new word",
         {{"min_cpp", 2}, {"blacklisted_words", {"plagiarism", "care"}}},
         0,
         {},
         {"1", "2", "3", "4"},
         0.0,
         138.0},
    };
    // In the last case the word care occurs just in the titles, written Care, so the word check
    // has to cover titles and ignore case. It also keeps order 5 from being gained, although its
    // cpp of 3 would now be enough.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = trial(c.changes, journal());
        EXPECT_EQ(result.would_bid, c.would_bid);
        std::vector<std::string> gained;
        std::vector<std::string> lost;
        for (const auto& order : result.gained) {
            gained.push_back(order.order_id);
        }
        for (const auto& order : result.lost) {
            lost.push_back(order.order_id);
            EXPECT_EQ(order.title, "Care plan " + order.order_id);
        }
        // Compared as lists, so the ids must also come in journal order.
        EXPECT_EQ(gained, c.gained);
        EXPECT_EQ(lost, c.lost);
        EXPECT_DOUBLE_EQ(result.gained_price, c.gained_price);
        EXPECT_DOUBLE_EQ(result.lost_price, c.lost_price);
    }
}

TEST(CriteriaTrial, TheAnswerDoesNotDependOnHowManyThreadsJudge) {
    std::vector<JudgedOrder> rows;
    for (int i = 0; i < 101; ++i) {
        // The remainder picks among the first eight rows, which were all judged, so none of the
        // 101 drops out of the count.
        auto order = journal()[static_cast<std::size_t>(i % 8)];
        order.order_id = std::to_string(i);
        rows.push_back(order);
    }
    // With min_cpp 7 the copies of order 2, whose cpp is 6, are lost, so there are changes to
    // compare and not just equal decisions. 101 does not divide evenly by 2, 3 or 8, and 200
    // threads are more than there are orders.
    const auto one = trial({{"min_cpp", 7}}, rows, 1);
    for (unsigned threads : {2u, 3u, 8u, 200u}) {
        const auto many = trial({{"min_cpp", 7}}, rows, threads);
        EXPECT_EQ(to_json(many), to_json(one)) << threads;
    }
    EXPECT_EQ(one.orders, 101);
    EXPECT_EQ(trial(Json::object(), {}).orders, 0);

    // Nor on how the orders split into runs judged apart and joined after.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{50}, rows.size()}) {
        const std::vector<JudgedOrder> earlier(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(split));
        const std::vector<JudgedOrder> later(rows.begin() + static_cast<std::ptrdiff_t>(split), rows.end());
        EXPECT_EQ(to_json(joined(trial({{"min_cpp", 7}}, earlier, 1), trial({{"min_cpp", 7}}, later, 1))), to_json(one))
            << split;
    }
}

// Rows from before the journal kept the description and the client's kind:
// the trial reads what they hold, the client's id as its text.
TEST(CriteriaTrial, ARowFromBeforeIsReadWithWhatItKept) {
    JudgedOrder old = row("1", Decision::Bid);
    old.received.reset();
    old.description.reset();
    old.client_id = "13";
    const auto order = past_order(old);
    ASSERT_TRUE(order);
    // Without the received text the id's kind is not known, so it is read as JSON text. A missing
    // description becomes empty text rather than null.
    EXPECT_EQ(order->details.client_id, Json("13"));
    EXPECT_EQ(order->details.description, Json(""));
    EXPECT_EQ(trial(Json::object(), {old}).would_bid, 1) << "text 13 is not the number 13 on the blacklist";
    // Here the blacklist holds 13 as text too, so it matches and the order no longer passes.
    EXPECT_EQ(trial({{"blacklisted_clients", {"13"}}}, {old}).would_bid, 0);
}

}  // namespace
}  // namespace tolvane::engine
