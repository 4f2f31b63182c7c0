// Waits for something another thread brings about, with a limit, so a test
// that goes wrong fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvane::testing {

// Whether `condition` came true within `seconds`; it is looked at every few milliseconds.
inline bool eventually(const std::function<bool()>& condition, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tolvane::testing
