// Small text helpers shared by the layers.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tolvane::core {

// `text` without the spaces, tabs and line ends around it.
inline std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The message of a caught failure, for a console line or a status; a failure
// that is no std::exception carries none of its own.
inline std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace tolvane::core
