#include "engine/seen_orders.h"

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

}  // namespace tolvane::engine
