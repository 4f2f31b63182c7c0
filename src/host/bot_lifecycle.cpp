#include "host/bot_lifecycle.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/console.h"

namespace tolvane::host {

namespace {

constexpr const char* kWaitLine = "Please wait for the bot to initiate";
// A bot that polls every half second would otherwise send the page a call
// for each poll; the page shows the last poll's age in whole seconds.
constexpr double kPollPushIntervalMs = 5000.0;
// The calendar and the bot's clock drift apart by far less than this.
constexpr double kCalendarJumpMs = 1000.0;

double wall_clock_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool polls_failing_too_long(const engine::RunStatus& status) {
    if (status.phase != engine::RunPhase::Bidding || status.failing_since < 0) {
        return false;
    }
    const double reference = status.last_good_poll >= 0 ? status.last_good_poll : status.failing_since;
    return status.now - reference > kFailingPollsReportSeconds;
}

}  // namespace

struct BotLifecycle::Shared {
    mutable std::mutex mutex;  // guards app and every start and stop decision
    std::shared_ptr<engine::Browser> app;

    // What the page has been sent. A leaf lock: the bots report their changes
    // from their own threads and from inside a stop, which holds `mutex`.
    std::mutex push_mutex;
    PageCall page;
    const engine::Browser* shown = nullptr;
    core::Json last_pushed;
    double last_push_ms = 0.0;
    std::optional<double> wall_offset_ms;

    // Sends the state of `bot` when it is the one shown and something the
    // page shows has changed, or always when `force`.
    void push(const engine::Browser& bot, bool force) {
        std::lock_guard lock(push_mutex);
        if (&bot != shown || !page) {
            return;
        }
        const double now_ms = wall_clock_ms();
        const engine::RunStatus status = bot.status();
        // Fixed, so that a time the page was sent never moves between two
        // calls; taken again once the calendar has jumped away from the
        // bot's clock (a machine that slept), and every time then moves.
        const double offset_ms = (status.unix_now - status.now) * 1000.0;
        if (!wall_offset_ms || std::abs(offset_ms - *wall_offset_ms) > kCalendarJumpMs) {
            wall_offset_ms = offset_ms;
        }
        core::Json args = bot_state_arguments(status, *wall_offset_ms);
        if (!force && args == last_pushed) {
            return;
        }
        // Only the last poll's time moved on: that is worth a call now and
        // then, but the first poll of all is news.
        const bool only_poll_moved = last_pushed.is_array() && !last_pushed[3].is_null() && [&] {
            core::Json before = last_pushed;
            before[3] = args[3];
            return before == args;
        }();
        if (!force && only_poll_moved && now_ms - last_push_ms < kPollPushIntervalMs) {
            return;
        }
        last_pushed = args;
        last_push_ms = now_ms;
        page("set_bot_state", std::move(args));
    }

