/*
 * Keeps a list of ids and two hash sets in step: append lists only an id newly taken by a set, and
 * remove searches the list only after a set has given the id up.
 */
#include "engine/seen_orders.h"

#include <algorithm>

namespace tolvane::engine {

bool SeenOrders::insert(const core::Json& id) {
    if (id.is_number_integer()) {
        return m_numbers.insert(id.get<std::int64_t>()).second;
    }
    return m_texts.insert(id.dump()).second;
}

void SeenOrders::append(const core::Json& id) {
    if (insert(id)) {
        m_ids.push_back(id);
    }
}

bool SeenOrders::contains(const core::Json& id) const {
    if (id.is_number_integer()) {
        return m_numbers.count(id.get<std::int64_t>()) != 0;
    }
    return m_texts.count(id.dump()) != 0;
}

void SeenOrders::remove(const core::Json& id) {
    const bool number = id.is_number_integer();
    const bool found = number ? m_numbers.erase(id.get<std::int64_t>()) != 0 : m_texts.erase(id.dump()) != 0;
    if (!found) {
        return;
    }
    std::erase_if(m_ids, [&](const core::Json& seen) {
        // The kind is tested before get, which would throw on a text id.
        return number ? seen.is_number_integer() && seen.get<std::int64_t>() == id.get<std::int64_t>()
                      : !seen.is_number_integer() && seen.dump() == id.dump();
    });
}

}  // namespace tolvane::engine
