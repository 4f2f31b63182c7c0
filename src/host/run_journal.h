// The bid journal's side of each bot run: a run row from START to the run's
// end with how it ended and its bids, and every order the bot judged recorded
// under the run's account and shown on the dashboard. The bot's thread never
// waits for the journal.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "host/bot_lifecycle.h"
#include "host/journal_view.h"
#include "toolkit/bid_journal.h"

namespace tolvane::host {

class RunJournal : public RunObserver, public std::enable_shared_from_this<RunJournal> {
public:
    // `journal` may be null (no folder to keep it in): then nothing is kept.
    // Both must stay until detach().
    RunJournal(toolkit::BidJournal* journal, JournalView& view);

    // Opens the run's row and sets the bot to record every order it judges.
    void run_started(engine::Browser& bot) override;
    // Closes the run's row: "stopped", or "failed: <cause>" for a run that
    // ended on a failure, with the bids it placed.
    void run_ended(const engine::Browser& bot) override;

    // Closes every run still open with `ending`, for the program's end.
    void end_open_runs(const std::string& ending);
    // From here on nothing is recorded, whatever the bots still report; the
    // journal and the view may go.
    void detach();

private:
    void record(toolkit::JudgedOrder order);

    std::mutex m_mutex;
    toolkit::BidJournal* m_journal;
    JournalView* m_view;
    // The open runs by bot, with their run numbers.
    std::map<const engine::Browser*, std::int64_t> m_runs;
};

// How a run ended, as its row keeps it.
std::string run_ending(const engine::RunStatus& status);

}  // namespace tolvane::host
