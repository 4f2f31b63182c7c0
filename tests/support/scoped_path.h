// Sets PATH for one test and puts it back after; unset when given none.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvane::testing {

class ScopedPath {
public:
    explicit ScopedPath(const std::optional<std::string>& value) {
        if (const char* previous = std::getenv("PATH")) {
            m_previous = previous;
        }
        if (value) {
            ::setenv("PATH", value->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ~ScopedPath() {
        if (m_previous) {
            ::setenv("PATH", m_previous->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::optional<std::string> m_previous;
};

}  // namespace tolvane::testing
