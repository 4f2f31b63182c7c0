// A bot polling the sandbox with the journal on: every order it judges is a
// row with its verdict and its bid, the run a row of its own, and what the
// panel reads and exports says the same.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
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
    market->add_order({{"order", market_order(10, {{"pages", 2}, {"spacing", "1"}, {"writer_price", 30},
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
    ASSERT_EQ(rows.size(), 4u);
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
              (std::vector<toolkit::Rejection>{{"client", "!!! The client is blacklisted"},
                                               {"subject", "!!! Subject is not among your selection"}}));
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
    EXPECT_EQ(totals[0].bid, 1);
    EXPECT_EQ(totals[0].rejected, 1);
    EXPECT_EQ(totals[0].refused, 1);
    EXPECT_EQ(totals[0].failed, 1);
    const auto dashboard = view->get_dashboard();
    EXPECT_EQ(dashboard["today"]["judged"], 4);
    EXPECT_EQ(dashboard["last_bid"]["order_id"], "10");

    const auto exported = std::filesystem::path(view->export_journal(Json::object()).get<std::string>());
    const Json csv = python_csv_rows(exported);
    ASSERT_EQ(csv.size(), 5u);  // the header and four orders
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

}  // namespace
}  // namespace tolvane::testing
