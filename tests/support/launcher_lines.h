// What the browser launcher writes when the browser or its driver will not start.
#pragma once

#include <string>
#include <vector>

namespace tolvane::testing {

inline const std::vector<std::string> instruction_lines = {
    "Please update your chrome driver",
    "STEP 1: On your computer, open Chrome",
    "STEP 2: At the top right, look at More",
    "STEP 3: Click Help > About Chrome",
};

}  // namespace tolvane::testing
