/*
 * Tests a journal that queues orders and runs and lets a background writer put them into an SQLite
 * file. A second raw connection to the same file stalls the writer by holding the write lock, and
 * it also reads back what was committed. Rows pass from record() through the queue to the writer,
 * and flush() or stop() has to come before the database or the kept and lost counts are checked.
 * Each row ends up kept, dropped because it was not taken, or lost because its write failed. The
 * captured console shows that trouble is told sparingly.
 */
#include "toolkit/bid_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_console.h"
#include "support/journal_orders.h"
#include "support/raw_database.h"
#include "support/temporary_folder.h"

namespace tolvane::toolkit {
namespace {

namespace fs = std::filesystem;
using testing::journal_noon;
using testing::judged_order;
using testing::RawDatabase;

// These two prefixes tell the kinds of trouble apart: rows refused by a full queue, and rows whose
// write failed.
constexpr std::string_view k_behind = "The bid journal is behind: ";
constexpr std::string_view k_cannot_write = "The bid journal cannot write to ";

// A journal is a local of each test body, so it is destroyed before the fixture's folder, clock
// and console.
class BidJournalTest : public ::testing::Test {
protected:
    // Lines of the console that begin with `prefix`.
    std::vector<std::string> lines_starting(std::string_view prefix) {
        std::vector<std::string> found;
        for (const auto& line : m_console.lines()) {
            if (line.starts_with(prefix)) {
                found.push_back(line);
            }
        }
        return found;
    }

    // The number is the running total of drops since the journal was made, not the drops since the
    // last line.
    std::string behind_line(std::int64_t dropped) {
        return std::string(k_behind) + std::to_string(dropped) +
               " rows were not kept. Bids are not affected; the disk writes slower than orders arrive.";
    }

    // Counts over a connection of its own, so it sees committed rows only; call flush() or stop()
    // first or the number depends on timing.
    std::int64_t stored_orders() { return std::stoll(RawDatabase(m_path).column("SELECT count(*) FROM orders").at(0)); }

    // Records `count` orders on a thread of their own and gives how many were
    // taken. Fails the test if the recording does not come back, which is what
    // a record() that waited for a stalled writer would do.
    std::int64_t record_elsewhere(BidJournal& journal, int count) {
        auto recording = std::async(std::launch::async, [&] {
            std::int64_t taken = 0;
            for (int i = 0; i < count; ++i) {
                taken += journal.record(judged_order(std::to_string(i), journal_noon)) ? 1 : 0;
            }
            return taken;
        });
        if (recording.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "record() waited for the writer";
            // A future from std::async waits for its task in its destructor, so returning from
            // here would hang on the stuck thread. Ending the process turns the hang into a
            // visible failure.
            std::abort();
        }
        return recording.get();
    }

