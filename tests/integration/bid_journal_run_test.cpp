// A bot polling the sandbox with the journal on: every order it judges is a
// row with its verdict and its bid, the run a row of its own, and what the
// panel reads and exports says the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "engine/local_time.h"
#include "host/journal_view.h"
#include "host/run_journal.h"
#include "marketplace_fixture.h"
#include "support/bot_record.h"
#include "support/python_csv.h"
#include "support/temporary_folder.h"
#include "toolkit/bid_journal.h"

namespace tolvane::testing {
namespace {

using engine::Browser;

class BidJournalRunTest : public MarketplaceTest {
protected:
    void SetUp() override {
        journal = std::make_unique<toolkit::BidJournal>(folder.path() / "journal.db", toolkit::wall_clock());
        view = std::make_unique<host::JournalView>(journal.get(), toolkit::wall_clock(), folder.path() / "Downloads",
                                                   host::PageCall{});
        runs = std::make_shared<host::RunJournal>(journal.get(), *view);
    }

    void TearDown() override {
        runs->detach();
        view.reset();
        journal.reset();
        MarketplaceTest::TearDown();
    }

    // The program ends and starts again on the same journal file.
    void restart_program() {
        runs->detach();
        view.reset();
        journal.reset();
        SetUp();
    }

    // One START of a bot with `record`, through the host's observer of runs:
    // the orders are listed after the seeding and judged at the first poll;
    // the run then ends and every row it made is written.
    void run_bot(const Json& record, const std::vector<Json>& orders) {
        // The run's calendar is the journal's: the earlier bids are dated by it.
        core::ManualClock run_clock(0.0, toolkit::wall_clock().now());
        auto bot = std::make_shared<Browser>(settings, run_clock, std::make_shared<const Json>(record));
        runs->run_started(*bot);
        bot->begin_polling(48213);
        bot->blacklist_initial_orders();
        std::thread loop([bot] { bot->check_orders(); });
        EXPECT_TRUE(run_clock.wait_for_pauses(1));
        for (const auto& order : orders) {
            market->add_order({{"order", order}});
        }
        run_clock.advance(run_clock.pauses().at(0));
        EXPECT_TRUE(run_clock.wait_for_pauses(2));
        bot->end_polling();
        run_clock.advance(run_clock.pauses().back());
        loop.join();
        runs->run_ended(*bot);
        if (journal) {
            journal->flush();
        }
    }

    // The decision of each row of the journal and its error, by order id.
    std::map<std::string, std::pair<toolkit::Decision, std::string>> decisions() {
        std::map<std::string, std::pair<toolkit::Decision, std::string>> out;
        for (const auto& row : journal->latest({.limit = 100})) {
            out[row.order.order_id] = {row.order.decision, row.order.error};
        }
        return out;
    }

    std::vector<std::string> bid_orders() {
        std::vector<std::string> ids;
        for (const auto& bid : market->bids()) {
            ids.push_back(bid["order"].get<std::string>());
        }
        return ids;
    }