    void show(const std::shared_ptr<engine::Browser>& bot) {
        {
            std::lock_guard lock(push_mutex);
            shown = bot.get();
        }
        push(*bot, false);
    }
};

core::Json bot_state_arguments(const engine::RunStatus& status, double wall_offset_ms) {
    const auto wall = [&](double clock_time) -> core::Json {
        if (clock_time < 0) {
            return nullptr;
        }
        return std::round(wall_offset_ms + clock_time * 1000.0);
    };
    std::string detail = status.detail;
    if (status.phase == engine::RunPhase::Bidding && status.failing_since >= 0) {
        detail = "The last poll failed: " + status.last_failure;
    }
    return core::Json::array({std::string(engine::phase_name(status.phase)), detail, wall(status.since),
                              wall(status.last_good_poll), status.orders_bid});
}

ThreadStarter detached_threads() {
    return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

BotLifecycle::BotLifecycle(BotFactory make_bot, ThreadStarter start_thread, PageCall page)
    : m_make_bot(std::move(make_bot)), m_start_thread(std::move(start_thread)), m_shared(std::make_shared<Shared>()) {
    m_shared->page = std::move(page);
    std::lock_guard lock(m_shared->mutex);
    install_locked(m_make_bot(nullptr));
}

BotLifecycle::~BotLifecycle() {
    std::lock_guard lock(m_shared->push_mutex);
    m_shared->page = {};
    m_shared->shown = nullptr;
}

void BotLifecycle::observe_runs(std::shared_ptr<RunObserver> observer) {
    std::lock_guard lock(m_shared->mutex);
    m_observer = std::move(observer);
}

std::shared_ptr<engine::Browser> BotLifecycle::app() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->app;
}

void BotLifecycle::install_locked(std::shared_ptr<engine::Browser> bot) {
    // The hook holds the shared part weakly: a bot thread that outlives the
    // program's host must find nothing to call.
    bot->on_status_change = [weak = std::weak_ptr<Shared>(m_shared), raw = bot.get()] {
        if (const auto shared = weak.lock()) {
            shared->push(*raw, false);
        }
    };
    m_shared->app = bot;
    m_shared->show(bot);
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
    if (!bot.software_started_running() && !bot.driver_started()) {
        start_locked(user_specifications);
        return;
    }
    if (bot.software_started_running() && !bot.driver_started()) {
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
    bot->initiate();
    install_locked(bot);
    // 2. Tell the user.
    core::print("The bot is being initiated.\nUse the STOP button to terminate bot cleanly...");
    // 3. Run it on a thread of its own. The thread holds its own share of the
    //    bot, so replacing `app` later never changes which bot it runs.
    if (m_observer) {
        m_observer->run_started(*bot);
    }
    try {
        m_start_thread([bot, observer = m_observer] {
            bot->run();
            if (observer) {
                observer->run_ended(*bot);
            }
        });
    } catch (...) {
        // No thread will ever run this bot: it must not stay initiating for good.
        bot->abandon_initiation();
        if (m_observer) {
            m_observer->run_ended(*bot);
        }
        throw;
    }
}

void BotLifecycle::close_bot() {
    std::lock_guard lock(m_shared->mutex);
    close_locked();
}

void BotLifecycle::close_locked() {
    try {
        auto& bot = *m_shared->app;
        if (bot.software_started_running() && !bot.driver_started() && bot.request_stop()) {
            // The launch cannot be cut short, but the bot stops itself the
            // moment it returns, before it logs in.
            core::print(kWaitLine);
        } else if (bot.software_started_running() && bot.driver_started()) {
            // Stop: the bot's thread is not joined; it ends on its own once it
            // sees the stop, and whatever it still does lands on the old bot.
            bot.terminate();
            install_locked(m_make_bot(nullptr));
        } else if (bot.status().phase == engine::RunPhase::Failed) {
            // Nothing runs; the stop only clears the failure the page shows.
            install_locked(m_make_bot(nullptr));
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

void BotLifecycle::get_bot_state() {
    const auto bot = app();
    m_shared->push(*bot, true);
}

// What a bot that polls or waits is doing when it is not simply bidding; none
// while it bids or is in any other phase.
std::optional<std::string> situation_line(const engine::RunStatus& status) {
    switch (status.phase) {
        case engine::RunPhase::WaitingForMarketplace:
            return "Bot is waiting for the marketplace, which has not answered " + status.detail +
                   "; it tries again by itself";
        case engine::RunPhase::OutsideHours:
            return "Bot is outside its active hours: " + status.detail;
        case engine::RunPhase::AtBidLimit:
            return "Bot is at the bid limit: " + status.detail;
        case engine::RunPhase::WatchOnly:
            return std::string("Bot is watching only: it judges every new order and sends no bid");
        case engine::RunPhase::BackingOff:
            return "Bot is backing off: the marketplace asked for fewer requests; " + status.detail;
        case engine::RunPhase::MarketplaceChanged:
            return "Bot is polling, but the marketplace's replies changed (" + status.detail +
                   "); nothing it cannot read is bid on";
        default:
            return std::nullopt;
    }
}

std::vector<std::string> status_report(bool software_started_running, bool driver_started, bool running,
                                       const engine::RunStatus& status) {
    // Every report begins with a line break, so an empty line parts it from
    // what the console showed before.
    if (driver_started) {
        // Never "Bot is running" for a bot that does not poll or may not bid.
        if (const auto situation = situation_line(status)) {
            return {"\n" + *situation, "Total bids placed >> " + std::to_string(status.orders_bid)};
        }
    }
    if (running && driver_started) {
        std::vector<std::string> lines;
        if (status.phase == engine::RunPhase::Recovering) {
            lines.push_back("\nBot lost its marketplace session and is logging in again");
        } else if (polls_failing_too_long(status)) {
            const double since = status.last_good_poll >= 0 ? status.last_good_poll : status.failing_since;
            const auto minutes = static_cast<long long>((status.now - since) / 60.0);
            lines.push_back("\nBot is not getting the order list: every poll of the last " + std::to_string(minutes) +
                            " minutes failed");
            lines.push_back("The last poll failed: " + status.last_failure);
        } else {
            lines.push_back("\nBot is running");
        }
        lines.push_back("Total bids placed >> " + std::to_string(status.orders_bid));
        return lines;
    }
    if (software_started_running && !driver_started) {
        return {"\nBot is in the process of innitiation"};
    }
    if (driver_started && !running) {
        return {"\nBot is in started but not palcing bids\nTry restarting it."};
    }
    return {"\nBot is not running"};
}

void BotLifecycle::report(const engine::Browser& bot) {
    // The flags are read before the status, each once, as the bot thread may
    // change them at any moment.
    const bool software_started_running = bot.software_started_running();
    const bool driver_started = bot.driver_started();
    const bool running = bot.running();
    for (const auto& line : status_report(software_started_running, driver_started, running, bot.status())) {
        core::print(line);
    }
}

}  // namespace tolvane::host
