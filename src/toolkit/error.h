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

// A browser start that failed for a cause the user can mend; the message is
// the console line that names it and says what to do.
class StartFailure : public Error {
public:
    using Error::Error;
};

}  // namespace tolvane::toolkit
