// A whole bot settings record as the page sends it, for tests of the bot:
// it bids on the nursing essays of market_orders.h at 12 a page.
#pragma once

#include "core/json.h"

namespace tolvane::testing {

inline core::Json bot_record(core::Json changes = core::Json::object()) {
    core::Json record = {
        {"email", "writer@mail.test"},
        {"password", "correct horse"},
        {"phone_digits", ""},
        {"log_via_email", false},
        {"manual_login", false},
        {"use_proxy", false},
        {"proxy_to_use", ""},
        {"always_assert", false},
        {"proxy_location", "GB"},
        {"lauch_browser", false},
        {"maintain_browser", false},
        {"refresh_rate", 1},
        {"adjust_refresh_rate", false},
        {"bid_message", "First message\n#\nSecond message"},
        {"levels", core::Json::array()},
        {"min_deadline", 12},
        {"min_pages", 1},
        {"max_pages", 20},
        {"subjects", {"nursing"}},
        {"types", {"essay"}},
        {"work_types", {"writing from scratch"}},
        {"min_cpp", 5},
        {"blacklisted_words", {"plagiarism"}},
        {"blacklisted_clients", {13}},
        {"pricing", {{"mode", "custom"}, {"value", 12}}},
    };
    for (auto& [key, value] : changes.items()) {
        record[key] = value;
    }
    return record;
}

}  // namespace tolvane::testing
