// The bid journal as the control panel shows it: the operations that read and
// export it, and the dashboard of today's counts, pushed to the page as
// set_dashboard at most once per push interval while orders are recorded. The
// counts are read from the journal itself, so they are exact whatever was
// recorded before the program started. A journal that has no folder or could
// not be opened leaves every operation answering "The bid journal is not
// available: <cause>", and the rest of the panel working.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "host/page_call.h"
#include "toolkit/bid_journal.h"

namespace tolvane::host {

// How long the dashboard waits after one push before the next.
inline constexpr double kDashboardPushInterval = 0.25;

// The hours the History tab's chart shows, the current one last.
inline constexpr int kJournalChartHours = 24;

// The most rows one page of the History tab may ask for.
inline constexpr std::int64_t kJournalPageLimit = 500;

class JournalView {
public:
    // `journal` may be null when there is no folder to keep it in; it must
    // outlive the view. `clock` gives UTC seconds since the UNIX epoch
    // (toolkit::wall_clock() in the program) and paces the pushes. Exports go
    // to `downloads`, made when missing.
    JournalView(toolkit::BidJournal* journal, core::Clock& clock, std::optional<std::filesystem::path> downloads,
                PageCall page);
    // Ends the push thread; a push under way finishes first.
    ~JournalView();

    JournalView(const JournalView&) = delete;
    JournalView& operator=(const JournalView&) = delete;

    // Tells the view that `order` was handed to BidJournal::record: the page
    // gets the new dashboard within the push interval. Never waits for the
    // journal, so the bot's thread may call it after each record.
    void recorded(const toolkit::JudgedOrder& order);

    // The operations. Each takes the page's argument as it came and throws
    // Error for one it cannot use, and for a journal that is not available.
    //
    // A page of the newest orders that match `query`, a record of optional
    // "limit" (1 to 500, 50 when absent), "offset" (0 or more), "decision"
    // ("all" or a decision's code), "text" (found anywhere, ASCII case
    // ignored) and a day range (see day_range). Replies {"rows": [row...],
    // "offset", "limit", "more": whether older matching orders follow}.
    core::Json get_journal(const core::Json& query);
    // The orders of each local day of the range: [{"day", "judged", "bid", ...}].
    core::Json get_journal_totals(const core::Json& range);
    // The orders each check refused in the range, most frequent first, and
    // how many orders were rejected in all: {"rejected", "reasons": [{"code", "count"}]}.
    core::Json get_rejection_counts(const core::Json& range);
    // The orders of each of the last 24 hours, aligned to the local hour, the
    // current hour last: [{"start", "judged", "bid", "rejected", ...}].
    core::Json get_journal_hours();
    // Writes the orders of the range as CSV into the Downloads folder, says
    // "The journal was exported to <path>" and replies the path. A failure is
    // said with its cause and thrown.
    core::Json export_journal(const core::Json& range);
    // The bids of the account of `query`, a record {"account": the e-mail as
    // the settings record gives it}, as the bid caps count them: those of the
    // last 3600 s and of the last 86400 s, {"hour", "day"}.
    core::Json get_bid_counts(const core::Json& query);
    // The criteria of `query`'s "record" (the settings record as START
    // sends it) tried on the orders the journal holds of the last "days" (1
    // to 30), of the record's account when it names one, with the program's
    // own filter (engine/criteria_trial.h): what would have been bid, the
    // rejections by reason, and the orders gained and lost against the
    // decisions made then.
    core::Json try_criteria(const core::Json& query);
    // What set_dashboard shows: {"today": today's totals as get_journal_totals
    // gives a day, "last_bid": the newest bid's row or null}.
    core::Json get_dashboard();

private:
    toolkit::BidJournal& available();
    core::Json dashboard();
    void run_pushes();

    toolkit::BidJournal* m_journal;
    core::Clock& m_clock;
    std::optional<std::filesystem::path> m_downloads;
    PageCall m_page;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;  // an order was recorded since the last push
    std::atomic<bool> m_running{true};
    std::thread m_pusher;
};

// The local days of a range record: "first" and "last" ("YYYY-MM-DD", either
// absent or empty for an open end), or "days", the last that many local days
// as of `now` (UTC seconds), today included. Null or an empty record is every
// day. Throws Error for anything else.
toolkit::DayRange day_range(const core::Json& range, double now);

}  // namespace tolvane::host
