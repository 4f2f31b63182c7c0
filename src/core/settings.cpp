/*
 * Cuts a text at each semicolon, keeping the order and dropping empty pieces, so an empty text
 * gives no entries.
 */
#include "core/settings.h"

namespace tolvane::core {

std::vector<std::string> split_host_map(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : text) {
        if (c == ';') {
            if (!current.empty()) {
                entries.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    // The last entry need not end in a semicolon.
    if (!current.empty()) {
        entries.push_back(current);
    }
    return entries;
}

}  // namespace tolvane::core
