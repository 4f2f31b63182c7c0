/*
 * Moves journal rows from the bot's thread to the database through a queue that m_mutex guards.
 * The record and run methods end in enqueue, which either appends a row or counts it as dropped;
 * run_writer opens the store, then swaps out whole batches and writes them. Two counters, rows
 * accepted and rows finished, let flush wait for exactly the rows queued before it. Queries go
 * through a separate connection under m_read_mutex, and wait for the writer to have settled
 * whether the journal opened. After stop, what was already queued is still written before the
 * thread ends.
 */
#include "toolkit/bid_journal.h"

#include <chrono>
#include <utility>

#include "core/console.h"

namespace tolvane::toolkit {

namespace {

namespace fs = std::filesystem;

// After the first drop is told, a further line only for each this many more.
constexpr std::int64_t k_drops_per_line = 1000;

class WallClock final : public core::Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // Waiting is left to the real clock; only the time of day differs here.
    void sleep(double seconds) override { core::real_clock().sleep(seconds); }
};

}  // namespace

core::Clock& wall_clock() {
    static WallClock clock;
    return clock;
}

BidJournal::BidJournal(fs::path path, core::Clock& clock, JournalOptions options)
    : m_path(std::move(path)), m_clock(clock), m_options(options) {
    // Started in the body, when every member the thread uses is constructed. The clock is held by
    // reference and read from this thread as well as from callers' threads, so it must outlive the
    // journal.
    m_writer = std::thread([this] { run_writer(); });
}

BidJournal::~BidJournal() {
    // The thread has to be joined before the members it uses go away; destroying a joinable
    // std::thread would end the program.
    stop();
}

bool BidJournal::record(JudgedOrder order) {
    return enqueue(std::move(order));
}

std::int64_t BidJournal::run_started(std::string account) {
    const double now = m_clock.now();
    RunStarted started{0, std::move(account), now};
    {
        std::lock_guard lock(m_mutex);
        started.run = m_next_run++;
        // A copy stays behind because the original is moved into the queue; run_ended takes the
        // account and start time from it.
        m_open_runs[started.run] = started;
    }
    const std::int64_t run = started.run;
    // The result is ignored: even if this row is dropped, the run keeps its number and its end can
    // still be recorded.
    enqueue(std::move(started));
    return run;
}

bool BidJournal::run_ended(std::int64_t run, std::string ending, std::int64_t bids_placed) {
    const double now = m_clock.now();
    RunEnded ended;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_open_runs.find(run);
        // Also the answer to a second end of the same run, since the first one erased it. Nothing
        // is counted as dropped in this case.
        if (found == m_open_runs.end()) {
            return false;
        }
        ended = RunEnded{run,        std::move(found->second.account), found->second.started_at, now, std::move(ending),
                         bids_placed};
        m_open_runs.erase(found);
    }
    // Called after the lock is released, because enqueue takes m_mutex itself and the mutex is not
    // recursive.
    return enqueue(std::move(ended));
}

bool BidJournal::enqueue(JournalEntry entry) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // The limit applies to waiting rows alone; a batch the writer has already swapped out no
        // longer counts, so with the default of 10,000 more rows than that can be in memory.
        if (m_stopping || m_queue.size() >= m_options.queue_rows) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        m_queue.push_back(std::move(entry));
        ++m_accepted;
        // Only the first row after the writer went idle pays for its wake-up.
        wake = std::exchange(m_writer_idle, false);
    }
    // Notified outside the lock, so that the woken writer does not at once block on it.
    if (wake) {
        m_work.notify_one();
    }
    return true;
}

void BidJournal::flush() {
    std::unique_lock lock(m_mutex);
    // Rows accepted later do not extend the wait. With 12 accepted and 9 finished, this returns
    // once 12 are finished, however many have joined by then.
    const std::uint64_t target = m_accepted;
    // The state is tested too, since with nothing queued 0 >= 0 would hold before the journal is
    // open.
    m_progress.wait(lock, [&] { return m_state != State::Opening && m_finished >= target; });
}

void BidJournal::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        // Set under the lock, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_work.notify_one();
    // Must happen without m_mutex held, as the writer needs it to drain the queue.
    m_writer.join();
}

JournalCounts BidJournal::counts() const {
    // Three separate reads, so while the writer runs the numbers may come from slightly different
    // moments.
    return {m_kept.load(), m_dropped.load(), m_lost.load()};
}

