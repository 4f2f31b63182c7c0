// The one failure type of the net layer.
#pragma once

#include <stdexcept>

namespace tolvane::net {

// Every failure of a request: connection, time-out, oversized or unreadable reply.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tolvane::net
