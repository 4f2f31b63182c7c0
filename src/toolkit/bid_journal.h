// The bid journal: the bot's record of every order it judged and of every run,
// kept in "journal.db" (journal_store.h). The bot's thread hands rows over
// through a bounded queue and never waits for SQLite; a writer thread of the
// journal's own writes them in batches of one transaction each. A full queue
// or a failing disk costs journal rows, counted and told on the console, never
// a bid; a journal that cannot be opened at all leaves the bot bidding as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "toolkit/journal_store.h"

namespace tolvane::toolkit {

// A clock of UTC seconds since the UNIX epoch, the time the journal keeps.
core::Clock& wall_clock();

// How many rows may wait for the writer before further rows are dropped.
inline constexpr std::size_t default_journal_queue_rows = 10'000;

struct JournalOptions {
    JournalLimits limits{};
    std::size_t queue_rows = default_journal_queue_rows;
    int busy_timeout_ms = default_busy_timeout_ms;
};

// Rows handed to the journal and what became of them. Run rows count as rows.
struct JournalCounts {
    std::int64_t kept = 0;     // written to the database
    std::int64_t dropped = 0;  // refused because the queue was full or the journal stopped
    std::int64_t lost = 0;     // taken by the writer but not written: the database failed or is not open
};

class BidJournal {
public:
    // Starts the writer thread, which opens the journal at `path` (moving a
    // damaged one aside) and prunes it to the limits. `clock` gives UTC seconds
    // since the UNIX epoch: wall_clock() in the program, a manual clock in tests.
    BidJournal(std::filesystem::path path, core::Clock& clock, JournalOptions options = {});
    // Stops as stop() does.
    ~BidJournal();

    BidJournal(const BidJournal&) = delete;
    BidJournal& operator=(const BidJournal&) = delete;

    // Queues the order for the writer without waiting for it. False, the row
    // counted as dropped, when the queue is full or the journal has stopped.
    bool record(JudgedOrder order);
    // Queues the row of a run that begins now for `account`; returns the run's
    // number, for its orders (JudgedOrder::run) and for run_ended.
    std::int64_t run_started(std::string account);
    // Queues the end of the run, now, with how it ended and its bids. False
    // when the run is unknown or the row was dropped.
    bool run_ended(std::int64_t run, std::string ending, std::int64_t bids_placed);

    // Blocks until the journal is open (or failed to open) and every row
    // queued before the call is written or lost, and any drop is told.
    void flush();
    // Writes what is queued and ends the writer thread; rows given later are
    // dropped. A drop not told yet is told now. Calling it again does nothing.
    void stop();

    JournalCounts counts() const;
    const std::filesystem::path& path() const { return m_path; }

    // The queries of JournalStore on a connection of their own, so they run
    // while the writer writes. They wait until the journal is open; they throw
    // toolkit::Error with the cause when it could not be opened, StoreError
    // when a query fails.
    std::vector<JournalRow> latest(const JournalQuery& query);
    std::vector<DayTotals> day_totals(const DayRange& days);
    std::vector<ReasonCount> rejection_counts(const DayRange& days);
    std::vector<HourTotals> hour_totals(double first_hour, int hours);
    // On a connection of its own for each call, so that calls for parts of
    // a long range read side by side.
    std::vector<JudgedOrder> judged_since(double since, std::string_view account,
                                          std::optional<double> until = std::nullopt);
    // The times of the bids of `account` written in the last `seconds` of the
    // clock (JournalStore::bid_times); flush() first to have those just
    // recorded among them.
    std::vector<double> bids_within(std::string_view account, double seconds);
    // Throws std::filesystem::filesystem_error as well.
    void write_csv(const std::filesystem::path& path, const DayRange& days);
    // The file "journal-<today>.csv" (or "-2", "-3", ...) in `folder`, today
    // being the clock's local day. Throws std::filesystem::filesystem_error as well.
    std::filesystem::path export_csv(const std::filesystem::path& folder, const DayRange& days);

private:
    enum class State { Opening, Open, NotOpen };

    bool enqueue(JournalEntry entry);
    void run_writer();
    void write_batch(const std::vector<JournalEntry>& batch);
    void tell_drops(bool at_stop);
    JournalStore& reader();

    const std::filesystem::path m_path;
    core::Clock& m_clock;
    const JournalOptions m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;      // the writer waits for rows or the stop
    std::condition_variable m_progress;  // flush() and the queries wait for the writer
    std::vector<JournalEntry> m_queue;
    bool m_writer_idle = false;
    bool m_stopping = false;
    State m_state = State::Opening;
    std::string m_open_failure;    // why the journal could not be opened
    std::uint64_t m_accepted = 0;  // rows ever queued
    std::uint64_t m_finished = 0;  // of those, written or lost
    // Started runs not ended yet: their account and start, for the end's row.
    std::map<std::int64_t, RunStarted> m_open_runs;
    std::int64_t m_next_run = 1;

    std::atomic<std::int64_t> m_kept{0};
    std::atomic<std::int64_t> m_dropped{0};
    std::atomic<std::int64_t> m_lost{0};

    // The writer thread's own.
    std::optional<JournalStore> m_store;
    bool m_write_failing = false;
    std::int64_t m_drops_told = 0;

    std::mutex m_read_mutex;
    std::optional<JournalStore> m_reader;

    std::thread m_writer;
};

}  // namespace tolvane::toolkit
