// Captures every console write for a test's lifetime.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"

namespace tolvane::testing {

// Appends console writes to one string under a mutex. Readers work on a copy of it, and the
// destructor reinstates the sink that was there before, so nested captures must end in reverse
// order.
class CapturedConsole {
public:
    CapturedConsole() {
        m_previous = core::set_console_sink([this](std::string_view text) {
            std::lock_guard lock(m_mutex);
            m_text += text;
        });
    }
    ~CapturedConsole() { core::set_console_sink(m_previous); }
    // The installed sink holds this object's address, and a copy would reinstate the former sink a
    // second time.
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    // The text split at its line ends; a last line without one is left out.
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        // text() takes the lock; holding the non-recursive mutex here as well would deadlock.
        std::string all = text();
        std::size_t start = 0;
        // "a\n\nb" yields "a" and "", without "b".
        for (auto end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
            result.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    std::size_t count(std::string_view line) {
        std::size_t n = 0;
        for (const auto& l : lines()) {
            // Only a whole, finished line counts: "ab\n" is no match for "a".
            n += l == line ? 1 : 0;
        }
        return n;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_text.clear();
    }

private:
    std::mutex m_mutex;
    std::string m_text;
    core::ConsoleSink m_previous;
};

}  // namespace tolvane::testing
