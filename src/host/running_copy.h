// A start of the program while another copy runs for the same user: the
// running copy is found by the files its start left in the vendor data folder
// (its bridge's port, and its secret, which only this user can read) and is
// asked over its bridge to bring its window to the front, so that no second
// window opens over the first.
#pragma once

#include <filesystem>

namespace tolvane::host {

enum class RunningCopy {
    None,      // no copy answered: no port or token file, nothing listening, or another kind of answer
    Shown,     // a copy runs, and its window came to the front
    NotShown,  // a copy runs, but its window could not be brought forward
};

// Asks the copy whose "last_port.txt" and "last_token.txt" lie in
// `vendor_folder`; waits a few seconds at most. The token goes in a header
// of a request to 127.0.0.1 alone, never on a command line.
RunningCopy show_running_copy(const std::filesystem::path& vendor_folder);

}  // namespace tolvane::host
