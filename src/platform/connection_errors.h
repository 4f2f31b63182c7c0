// Why the system could not make a connection or lost one, from the error
// number it gave (a socket call's errno, as libcurl reports it), in words, so
// that nothing above this layer names a system's error numbers.
#pragma once

#include <string>

namespace tolvane::platform {

// "connection refused", "connection reset", "network unreachable", "host
// unreachable" or "connection timed out"; empty for any other number.
std::string connection_error_words(long system_error);

}  // namespace tolvane::platform
