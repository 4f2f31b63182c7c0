// The one bot of the program, `app`, and the page's ways to drive it: start
// (or restart, or refuse), stop (or refuse), a status report, and the bot's
// state as the page shows it. Every start and stop decision is read from the
// three flags of the current bot; `app` is swapped under a lock, and a new
// bot counts as initiating from the moment it takes `app`, so two quick
// starts can never leave two bots running. Every change of the current bot's
// state reaches the page as a call of set_bot_state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/browser.h"
#include "host/page_call.h"

namespace tolvane::host {

// Makes a bot ready to run: from a settings record, or idle from none. Throws
// what the Browser constructor throws for a record it cannot use.
using BotFactory = std::function<std::shared_ptr<engine::Browser>(std::shared_ptr<const core::Json> record)>;

// Runs `body` on a thread of its own and returns at once.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// Starts detached threads, which do not hold the process open at its exit.
ThreadStarter detached_threads();

// Polls that have all failed for longer than this make the status report say
// so instead of "Bot is running".
inline constexpr double kFailingPollsReportSeconds = 120.0;

// What else the host keeps of each bot run: told when START makes a bot,
// before its thread starts (the place to set the bot's own hooks), and on the
// bot's thread once its run has returned.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void run_started(engine::Browser& bot) = 0;
    virtual void run_ended(const engine::Browser& bot) = 0;
};

class BotLifecycle {
public:
    // Puts an idle bot from `make_bot(nullptr)` in `app`. `page` receives the
    // set_bot_state calls; without one, the state is only kept.
    explicit BotLifecycle(BotFactory make_bot, ThreadStarter start_thread = detached_threads(), PageCall page = {});
    // From here on no state reaches the page, whatever the bots still do.
    ~BotLifecycle();

    BotLifecycle(const BotLifecycle&) = delete;
    BotLifecycle& operator=(const BotLifecycle&) = delete;

    // Idle: Start; initiating: "Please wait for the bot to initiate", the
    // record unused; started or running: Restart. A record that the bot
    // cannot be made from throws before anything is written or started, and
    // `app` keeps what it held.
    void open_bot(const core::Json& user_specifications);

    // Started or running: Stop. Initiating: the wait line, and the stop is
    // carried out by the bot as soon as its browser has started. Idle:
    // nothing, but a failure the page still shows is cleared. Catches every
    // failure of its steps and writes its message as a line.
    void close_bot();

    // Writes one status report on a thread of its own and returns at once.
    void check_bot_status();

    // The status report of the bot in `app`, on the calling thread. Never throws.
    // Kept on purpose: check_bot_status makes the same report on its own thread.
    void get_preffered_status_indicators() const;

    // Sends the page the current state, changed or not (a page that has just
    // loaded asks for it).
    void get_bot_state();

    // The current bot.
    std::shared_ptr<engine::Browser> app() const;

    // Tells `observer` of every run started from now on. Set before the first START.
    void observe_runs(std::shared_ptr<RunObserver> observer);

private:
    struct Shared;
    enum class Pass { First, AfterStop };

    void open_locked(const core::Json& user_specifications, Pass pass);
    void start_locked(const core::Json& user_specifications);
    void close_locked();
    // Puts `bot` in `app` and shows its state.
    void install_locked(std::shared_ptr<engine::Browser> bot);
    static void report(const engine::Browser& bot);

    BotFactory m_make_bot;
    ThreadStarter m_start_thread;
    std::shared_ptr<RunObserver> m_observer;
    // Shared with the status threads and the bots' state hooks, which may
    // outlive a call.
    std::shared_ptr<Shared> m_shared;
};

// The lines of the status report for a bot with these flags and status, each
// written as a console line; the first begins with a line break. A running
// bot whose polls have all failed for over two minutes, or that is logging
// in again, is not reported as running; nor is one that waits for the
// marketplace, is outside its active hours, at a bid cap, watching only,
// backing off or finds the marketplace's replies changed, which is reported as such.
std::vector<std::string> status_report(bool software_started_running, bool driver_started, bool running,
                                       const engine::RunStatus& status);

// The arguments of set_bot_state for `status`: the state's name, its detail
// (for a bot whose polls fail, why the last one failed), when the state began
// and when a poll last brought the order list (milliseconds since the epoch,
// null for never), and the bids placed. A time t of the run's clock is
// `wall_offset_ms` + 1000 t on the wall.
core::Json bot_state_arguments(const engine::RunStatus& status, double wall_offset_ms);

}  // namespace tolvane::host
