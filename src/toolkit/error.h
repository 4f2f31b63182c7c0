// The toolkit's failures: every error that a toolkit operation lets reach its
// caller is a toolkit::Error or derives from it, apart from the standard
// library's own file-system errors.
#pragma once

#include <stdexcept>

namespace tolvane::toolkit {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tolvane::toolkit
