// Raw orders as the marketplace lists them, for tests of the order feed and the bot.
#pragma once

#include "core/json.h"

namespace tolvane::testing {

using core::Json;

// A raw order as the marketplace lists it.
inline Json market_order(const Json& id, Json changes = Json::object()) {
    Json order = {
        {"id", id},
        {"pages", 3},
        {"spacing", "2"},
        {"writer_price", 30},
        {"instructions", "Discuss the nursing process."},
        {"time_left", {{"d", 2}, {"h", 0}, {"m", 0}}},
        {"work_type", "Writing from scratch"},
        {"subject", "Nursing"},
        {"paper_type", "Essay"},
        {"topic", "Patient care"},
        {"client_id", 555},
    };
    for (auto& [key, value] : changes.items()) {
        order[key] = value;
    }
    return order;
}

inline Json numbered_orders(int count, int first_id = 1000) {
    Json entries = Json::array();
    for (int i = 0; i < count; ++i) {
        entries.push_back({{"order", market_order(first_id + i)}});
    }
    return entries;
}

}  // namespace tolvane::testing
