// Records the page calls the host makes, in the order they arrive, from any
// thread, in place of the bridge.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "host/page_call.h"

namespace tolvane::testing {

struct RecordedCall {
    std::string function;
    core::Json args;

    friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
};

class PageRecorder {
public:
    host::PageCall page() {
        return [this](const std::string& function, core::Json args) {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({function, std::move(args)});
        };
    }
    std::vector<RecordedCall> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The calls of one page function, in order.
    std::vector<core::Json> calls_of(const std::string& function) {
        std::vector<core::Json> found;
        for (const auto& call : calls()) {
            if (call.function == function) {
                found.push_back(call.args);
            }
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<RecordedCall> m_calls;
};

}  // namespace tolvane::testing
