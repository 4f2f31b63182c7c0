// The host layer's one failure type: a page call whose arguments cannot be
// used, a store that cannot be opened for a page operation, a port file that
// cannot be written. Failures of the operating system itself (a window host
// that cannot be found or started) stay std::system_error, because the
// start-up treats those differently.
#pragma once

#include <stdexcept>

namespace tolvane::host {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolvane::host
