#include "host/bot_lifecycle.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "core/console.h"

namespace tolvane::host {

namespace {

constexpr const char* kWaitLine = "Please wait for the bot to initiate";

}  // namespace

ThreadStarter detached_threads() {
    return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

BotLifecycle::BotLifecycle(BotFactory make_bot, ThreadStarter start_thread)
    : m_make_bot(std::move(make_bot)), m_start_thread(std::move(start_thread)), m_shared(std::make_shared<Shared>()) {
    m_shared->app = m_make_bot(nullptr);
}

std::shared_ptr<engine::Browser> BotLifecycle::app() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->app;
}

void BotLifecycle::open_bot(const core::Json& user_specifications) {
    // One lock over the whole decision: a second start that arrives from
    // another thread sees the first one's bot, already initiating.
    std::lock_guard lock(m_shared->mutex);
    open_locked(user_specifications, Pass::First);
}

void BotLifecycle::open_locked(const core::Json& user_specifications, Pass pass) {
    // Each test reads the flags afresh, as the bot thread may change them
    // between two tests.
    const auto& bot = *m_shared->app;
    if (!bot.software_started_running && !bot.driver_started) {
        start_locked(user_specifications);
        return;
    }
    if (bot.software_started_running && !bot.driver_started) {
        core::print(kWaitLine);
        return;
    }
    if (pass == Pass::AfterStop) {
        // The stop failed and wrote why; restarting again would only repeat it.
        return;
    }
    core::print("The bot will be restarted");
    close_locked();
    open_locked(user_specifications, Pass::AfterStop);
}

void BotLifecycle::start_locked(const core::Json& user_specifications) {
    // 1. Make the bot; a record it cannot be made from leaves here, with
    //    nothing written and the idle bot still in place.
    auto bot = m_make_bot(std::make_shared<const core::Json>(user_specifications));
    // The bot thread raises this flag itself as its first step, but only once
    // it runs; raised here, the bot reads as initiating from the moment it
    // takes `app`, so a start request in between is refused.
    bot->software_started_running = true;
    m_shared->app = bot;
    // 2. Tell the user.
    core::print("The bot is being initiated.\nUse the STOP button to terminate bot cleanly...");
    // 3. Run it on a thread of its own. The thread holds its own share of the
    //    bot, so replacing `app` later never changes which bot it runs.
    try {
        m_start_thread([bot] { bot->run(); });
    } catch (...) {
        // No thread will ever run this bot: it must not stay initiating for good.
        bot->software_started_running = false;
        throw;
    }
}

void BotLifecycle::close_bot() {
    std::lock_guard lock(m_shared->mutex);
    close_locked();
}

void BotLifecycle::close_locked() {
    try {
        const auto& bot = *m_shared->app;
        if (bot.software_started_running && bot.driver_started) {
            // Stop: the bot's thread is not joined; it ends on its own once it
            // sees the stop, and whatever it still does lands on the old bot.
            m_shared->app->terminate();
            m_shared->app = m_make_bot(nullptr);
        } else if (bot.software_started_running && !bot.driver_started) {
            core::print(kWaitLine);
        }
    } catch (const std::exception& error) {
        core::print(error.what());
    }
}

void BotLifecycle::check_bot_status() {
    m_start_thread([shared = m_shared] {
        try {
            std::shared_ptr<engine::Browser> bot;
            {
                std::lock_guard lock(shared->mutex);
                bot = shared->app;
            }
            report(*bot);
        } catch (...) {
            // Only a console sink out of memory could get here; a lost report
            // must not take the program down with its thread.
        }
    });
}

void BotLifecycle::get_preffered_status_indicators() const {
    report(*app());
}

void BotLifecycle::report(const engine::Browser& bot) {
    // Every report begins with a line break, so an empty line parts it from
    // what the console showed before.
    if (bot.running && bot.driver_started) {
        core::print("\nBot is running");
        core::print("Total bids placed >> " + std::to_string(bot.orders_bid.load()));
    } else if (bot.software_started_running && !bot.driver_started) {
        core::print("\nBot is in the process of innitiation");
    } else if (bot.driver_started && !bot.running) {
        core::print("\nBot is in started but not palcing bids\nTry restarting it.");
    } else {
        core::print("\nBot is not running");
    }
}

}  // namespace tolvane::host