    testing::FiveHoursBehindUtc m_time_zone;
    testing::CapturedConsole m_console;
    test::TemporaryFolder m_folder;
    // Built from m_folder, so it must stay declared after it.
    fs::path m_path = m_folder / "journal.db";
    core::ManualClock m_clock{journal_noon};
};

// The clock starts at noon, 1797681600 seconds, and the run ends 90 seconds later; the table holds
// microseconds, hence 1797681600000000 and 1797681690000000.
TEST_F(BidJournalTest, OrdersAndTheirRunReachTheDatabase) {
    BidJournal journal(m_path, m_clock);
    const std::int64_t run = journal.run_started("writer@mail.test");
    for (int i = 0; i < 3; ++i) {
        JudgedOrder order = judged_order(std::to_string(i), journal_noon + i);
        order.run = run;
        EXPECT_TRUE(journal.record(order));
    }
    m_clock.advance(90);
    EXPECT_TRUE(journal.run_ended(run, "stopped", 1));
    EXPECT_FALSE(journal.run_ended(run, "stopped", 1)) << "a run ends once";
    journal.flush();

    EXPECT_EQ(journal.latest({}).size(), 3u);
    // Five rows are three orders, the start of the run and its end; the refused second end adds
    // none.
    EXPECT_EQ(journal.counts().kept, 5);
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT account || ' ' || started_at || ' ' || ended_at || ' ' || ending || ' ' || "
                         "bids_placed FROM runs"),
              std::vector<std::string>{"writer@mail.test 1797681600000000 1797681690000000 stopped 1"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM orders WHERE run_id = (SELECT id FROM runs)"),
              std::vector<std::string>{"3"});
    EXPECT_TRUE(m_console.lines().empty());
}

TEST_F(BidJournalTest, AStalledWriterCostsRowsNotWaitsAndTheDropsAreCountedAndToldOnce) {
    {
        // The busy timeout of 60 seconds outlasts the time the lock is held, so the writer waits
        // for it and no write fails. That leaves the full queue as the one reason for missing
        // rows.
        BidJournal journal(m_path, m_clock, {.queue_rows = 50, .busy_timeout_ms = 60'000});
        // Flushing before the lock is taken keeps the journal's own opening from meeting a locked
        // database.
        journal.flush();
        RawDatabase holder(m_path);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write;
        // readers are not what it blocks.
        holder.execute("BEGIN IMMEDIATE");

        const std::int64_t taken = record_elsewhere(journal, 500);
        const JournalCounts stalled = journal.counts();
        EXPECT_EQ(taken + stalled.dropped, 500);
        // The writer holds at most one batch of the queue's size; the queue the rest.
        EXPECT_GE(stalled.dropped, 500 - 2 * 50);
        // A batch the writer has already taken from the queue counts as kept only once it is
        // committed, which the lock prevents.
        EXPECT_EQ(stalled.kept, 0);

        holder.execute("COMMIT");
        journal.flush();
        EXPECT_EQ(journal.counts().kept, taken);
        EXPECT_EQ(stored_orders(), taken);
        // Stopping before the console is read shows that no second line follows when the first one
        // has already told every drop.
        journal.stop();
        EXPECT_EQ(lines_starting(k_behind), std::vector<std::string>{behind_line(stalled.dropped)});
    }
}

// With a queue of 10 and a batch of at most 10, each stall of 600 orders drops at least 580. The
// totals run to roughly 590, 1180, 1770 and 2360: the second is less than a thousand past the
// first and stays untold, while the third is more than a thousand past it.
TEST_F(BidJournalTest, FurtherDropsAreToldPerThousandAndTheRestAtTheStop) {
    BidJournal journal(m_path, m_clock, {.queue_rows = 10, .busy_timeout_ms = 60'000});
    journal.flush();
    for (int stall = 0; stall < 4; ++stall) {
        RawDatabase holder(m_path);
        holder.execute("BEGIN IMMEDIATE");
        record_elsewhere(journal, 600);
        holder.execute("COMMIT");
        // Each stall has to drain before the next begins, or the rows still queued would change
        // how many the next one drops.
        journal.flush();
    }
    journal.stop();
    // About 590 drops a stall: the first stall's are told when it ends, the
    // third stall brings another thousand, the fourth's are told at the stop.
    const auto told = lines_starting(k_behind);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told.back(), behind_line(journal.counts().dropped));
}

TEST_F(BidJournalTest, AFailingWriteIsToldOnceCountsItsRowsAsLostAndTheJournalGoesOnAfter) {
    // A timeout of 20 milliseconds makes the writer give up while the lock is still held, so its
    // batches fail instead of waiting.
    BidJournal journal(m_path, m_clock, {.busy_timeout_ms = 20});
    journal.flush();
    {
        RawDatabase holder(m_path);
        holder.execute("BEGIN IMMEDIATE");
        journal.record(judged_order("1", journal_noon));
        // Order 1 is flushed by itself, so at least two separate writes fail. The single console
        // line then covers repeated failures and not just one.
        journal.flush();
        journal.record(judged_order("2", journal_noon));
        journal.record(judged_order("3", journal_noon));
        journal.flush();
        holder.execute("COMMIT");
    }
    EXPECT_EQ(journal.counts().lost, 3);
    const auto failures = lines_starting(k_cannot_write);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], std::string(k_cannot_write) + m_path.string() +
                               ": database is locked. Bids are not affected; orders are not kept in the journal "
                               "until it can write again.");

    journal.record(judged_order("4", journal_noon));
    journal.flush();
    // Lost rows are not tried again: only order 4 reaches the table after the lock is released.
    EXPECT_EQ(journal.counts().kept, 1);
    EXPECT_EQ(stored_orders(), 1);

    RawDatabase holder(m_path);
    holder.execute("BEGIN IMMEDIATE");
    journal.record(judged_order("5", journal_noon));
    journal.flush();
    holder.execute("COMMIT");
    EXPECT_EQ(lines_starting(k_cannot_write).size(), 2u) << "a failure after a success is told again";
}

// All 100 rows are taken while the lock is held, and stop() has to wait for the lock and then
// write them.
TEST_F(BidJournalTest, StopWritesWhatIsStillQueued) {
    BidJournal journal(m_path, m_clock, {.busy_timeout_ms = 60'000});
    journal.flush();
    RawDatabase holder(m_path);
    holder.execute("BEGIN IMMEDIATE");
    for (int i = 0; i < 100; ++i) {
        journal.record(judged_order(std::to_string(i), journal_noon));
    }
    // The lock must be released from another thread, because this one is blocked inside stop()
    // until the rows are written.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.execute("COMMIT");
    });
    journal.stop();
    release.join();
    EXPECT_EQ(stored_orders(), 100);
    EXPECT_FALSE(journal.record(judged_order("late", journal_noon)));
    // The single drop is the late order, which also proves that none of the 100 earlier ones was
    // refused.
    EXPECT_EQ(journal.counts().dropped, 1);
    EXPECT_TRUE(lines_starting(k_behind).empty()) << "a row after the stop is not a journal behind";
}

TEST_F(BidJournalTest, ReadsRunWhileTheWriterWritesAndSeeOnlyCommittedRows) {
    BidJournal journal(m_path, m_clock);
    journal.record(judged_order("first", journal_noon));
    journal.flush();
    {
        RawDatabase other(m_path);
        // This transaction stays open across the read below, so its row exists in the file's
        // pending changes but must not show up in latest().
        other.execute("BEGIN IMMEDIATE");
        other.execute(
            "INSERT INTO orders(listed_at, day, account, order_id, title, subject, type, work_type, pages, cpp, "
            "deadline_hours, writer_price, client_id, decision) "
            "VALUES(1797681700000000, '2026-12-19', 'a', 'uncommitted', '', '', '', '', 1, 1, 1, 1, '', 'bid')");
        const auto rows = journal.latest({});
        ASSERT_EQ(rows.size(), 1u) << "a reader is not held up by a writer's open transaction";
        EXPECT_EQ(rows[0].order.order_id, "first");
        other.execute("ROLLBACK");
    }

    std::atomic<bool> writing{true};
    std::thread producer([&] {
        for (int i = 0; i < 20'000; ++i) {
            // A full queue refuses the order, so the producer offers it again until it is taken;
            // the final totals can then be exact.
            while (!journal.record(judged_order(std::to_string(i), journal_noon + i * 0.001))) {
                std::this_thread::yield();
            }
        }
        writing = false;
    });
    int reads = 0;
    std::int64_t judged = 0;
    // Reads at least once even if the producer finishes before the loop is first entered.
    while (writing || reads == 0) {
        const auto totals = journal.day_totals({});
        // The 20,000 orders are a millisecond apart and span 20 seconds from noon, so they all
        // fall on one day and give one row of totals.
        ASSERT_EQ(totals.size(), 1u);
        EXPECT_GE(totals[0].judged, judged) << "a reader sees whole batches only, and never fewer";
        judged = totals[0].judged;
        // The list is read after the total and rows are only added, so it holds at least as many
        // as the total promised, up to its limit of 5.
        EXPECT_GE(static_cast<std::int64_t>(journal.latest({.limit = 5}).size()), std::min<std::int64_t>(5, judged));
        ++reads;
    }
    producer.join();
    journal.flush();
    // The order named "first" is counted along with the producer's 20,000.
    EXPECT_EQ(journal.day_totals({}).at(0).judged, 20'001);
    EXPECT_EQ(journal.counts().kept, 20'001);
}

TEST_F(BidJournalTest, ADamagedJournalIsReplacedAndRecordingGoesOn) {
    {
        std::ofstream garbage(m_path, std::ios::binary);
        // 4096 bytes of text lack the header that SQLite expects at the start of a database.
        garbage << std::string(4096, 'x');
    }
    BidJournal journal(m_path, m_clock);
    EXPECT_TRUE(journal.record(judged_order("1", journal_noon)));
    journal.flush();
    EXPECT_EQ(journal.latest({}).size(), 1u);
    // The stamp in the name is noon in UTC, although the fixture's local time is five hours
    // behind.
    EXPECT_TRUE(fs::exists(m_folder / "journal.damaged-20261219T120000.db"));
    EXPECT_EQ(m_console.lines().size(), 1u);
}

TEST_F(BidJournalTest, AJournalThatCannotBeOpenedLosesItsRowsQuietlyAndRefusesQueries) {
    const fs::path nowhere = m_folder / "missing" / "journal.db";
    BidJournal journal(nowhere, m_clock);
    // record() answers only that the queue took the row, so it is true even though the row is
    // later counted as lost.
    EXPECT_TRUE(journal.record(judged_order("1", journal_noon)));
    journal.record(judged_order("2", journal_noon));
    journal.flush();
    EXPECT_EQ(journal.counts().lost, 2);
    EXPECT_THROW(journal.export_csv(m_folder.path(), {}), Error);
    const auto lines = m_console.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string told = "The bid journal cannot be opened at " + nowhere.string() + ": ";
    EXPECT_EQ(lines[0].rfind(told, 0), 0u) << lines[0];
    // A query says the same cause as the console line.
    try {
        journal.latest({});
        ADD_FAILURE() << "a query of a journal that could not be opened answered";
    } catch (const Error& error) {
        // Cuts out the cause between the fixed opening and the fixed ending of the line, so the
        // test does not depend on the wording of SQLite or the system.
        const std::string cause = lines[0].substr(told.size(), lines[0].find(". Bids are not affected") - told.size());
        EXPECT_FALSE(cause.empty());
        EXPECT_EQ(std::string(error.what()), "journal.db could not be opened: " + cause);
    }
    EXPECT_TRUE(lines[0].ends_with(". Bids are not affected; no orders are kept in the journal.")) << lines[0];
}

TEST_F(BidJournalTest, AnExportIsNamedAfterTheClocksLocalDay) {
    // 04:30 UTC on the 19th is the 18th five hours behind UTC.
    core::ManualClock early{1797654600.0};
    BidJournal journal(m_path, early);
    journal.record(judged_order("1", early.now()));
    journal.flush();
    EXPECT_EQ(journal.export_csv(m_folder.path(), {}), m_folder / "journal-2026-12-18.csv");
}

}  // namespace
}  // namespace tolvane::toolkit
