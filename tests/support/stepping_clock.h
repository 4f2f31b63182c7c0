// A clock whose pauses pass at once: each sleep is recorded and moves time
// forward by its length. For single-threaded tests of code that pauses.
#pragma once

#include <mutex>
#include <vector>

#include "core/clock.h"

namespace tolvane::testing {

class SteppingClock final : public core::Clock {
public:
    double now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep(double seconds) override {
        if (seconds <= 0) {
            return;
        }
        std::lock_guard lock(m_mutex);
        m_pauses.push_back(seconds);
        m_now += seconds;
    }
    std::vector<double> pauses() {
        std::lock_guard lock(m_mutex);
        return m_pauses;
    }

private:
    std::mutex m_mutex;
    double m_now = 0.0;
    std::vector<double> m_pauses;
};

}  // namespace tolvane::testing
