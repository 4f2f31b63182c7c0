// The one bot of the program, `app`, and the page's three ways to drive it:
// start (or restart, or refuse), stop (or refuse) and a status report. Every
// decision is read from the three flags of the current bot; `app` is swapped
// under a lock, and a new bot counts as initiating from the moment it takes
// `app`, so two quick starts can never leave two bots running.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "engine/browser.h"

namespace tolvane::host {

// Makes a bot ready to run: from a settings record, or idle from none. Throws
// what the Browser constructor throws for a record it cannot use.
using BotFactory = std::function<std::shared_ptr<engine::Browser>(std::shared_ptr<const core::Json> record)>;

// Runs `body` on a thread of its own and returns at once.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// Starts detached threads, which do not hold the process open at its exit.
ThreadStarter detached_threads();

class BotLifecycle {
public:
    // Puts an idle bot from `make_bot(nullptr)` in `app`.
    explicit BotLifecycle(BotFactory make_bot, ThreadStarter start_thread = detached_threads());

    BotLifecycle(const BotLifecycle&) = delete;
    BotLifecycle& operator=(const BotLifecycle&) = delete;

    // Idle: Start; initiating: "Please wait for the bot to initiate", the
    // record unused; started or running: Restart. A record that the bot
    // cannot be made from throws before anything is written or started, and
    // `app` keeps what it held.
    void open_bot(const core::Json& user_specifications);

    // Started or running: Stop; initiating: the wait line; idle: nothing.
    // Catches every failure of its steps and writes its message as a line.
    void close_bot();

    // Writes one status report on a thread of its own and returns at once.
    void check_bot_status();

    // The status report of the bot in `app`, on the calling thread. Never throws.
    void get_preffered_status_indicators() const;

    // The current bot.
    std::shared_ptr<engine::Browser> app() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::shared_ptr<engine::Browser> app;
    };

    enum class Pass { First, AfterStop };

    void open_locked(const core::Json& user_specifications, Pass pass);
    void start_locked(const core::Json& user_specifications);
    void close_locked();
    static void report(const engine::Browser& bot);

    BotFactory m_make_bot;
    ThreadStarter m_start_thread;
    // Shared with the status threads, which may outlive a call.
    std::shared_ptr<Shared> m_shared;
};

}  // namespace tolvane::host
