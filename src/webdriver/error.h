// The webdriver layer's one failure type. A W3C error reply keeps its error
// code ("no such element", "timeout", "session not created", ...) and message;
// failures found on our side (a driver that will not start, a dropped
// connection) carry a code of their own choosing from the same list.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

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

// The browser's own name for the network failure behind a page that did not
// load ("net::ERR_CONNECTION_REFUSED"), as a failure's text gives it; empty
// when the text names none.
inline std::string network_error_name(std::string_view text) {
    constexpr std::string_view prefix = "net::ERR_";
    const auto start = text.find(prefix);
    if (start == std::string_view::npos) {
        return {};
    }
    auto end = start + prefix.size();
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || text[end] == '_')) {
        ++end;
    }
    return std::string(text.substr(start, end - start));
}

}  // namespace tolvane::webdriver
