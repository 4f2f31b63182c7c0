/*
 * Maps Winsock's numbers to fixed phrases in one switch. The WSA constants are needed because the
 * C runtime's errno names have other values: WSAECONNREFUSED is 10061, which ECONNREFUSED would
 * not match.
 */
#include "platform/connection_errors.h"

#include <winsock2.h>

namespace tolvane::platform {

// libcurl reports Winsock's error numbers on Windows.
std::string connection_error_words(long system_error) {
    switch (system_error) {
        case WSAECONNREFUSED:
            return "connection refused";
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return "connection reset";
        case WSAENETUNREACH:
        case WSAENETDOWN:
            return "network unreachable";
        case WSAEHOSTUNREACH:
        case WSAEHOSTDOWN:
            return "host unreachable";
        case WSAETIMEDOUT:
            return "connection timed out";
        default:
            return {};
    }
}

}  // namespace tolvane::platform