    test::TemporaryFolder folder;
    CapturedConsole console;
    core::ManualClock clock;
    std::unique_ptr<toolkit::BidJournal> journal;
    std::unique_ptr<host::JournalView> view;
    std::shared_ptr<host::RunJournal> runs;
};

TEST_F(BidJournalRunTest, EveryJudgedOrderIsARowAndThePanelReadsAndExportsThemAsJudged) {
    start_market({{"orders", numbered_orders(1, 1)}});
    auto bot = std::make_shared<Browser>(settings, clock, std::make_shared<const Json>(bot_record()));
    bot->choose_message = [](std::size_t count) { return count - 1; };
    runs->run_started(*bot);
    bot->begin_polling(48213);
    bot->blacklist_initial_orders();
    std::thread loop([bot] { bot->check_orders(); });

    ASSERT_TRUE(clock.wait_for_pauses(1));
    market->add_order({{"order", market_order(10, {{"pages", 2},
                                                   {"spacing", "1"},
                                                   {"writer_price", 30},
                                                   {"topic", "Care plan, \"urgent\"\nsecond line"}})}});
    market->add_order({{"order", market_order(11, {{"subject", "History"}, {"client_id", 13}})}});
    market->add_order({{"order", market_order(15)}, {"applied", false}});
    clock.advance(clock.pauses().at(0));
    ASSERT_TRUE(clock.wait_for_pauses(2));
    // A bid whose reply is no JSON fails; the next poll's order is judged as ever.
    market->set_fault({.mode = sandbox::FaultMode::NotJson, .count = 1, .endpoint = sandbox::FaultEndpoint::Bid});
    market->add_order({{"order", market_order(16)}});
    clock.advance(clock.pauses().at(1));
    ASSERT_TRUE(clock.wait_for_pauses(3));
    bot->end_polling();
    clock.advance(clock.pauses().at(2));
    loop.join();
    runs->run_ended(*bot);
    journal->flush();

    auto rows = journal->latest({.limit = 10});
    ASSERT_EQ(rows.size(), 5u);
    std::map<std::string, toolkit::JudgedOrder> by_id;
    for (const auto& row : rows) {
        by_id[row.order.order_id] = row.order;
    }
    const auto& bid = by_id.at("10");
    EXPECT_EQ(bid.decision, toolkit::Decision::Bid);
    EXPECT_EQ(bid.title, "Care plan, \"urgent\"\nsecond line");
    EXPECT_EQ(bid.pages, 4);
    EXPECT_EQ(bid.price, 48.0);
    EXPECT_EQ(bid.message, "Second message");
    EXPECT_EQ(bid.account, bot_record()["email"].get<std::string>());
    ASSERT_TRUE(bid.reply);
    EXPECT_NE(bid.reply->find("applied"), std::string::npos);
    ASSERT_TRUE(bid.reaction_us);
    EXPECT_GT(*bid.reaction_us, 0);
    EXPECT_TRUE(bid.rejections.empty());

    const auto& rejected = by_id.at("11");
    EXPECT_EQ(rejected.decision, toolkit::Decision::Rejected);
    EXPECT_EQ(rejected.rejections,
              (std::vector<toolkit::Rejection>{
                  {"client", "!!! The client is blacklisted", "client 13; on your blacklist"},
                  {"subject", "!!! Subject is not among your selection", "History; your subject: nursing"}}));

    // The order listed at the start is not judged, but it has its row.
    const auto& listed = by_id.at("1");
    EXPECT_EQ(listed.decision, toolkit::Decision::Listed);
    EXPECT_EQ(listed.title, "Patient care");
    EXPECT_EQ(listed.pages, 3);
    EXPECT_TRUE(listed.rejections.empty());
    EXPECT_FALSE(listed.price);
    EXPECT_FALSE(rejected.price);
    EXPECT_FALSE(rejected.reaction_us);

    EXPECT_EQ(by_id.at("15").decision, toolkit::Decision::Refused);
    EXPECT_TRUE(by_id.at("15").price);
    const auto& failed = by_id.at("16");
    EXPECT_EQ(failed.decision, toolkit::Decision::Failed);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_TRUE(failed.message);

    const auto totals = journal->day_totals({});
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].judged, 4);
    EXPECT_EQ(totals[0].listed, 1);
    EXPECT_EQ(totals[0].bid, 1);
    EXPECT_EQ(totals[0].rejected, 1);
    EXPECT_EQ(totals[0].refused, 1);
    EXPECT_EQ(totals[0].failed, 1);
    const auto dashboard = view->get_dashboard();
    EXPECT_EQ(dashboard["today"]["judged"], 4);
    EXPECT_EQ(dashboard["last_bid"]["order_id"], "10");

    const auto exported = std::filesystem::path(view->export_journal(Json::object()).get<std::string>());
    const Json csv = python_csv_rows(exported);
    ASSERT_EQ(csv.size(), 6u);  // the header and five orders
    const auto& header = csv[0];
    const auto column = [&](const std::string& name) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name) {
                return i;
            }
        }
        throw std::runtime_error("no column " + name);
    };
    bool found_bid = false;
    for (std::size_t r = 1; r < csv.size(); ++r) {
        ASSERT_EQ(csv[r].size(), header.size()) << csv[r].dump();
        if (csv[r][column("order_id")] == "10") {
            found_bid = true;
            EXPECT_EQ(csv[r][column("title")], "Care plan, \"urgent\"\nsecond line");
            EXPECT_EQ(csv[r][column("decision")], "bid");
            EXPECT_EQ(csv[r][column("message")], "Second message");
        }
        if (csv[r][column("order_id")] == "11") {
            EXPECT_EQ(csv[r][column("decision")], "rejected");
        }
    }
    EXPECT_TRUE(found_bid);
    EXPECT_EQ(console.count("The journal was exported to " + exported.string()), 1u);
}

