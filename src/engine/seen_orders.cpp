#include "engine/seen_orders.h"

namespace tolvane::engine {

// Ids compare as their JSON text: 101 and "101" are different orders.
std::string SeenOrders::key_of(const core::Json& id) { return id.dump(); }

void SeenOrders::append(const core::Json& id) {
    if (m_index.insert(key_of(id)).second) {
        m_ids.push_back(id);
    }
}

bool SeenOrders::contains(const core::Json& id) const { return m_index.count(key_of(id)) != 0; }

}  // namespace tolvane::engine
