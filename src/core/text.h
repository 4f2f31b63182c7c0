// Small text helpers shared by the layers.
#pragma once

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

}  // namespace tolvane::core
