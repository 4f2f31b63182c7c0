// What the browser launcher writes when the browser or its driver will not start.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/operating_system.h"

namespace tolvane::testing {

// The lines a failed start ends with where the browser updates as `updates`
// says: the steps through Chrome's Help menu only where that is the way.
inline std::vector<std::string> instruction_lines(platform::BrowserUpdates updates = platform::browser_updates()) {
    std::vector<std::string> lines{"Please update your chrome driver"};
    if (updates == platform::BrowserUpdates::ThroughItsHelpMenu) {
        lines.insert(lines.end(), {"STEP 1: On your computer, open Chrome", "STEP 2: At the top right, look at More",
                                   "STEP 3: Click Help > About Chrome"});
    }
    return lines;
}

// The lines before the instructions that `lines` end with; none when they
// do not end with this desktop's instructions.
inline std::optional<std::vector<std::string>> lines_before_instructions(const std::vector<std::string>& lines) {
    const auto instructions = instruction_lines();
    if (lines.size() < instructions.size() || !std::equal(instructions.rbegin(), instructions.rend(), lines.rbegin())) {
        return std::nullopt;
    }
    return std::vector<std::string>(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(instructions.size()));
}

}  // namespace tolvane::testing
