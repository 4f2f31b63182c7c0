// What the host keeps and tells of each bot run, from the run's one report
// of every order it judged: the bid journal's run row from START to the
// run's end with how it ended and its bids, every judged order recorded
// under the run's account and shown on the dashboard; and the notifications
// of a bid placed or refused and of the run stopping by itself, with the
// notification settings of the run's record. The bot's thread never waits
// for the journal or a notification channel.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/bot_lifecycle.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "toolkit/bid_journal.h"

namespace tolvane::host {

class RunJournal : public RunObserver, public std::enable_shared_from_this<RunJournal> {
public:
    // `journal` may be null (no folder to keep it in): then nothing is kept.
    // `notifications` may be null: then nothing is told. All must stay until detach().
    RunJournal(toolkit::BidJournal* journal, JournalView& view, Notifications* notifications = nullptr);

    // Opens the run's row, gives the notifications the record's settings
    // (writing why, and keeping the defaults, when they cannot be used),
    // hands a bot with bid caps the bids the journal holds for its account
    // within the caps' windows (writing why when it cannot) and sets the bot
    // to report every order it judges.
    void run_started(engine::Browser& bot) override;
    // Closes the run's row: "stopped", or "failed: <cause>" for a run that
    // ended on a failure, with the bids it placed; and tells of a failure.
    void run_ended(const engine::Browser& bot) override;

    // Closes every run still open with `ending`, for the program's end, and
    // tells of the program ending when one was open.
    void end_open_runs(const std::string& ending);
    // From here on nothing is recorded, whatever the bots still report; the
    // journal and the view may go.
    void detach();

private:
    void record(toolkit::JudgedOrder order);

    std::mutex m_mutex;
    toolkit::BidJournal* m_journal;
    JournalView* m_view;
    Notifications* m_notifications;
    // The open runs by bot, with their run numbers when the journal keeps them.
    std::map<const engine::Browser*, std::optional<std::int64_t>> m_runs;
};

// How a run ended, as its row keeps it.
std::string run_ending(const engine::RunStatus& status);

// The notification of a judged order: a bid placed or refused; none for any
// other decision.
std::optional<Event> order_event(const toolkit::JudgedOrder& order);

// The notification of the marketplace's outage that the run tells of.
Event outage_event(const engine::OutageNotice& notice);

// The notification of a run that ended with `status`: a stop whose cause is
// read from the failure's text; none for a run that did not fail (stopped
// from the panel, restarted, or left to the browser).
std::optional<BotStopped> stop_event(const engine::RunStatus& status);

}  // namespace tolvane::host
