// The bridge layer's one failure type: a web folder that is not there, a port
// that cannot be bound, a second operation under a name already exposed, or a
// page call whose arguments are not a list.
#pragma once

#include <stdexcept>

namespace tolvane::bridge {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolvane::bridge
