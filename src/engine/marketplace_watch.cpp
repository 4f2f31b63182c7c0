/*
 * Notices when order list replies or orders keep arriving in an unexpected form, and raises an
 * alert once enough have come in a row. Faulty replies and unreadable orders are kept in two
 * separate lists, each emptied by one good example; judge runs after each new fault and sets the
 * flag and its detail text. poll_handled lowers the flag, and take_change reports what differs
 * from the last report.
 */
#include "engine/marketplace_watch.h"

#include <map>

namespace tolvane::engine {

namespace {

// The most frequent of `words` with how often it came, the first of equals.
std::pair<std::string, std::size_t> most_frequent(const std::vector<std::string>& words) {
    std::map<std::string, std::size_t> counts;
    std::pair<std::string, std::size_t> best;
    for (const auto& word : words) {
        const std::size_t count = ++counts[word];
        // Strictly greater, so the first word to reach the highest count wins: b, a, a, b gives a
        // with 2.
        if (count > best.second) {
            best = {word, count};
        }
    }
    return best;
}

}  // namespace

void MarketplaceWatch::reply_changed(const std::string& missing) {
    if (m_odd_replies.size() == kRemembered) {
        m_odd_replies.erase(m_odd_replies.begin());
    }
    m_odd_replies.push_back(missing);
    judge();
}

void MarketplaceWatch::reply_whole() {
    m_odd_replies.clear();
}

bool MarketplaceWatch::order_unreadable(const std::string& key, const std::vector<std::string>& faults) {
    // An order counts once, however many polls list it, until poll_handled forgets the keys.
    if (!m_counted.insert(key).second) {
        return false;
    }
    if (m_odd_orders.size() == kRemembered) {
        m_odd_orders.erase(m_odd_orders.begin());
    }
    m_odd_orders.push_back(faults);
    judge();
    return true;
}

void MarketplaceWatch::order_read() {
    m_odd_orders.clear();
}

void MarketplaceWatch::poll_handled(bool unreadable_listed) {
    if (!unreadable_listed) {
        // The orders once unreadable are gone or read now: if they come back
        // broken, they count again.
        m_counted.clear();
        // A flag raised over replies stays up until reply_whole has emptied their list.
        // m_odd_orders is not cleared here, so earlier faults still count towards the next alert.
        if (m_odd_replies.empty()) {
            m_raised = false;
            m_detail.clear();
        }
    }
}

void MarketplaceWatch::judge() {
    // Faulty replies take precedence: while enough of them are held, the detail does not mention
    // orders.
    if (m_odd_replies.size() >= kInARow) {
        const auto [missing, count] = most_frequent(m_odd_replies);
        m_detail = std::to_string(count) + " of the last " + std::to_string(m_odd_replies.size()) +
                   " order list replies had no '" + missing + "'";
        m_raised = true;
    } else if (m_odd_orders.size() >= kInARow) {
        std::vector<std::string> all;
        for (const auto& faults : m_odd_orders) {
            // An order with one fault twice counts once for it.
            for (std::size_t i = 0; i < faults.size(); ++i) {
                bool repeated = false;
                for (std::size_t j = 0; j < i; ++j) {
                    repeated = repeated || faults[j] == faults[i];
                }
                if (!repeated) {
                    all.push_back(faults[i]);
                }
            }
        }
        const auto [words, count] = most_frequent(all);
        m_detail =
            std::to_string(count) + " of the last " + std::to_string(m_odd_orders.size()) + " orders had " + words;
        m_raised = true;
    }
}

// Compares with the state at the last call, so each change is reported once, and an alert raised
// and cleared between two calls is not reported.
std::optional<WatchChange> MarketplaceWatch::take_change() {
    std::optional<WatchChange> change;
    if (m_raised && !m_told_raised) {
        change = WatchChange::Raised;
    } else if (!m_raised && m_told_raised) {
        change = WatchChange::Cleared;
    } else if (m_raised && m_detail != m_told_detail) {
        change = WatchChange::Updated;
    }
    m_told_raised = m_raised;
    m_told_detail = m_detail;
    return change;
}

}  // namespace tolvane::engine
