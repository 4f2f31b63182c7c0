// The seen-order list: every order id handled in a run, in the order added,
// with an index beside it so "seen?" costs the same for the ten-thousandth id
// as for the first. Never pruned during a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.h"

namespace tolvane::engine {

class SeenOrders {
public:
    // Adds `id` at the end; an id already present is not added twice.
    void append(const core::Json& id);
    bool contains(const core::Json& id) const;
    // Takes `id` out again, for an order whose bid the marketplace refused
    // to judge because the session had ended; rare, so the list is searched.
    void remove(const core::Json& id);
    std::size_t size() const { return m_ids.size(); }
    const std::vector<core::Json>& ids() const { return m_ids; }

private:
    // Integer ids, by far the usual kind, are indexed as numbers; any other
    // id by its JSON text, so 101 and "101" stay different orders.
    bool insert(const core::Json& id);

    std::vector<core::Json> m_ids;
    std::unordered_set<std::int64_t> m_numbers;
    std::unordered_set<std::string> m_texts;
};

}  // namespace tolvane::engine
