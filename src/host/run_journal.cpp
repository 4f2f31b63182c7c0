#include "host/run_journal.h"

#include "engine/browser.h"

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

}  // namespace

std::string run_ending(const engine::RunStatus& status) {
    if (status.phase == engine::RunPhase::Failed) {
        return status.detail.empty() ? std::string("failed") : "failed: " + status.detail;
    }
    return "stopped";
}

RunJournal::RunJournal(toolkit::BidJournal* journal, JournalView& view) : m_journal(journal), m_view(&view) {}

void RunJournal::run_started(engine::Browser& bot) {
    const std::string account = account_of(bot);
    std::int64_t run = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_journal) {
            return;
        }
        run = m_journal->run_started(account);
        m_runs[&bot] = run;
    }
    // The hook holds the journal's side weakly: a bot thread that outlives
    // the program's host finds nothing to record into.
    bot.on_order_judged = [weak = weak_from_this(), account, run](toolkit::JudgedOrder order) {
        if (const auto self = weak.lock()) {
            order.account = account;
            order.run = run;
            self->record(std::move(order));
        }
    };
}

void RunJournal::record(toolkit::JudgedOrder order) {
    std::lock_guard lock(m_mutex);
    if (!m_journal) {
        return;
    }
    if (m_journal->record(order)) {
        m_view->recorded(order);
    }
}

void RunJournal::run_ended(const engine::Browser& bot) {
    std::lock_guard lock(m_mutex);
    const auto it = m_runs.find(&bot);
    if (it == m_runs.end() || !m_journal) {
        return;
    }
    m_journal->run_ended(it->second, run_ending(bot.status()), bot.orders_bid);
    m_runs.erase(it);
}

void RunJournal::end_open_runs(const std::string& ending) {
    std::lock_guard lock(m_mutex);
    if (m_journal) {
        for (const auto& [bot, run] : m_runs) {
            m_journal->run_ended(run, ending, bot->orders_bid);
        }
    }
    m_runs.clear();
}

void RunJournal::detach() {
    std::lock_guard lock(m_mutex);
    m_journal = nullptr;
    m_runs.clear();
}

}  // namespace tolvane::host