void BidJournal::run_writer() {
    // Stays NotOpen unless the opening succeeds. The thread carries on either way, so that the
    // queue is still emptied and its rows counted as lost.
    State opened = State::NotOpen;
    std::string failure;
    try {
        m_store.emplace(
            JournalStore::open_for_writing(m_path, m_clock.now(), m_options.limits, m_options.busy_timeout_ms));
        opened = State::Open;
    } catch (const std::exception& error) {
        // StoreError or a file-system error while moving a damaged file aside.
        failure = error.what();
        core::print("The bid journal cannot be opened at " + m_path.string() + ": " + error.what() +
                    ". Bids are not affected; no orders are kept in the journal.");
    }
    {
        std::lock_guard lock(m_mutex);
        // State and cause change under one lock, so a reader that sees NotOpen also finds the
        // reason.
        m_state = opened;
        m_open_failure = std::move(failure);
    }
    m_progress.notify_all();

    // The queue and the batch trade places, so each keeps the room of the
    // largest burst it has held and a steady bot allocates no vector at all.
    std::vector<JournalEntry> batch;
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            if (m_queue.empty() && !m_stopping) {
                // Tells enqueue that a notification is needed. It is set under the same lock as
                // the emptiness test, so no row can slip in unnoticed between them.
                m_writer_idle = true;
                m_work.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
                m_writer_idle = false;
            }
            // Empty here means stopping, as the wait ends only for rows or the stop. Testing the
            // queue rather than the flag gets the remaining rows written first.
            if (m_queue.empty()) {
                break;
            }
            // The batch was cleared, so the queue comes out empty; the lock is held for the swap
            // and not for the disk write.
            std::swap(batch, m_queue);
        }
        write_batch(batch);
        // Told before the batch counts as finished, so that after a flush()
        // the console is up to date.
        tell_drops(false);
        {
            std::lock_guard lock(m_mutex);
            // Raised after write_batch has updated the counters, so counts() includes these rows
            // once flush returns. Lost rows are finished too, otherwise flush would wait forever.
            m_finished += batch.size();
        }
        batch.clear();
        m_progress.notify_all();
    }
    tell_drops(true);
}

void BidJournal::write_batch(const std::vector<JournalEntry>& batch) {
    const auto rows = static_cast<std::int64_t>(batch.size());
    // The journal did not open, which the console was told once already.
    if (!m_store) {
        m_lost.fetch_add(rows);
        return;
    }
    try {
        m_store->write(batch, m_clock.now());
        m_kept.fetch_add(rows);
        m_write_failing = false;
    } catch (const StoreError& error) {
        m_lost.fetch_add(rows);
        // Only the first failure in a row prints; a successful write resets the flag, so a later
        // failure is told again.
        if (!std::exchange(m_write_failing, true)) {
            core::print("The bid journal cannot write to " + m_path.string() + ": " + error.what() +
                        ". Bids are not affected; orders are not kept in the journal until it can write again.");
        }
    }
}

void BidJournal::tell_drops(bool at_stop) {
    const std::int64_t dropped = m_dropped.load();
    // If 3 drops were told, the next line is due at 1003; at 1002 the difference is 999 and it
    // waits. At the stop any remainder is told.
    const bool due = m_drops_told == 0 || dropped - m_drops_told >= k_drops_per_line || at_stop;
    if (dropped > m_drops_told && due) {
        m_drops_told = dropped;
        core::print("The bid journal is behind: " + std::to_string(dropped) +
                    " rows were not kept. Bids are not affected; the disk writes slower than orders arrive.");
    }
}

// The caller must hold m_read_mutex, which guards m_reader and the use of the connection. m_mutex
// is released before the database is opened, so the bot's thread can go on queueing.
JournalStore& BidJournal::reader() {
    {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] { return m_state != State::Opening; });
        if (m_state == State::NotOpen) {
            throw Error("journal.db could not be opened: " + m_open_failure);
        }
    }
    // Opened at the first query and kept for the later ones.
    if (!m_reader) {
        m_reader.emplace(JournalStore::open_for_reading(m_path));
    }
    return *m_reader;
}

std::vector<JournalRow> BidJournal::latest(const JournalQuery& query) {
    std::lock_guard lock(m_read_mutex);
    return reader().latest(query);
}

std::vector<DayTotals> BidJournal::day_totals(const DayRange& days) {
    std::lock_guard lock(m_read_mutex);
    return reader().day_totals(days);
}

std::vector<ReasonCount> BidJournal::rejection_counts(const DayRange& days) {
    std::lock_guard lock(m_read_mutex);
    return reader().rejection_counts(days);
}

std::vector<HourTotals> BidJournal::hour_totals(double first_hour, int hours) {
    std::lock_guard lock(m_read_mutex);
    return reader().hour_totals(first_hour, hours);
}

std::vector<JudgedOrder> BidJournal::judged_since(double since, std::string_view account, std::optional<double> until) {
    {
        // Waits for the journal to be open, and throws when it could not be.
        std::lock_guard lock(m_read_mutex);
        reader();
    }
    // The read lock is already released, so a long read here does not hold up the other queries.
    return JournalStore::open_for_reading(m_path).judged_since(since, account, until);
}

std::vector<double> BidJournal::bids_within(std::string_view account, double seconds) {
    std::lock_guard lock(m_read_mutex);
    // With the clock at 1000 and 60 seconds asked for, the store is queried from 940.
    return reader().bid_times(account, m_clock.now() - seconds);
}

void BidJournal::write_csv(const fs::path& path, const DayRange& days) {
    std::lock_guard lock(m_read_mutex);
    reader().write_csv(path, days);
}

fs::path BidJournal::export_csv(const fs::path& folder, const DayRange& days) {
    std::lock_guard lock(m_read_mutex);
    return reader().export_csv(folder, days, local_day(m_clock.now()));
}

}  // namespace tolvane::toolkit