TEST_F(BidJournalRunTest, TheCapsCountEveryBidOfTheAccountThatTheJournalHoldsAcrossRunsAndStartsOfTheProgram) {
    using toolkit::Decision;
    start_market();
    const Json hourly = bot_record({{"max_bids_per_hour", 4}});
    run_bot(hourly, {market_order(10), market_order(11)});
    ASSERT_EQ(bid_orders(), (std::vector<std::string>{"10", "11"}));

    // The program starts again; the journal also holds bids of an earlier
    // start: the same account written in capitals five minutes ago, and two
    // and twenty-five hours ago; and one of another account just now.
    restart_program();
    const double now = toolkit::wall_clock().now();
    const auto earlier_bid = [&](const std::string& id, const std::string& account, double ago) {
        toolkit::JudgedOrder order;
        order.listed_at = now - ago;
        order.account = account;
        order.order_id = id;
        order.decision = Decision::Bid;
        journal->record(order);
    };
    earlier_bid("e1", "WRITER@Mail.Test", 300);
    earlier_bid("e2", "writer@mail.test", 2 * 3600);
    earlier_bid("e3", "writer@mail.test", 25 * 3600);
    earlier_bid("e4", "someone@else.test", 0);
    journal->flush();

    // Three bids of the last hour: one more fills the cap of four.
    run_bot(hourly, {market_order(20), market_order(21)});
    EXPECT_EQ(bid_orders(), (std::vector<std::string>{"10", "11", "20"}));
    auto rows = decisions();
    EXPECT_EQ(rows.at("20").first, Decision::Bid);
    EXPECT_EQ(rows.at("21"), std::pair(Decision::Held, std::string("held by the hourly bid limit")));
    EXPECT_EQ(
        console.count("Hourly bid limit reached (4); bidding resumes at " + engine::local_hh_mm(now - 300 + 3600)), 1u)
        << console.text();

    // Another START, with a daily cap: the bid of two hours ago counts too,
    // five in all, and the cap is said full before the first order is held.
    run_bot(bot_record({{"max_bids_per_day", 5}}), {market_order(30)});
    EXPECT_EQ(bid_orders().size(), 3u) << "no bid after the cap";
    rows = decisions();
    EXPECT_EQ(rows.at("30"), std::pair(Decision::Held, std::string("held by the daily bid limit")));
    const std::string reached =
        "Daily bid limit reached (5); bidding resumes at " + engine::local_hh_mm(now - 7200 + 86400);
    const auto lines = console.lines();
    const auto said = std::find(lines.begin(), lines.end(), reached);
    ASSERT_NE(said, lines.end()) << console.text();
    EXPECT_NE(std::find_if(said, lines.end(), [](const std::string& line) { return line.starts_with("Title: "); }),
              lines.end())
        << "said before the order's summary";
    EXPECT_EQ(console.count("The bid journal cannot be read"), 0u);
}

TEST_F(BidJournalRunTest, WithTheJournalUnusableTheCapsCountTheRunsOwnBidsAndTheConsoleSaysSo) {
    start_market();
    struct Case {
        const char* name;
        bool folder;  // a journal whose file cannot be opened, or none at all
        std::string line_start;
    };
    const std::vector<Case> cases = {
        {"no data folder", false,
         "The bid journal is not available (there is no data folder to keep it in); the bid limits count only the "
         "bids of this run, not those placed before this START."},
        {"a file that cannot be opened", true, "The bid journal cannot be read (journal.db could not be opened: "},
    };
    int next_order = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runs->detach();
        view.reset();
        journal.reset();
        if (c.folder) {
            // A folder where the file should be.
            const auto broken = folder.path() / c.name / "journal.db";
            std::filesystem::create_directories(broken);
            journal = std::make_unique<toolkit::BidJournal>(broken, toolkit::wall_clock());
        }
        view =
            std::make_unique<host::JournalView>(journal.get(), toolkit::wall_clock(), std::nullopt, host::PageCall{});
        runs = std::make_shared<host::RunJournal>(journal.get(), *view);
        const auto bids_before = market->bids().size();
        const int first = next_order;
        next_order += 2;
        run_bot(bot_record({{"max_bids_per_hour", 1}}), {market_order(first), market_order(first + 1)});

        std::size_t told = 0;
        for (const auto& line : console.lines()) {
            if (line.starts_with(c.line_start) &&
                line.ends_with("the bid limits count only the bids of this run, not those placed before this START.")) {
                ++told;
            }
        }
        EXPECT_EQ(told, 1u) << console.text();
        const auto bids = market->bids();
        ASSERT_EQ(bids.size(), bids_before + 1) << "the run's own bid fills its cap of one";
        EXPECT_EQ(bids.back()["order"], std::to_string(first));
    }
}

}  // namespace
}  // namespace tolvane::testing
