// Orders for the bid journal's tests, and a fixed local time zone so that
// local days do not depend on the machine the tests run on.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "toolkit/journal_store.h"

namespace tolvane::testing {

// 2026-12-19 12:00:00 UTC.
inline constexpr double journal_noon = 1797681600.0;
inline constexpr double seconds_per_day = 86400.0;

// Makes the local time zone five hours behind UTC for the object's lifetime,
// so a local day differs from the UTC day for the first five hours of each.
class FiveHoursBehindUtc {
public:
    FiveHoursBehindUtc() {
        if (const char* previous = std::getenv("TZ")) {
            m_previous = previous;
        }
        ::setenv("TZ", "TST+05", 1);
        ::tzset();
    }
    ~FiveHoursBehindUtc() {
        if (m_previous) {
            ::setenv("TZ", m_previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    FiveHoursBehindUtc(const FiveHoursBehindUtc&) = delete;
    FiveHoursBehindUtc& operator=(const FiveHoursBehindUtc&) = delete;

private:
    std::optional<std::string> m_previous;
};

// A rejected order with every order field set, listed at `listed_at`.
inline toolkit::JudgedOrder judged_order(const std::string& order_id, double listed_at,
                                         toolkit::Decision decision = toolkit::Decision::Rejected) {
    toolkit::JudgedOrder order;
    order.listed_at = listed_at;
    order.account = "writer@mail.test";
    order.order_id = order_id;
    order.title = "Evidence based practice " + order_id;
    order.subject = "Nursing";
    order.type = "Essay";
    order.work_type = "Writing from scratch";
    order.pages = 4;
    order.cpp = 10.625;
    order.deadline_hours = 76.5;
    order.writer_price = 42.5;
    order.client_id = "9001";
    order.decision = decision;
    if (decision == toolkit::Decision::Rejected) {
        order.rejections = {{"deadline", "!!! Deadline is less than your specification"}};
    }
    return order;
}

}  // namespace tolvane::testing
