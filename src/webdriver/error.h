// The webdriver layer's one failure type. A W3C error reply keeps its error
// code ("no such element", "timeout", "session not created", ...) and message;
// failures found on our side (a driver that will not start, a dropped
// connection) carry a code of their own choosing from the same list.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvane::webdriver {

class Error : public std::runtime_error {
public:
    Error(std::string code, const std::string& message)
        : std::runtime_error(code + ": " + message), m_code(std::move(code)), m_message(message) {}

    // The W3C error code, https://www.w3.org/TR/webdriver2/#errors
    const std::string& code() const { return m_code; }
    const std::string& message() const { return m_message; }

private:
    std::string m_code;
    std::string m_message;
};

}  // namespace tolvane::webdriver
