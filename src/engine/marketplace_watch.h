// The marketplace watch: tells a marketplace whose replies no longer have the
// shape the bot reads (an order list reply without its orders or count, orders
// without a field the bot needs or with a value of another kind) from one odd
// order. Three odd replies in a row, or three odd new orders in a row, raise
// it; it clears once a poll brings a whole reply whose orders can all be read.
// It only counts and words; the session run shows it and tells the writer.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvane::engine {

// What changed in the watch since it was last asked.
enum class WatchChange {
    Raised,   // the replies changed: tell the writer
    Updated,  // still changed, with other words for it
    Cleared,  // whole replies came back
};

class MarketplaceWatch {
public:
    // Odd replies or odd new orders in a row that raise the watch; fewer are
    // taken for the marketplace's own slips.
    static constexpr std::size_t kInARow = 3;
    // How many of the last odd replies or orders the words count over.
    static constexpr std::size_t kRemembered = 20;

    // A list reply without its shape: `missing` is the key it lacked.
    void reply_changed(const std::string& missing);
    // A list reply with its shape; its orders are told next.
    void reply_whole();
    // A listed order that cannot be read, named by `key` (its id, or its text
    // when it has none), with the faults in words ("no writer_price"). An
    // order is counted once however many polls list it; true that first time.
    bool order_unreadable(const std::string& key, const std::vector<std::string>& faults);
    // A new listed order read whole.
    void order_read();
    // The end of a poll whose reply was whole; `unreadable_listed` says
    // whether any order it listed, new or not, could not be read.
    void poll_handled(bool unreadable_listed);

    // The change since the last call, if any.
    std::optional<WatchChange> take_change();

    bool raised() const { return m_raised; }
    // Whether an odd reply came last and the watch is not raised yet: the
    // next poll, soon, tells one slip from a change.
    bool suspects() const { return !m_raised && !m_odd_replies.empty(); }
    // While raised, what was missing: "3 of the last 3 orders had no
    // writer_price", "3 of the last 3 order list replies had no 'orders'".
    const std::string& detail() const { return m_detail; }

private:
    // Raises the watch or brings its words up to date when a streak is long enough.
    void judge();

    std::vector<std::string> m_odd_replies;              // the missing key of each, in a row
    std::vector<std::vector<std::string>> m_odd_orders;  // the faults of each, in a row
    std::unordered_set<std::string> m_counted;           // unreadable orders already counted
    bool m_raised = false;
    bool m_told_raised = false;
    std::string m_detail;
    std::string m_told_detail;
};

}  // namespace tolvane::engine
