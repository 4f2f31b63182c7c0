#include "host/run_journal.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/console.h"
#include "core/text.h"
#include "engine/browser.h"
#include "toolkit/global_engine_controller.h"

namespace tolvane::host {

namespace {

// The account of a run: its record's e-mail address, as given.
std::string account_of(const engine::Browser& bot) {
    if (bot.data_input && bot.data_input->is_object()) {
        const auto it = bot.data_input->find("email");
        if (it != bot.data_input->end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

// The run's notification settings; a record whose settings cannot be used
// gets the defaults, and the console says why.
NotifierSettings settings_of(const engine::Browser& bot) {
    if (!bot.data_input || !bot.data_input->is_object() || !bot.data_input->contains("notifications")) {
        return {};
    }
    try {
        return notifier_settings(bot.data_input->at("notifications"));
    } catch (const std::exception& problem) {
        core::print(std::string("The notification settings are not used: ") + problem.what() +
                    ". The bot notifies as it does by default.");
        return {};
    }
}

// Longer replies are cut to this for a notification.
constexpr std::size_t k_reason_length = 200;

// What the marketplace said to a refused bid: its reply's "error" or
// "message" text when it is a JSON record with one, else the reply itself.
std::string refusal_reason(const std::optional<std::string>& reply) {
    if (!reply) {
        return {};
    }
    const auto json = core::Json::parse(*reply, nullptr, false);
    if (json.is_object()) {
        for (const char* key : {"error", "message"}) {
            if (const auto it = json.find(key); it != json.end() && it->is_string()) {
                return it->get<std::string>();
            }
        }
    }
    std::string text(core::trimmed(*reply));
    if (text.size() > k_reason_length) {
        text = text.substr(0, k_reason_length) + "...";
    }
    return text;
}

// Hands `bot` the bids the journal holds for `account` within its caps'
// windows, from earlier runs and starts of the program; says so when it
// cannot, and the caps then count the run's own bids alone.
void count_earlier_bids(engine::Browser& bot, const std::string& account, toolkit::BidJournal* journal) {
    const auto window = bot.protection().caps.longest_window();
    if (!window) {
        return;
    }
    const std::string consequence =
        "; the bid limits count only the bids of this run, not those placed before this START.";
    if (!journal) {
        core::print("The bid journal is not available (there is no data folder to keep it in)" + consequence);
        return;
    }
    try {
        // The bids of a run stopped just now may still wait for the writer.
        journal->flush();
        bot.count_earlier_bids(journal->bids_within(account, *window));
    } catch (const std::exception& error) {
        // toolkit::Error when it could not be opened, StoreError when the query fails.
        core::print(std::string("The bid journal cannot be read (") + error.what() + ")" + consequence);
        return;
    }
    const auto counts = journal->counts();
    if (const std::int64_t missed = counts.dropped + counts.lost; missed > 0) {
        core::print("The bid journal could not keep " + std::to_string(missed) +
                    " rows since the program started; the bid limits may not count every bid placed before this "
                    "START.");
    }
}

}  // namespace

std::string run_ending(const engine::RunStatus& status) {
    if (status.phase == engine::RunPhase::Failed) {
        return status.detail.empty() ? std::string("failed") : "failed: " + status.detail;
    }
    return "stopped";
}

std::optional<Event> order_event(const toolkit::JudgedOrder& order) {
    const core::Json price = order.price ? core::Json(*order.price) : core::Json(nullptr);
    switch (order.decision) {
        case toolkit::Decision::Bid:
            return Event{BidPlaced{order.order_id, order.title, order.pages, price}};
        case toolkit::Decision::Refused:
            return Event{BidRefused{order.order_id, order.title, order.pages, price, refusal_reason(order.reply)}};
        default:
            return std::nullopt;
    }
}

Event outage_event(const engine::OutageNotice& notice) {
    if (notice.ended) {
        return Event{OutageEnded{notice.cause, notice.seconds}};
    }
    const auto since =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(notice.since_unix)));
    return Event{OutageBegan{notice.cause, since}};
}

std::optional<BotStopped> stop_event(const engine::RunStatus& status) {
    if (status.phase != engine::RunPhase::Failed) {
        return std::nullopt;
    }
    // The run's own words for its failures (engine/session_run.cpp): the two
    // fixed ones say all there is, the others carry their cause along.
    const std::string& detail = status.detail;
    if (detail == "Unable to login") {
        return BotStopped{StopCause::LoginFailed, {}};
    }
    if (detail == toolkit::k_credentials_refused) {
        return BotStopped{StopCause::LoginFailed, detail};
    }
    if (detail == "Bot not in your specified location") {
        return BotStopped{StopCause::LocationCheckFailed, {}};
    }
    for (std::string_view lost :
         {"Unable to login again: ", "Logging in again failed: ", "The session with the marketplace was lost "}) {
        if (detail.starts_with(lost)) {
            return BotStopped{StopCause::SessionLost, detail};
        }
    }
    return BotStopped{StopCause::Failure, detail};
}

RunJournal::RunJournal(toolkit::BidJournal* journal, JournalView& view, Notifications* notifications)
    : m_journal(journal), m_view(&view), m_notifications(notifications) {}

void RunJournal::run_started(engine::Browser& bot) {
    const std::string account = account_of(bot);
    std::optional<std::int64_t> run;
    {
        std::lock_guard lock(m_mutex);
        if (m_notifications) {
            m_notifications->configure(settings_of(bot));
        }
        if (m_journal) {
            run = m_journal->run_started(account);
        }
        m_runs[&bot] = run;
        count_earlier_bids(bot, account, m_journal);
    }
    // The hooks hold this side weakly: a bot thread that outlives the
    // program's host finds nothing to record into or to tell.
    bot.on_order_judged = [weak = weak_from_this(), account, run](toolkit::JudgedOrder order) {
        if (const auto self = weak.lock()) {
            order.account = account;
            order.run = run;
            self->record(std::move(order));
        }
    };
    bot.on_outage = [weak = weak_from_this()](const engine::OutageNotice& notice) {
        if (const auto self = weak.lock()) {
            std::lock_guard lock(self->m_mutex);
            if (self->m_notifications) {
                self->m_notifications->report(outage_event(notice));
            }
        }
    };
    bot.on_replies_changed = [weak = weak_from_this()](const std::string& detail) {
        if (const auto self = weak.lock()) {
            std::lock_guard lock(self->m_mutex);
            if (self->m_notifications) {
                self->m_notifications->report(Event{RepliesChanged{detail}});
            }
        }
    };
}

void RunJournal::record(toolkit::JudgedOrder order) {
    std::lock_guard lock(m_mutex);
    if (m_notifications) {
        if (auto event = order_event(order)) {
            m_notifications->report(std::move(*event));
        }
    }
    if (m_journal && m_journal->record(order)) {
        m_view->recorded(order);
    }
}

void RunJournal::run_ended(const engine::Browser& bot) {
    const auto status = bot.status();
    std::lock_guard lock(m_mutex);
    if (m_notifications) {
        if (auto stopped = stop_event(status)) {
            m_notifications->report({std::move(*stopped)});
        }
    }
    const auto it = m_runs.find(&bot);
    if (it == m_runs.end()) {
        return;
    }
    if (m_journal && it->second) {
        m_journal->run_ended(*it->second, run_ending(status), bot.orders_bid);
    }
    m_runs.erase(it);
}

void RunJournal::end_open_runs(const std::string& ending) {
    std::lock_guard lock(m_mutex);
    if (m_notifications && !m_runs.empty()) {
        m_notifications->report({ProgramEnding{}});
    }
    if (m_journal) {
        for (const auto& [bot, run] : m_runs) {
            if (run) {
                m_journal->run_ended(*run, ending, bot->orders_bid);
            }
        }
    }
    m_runs.clear();
}

void RunJournal::detach() {
    std::lock_guard lock(m_mutex);
    m_journal = nullptr;
    m_notifications = nullptr;
    m_runs.clear();
}

}  // namespace tolvane::host
