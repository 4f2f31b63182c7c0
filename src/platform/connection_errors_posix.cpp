/*
 * Maps errno values to fixed phrases in one switch, where related numbers share a phrase: EPIPE, a
 * write to a connection already closed, reads as a reset just as ECONNRESET does.
 */
#include "platform/connection_errors.h"

#include <cerrno>

namespace tolvane::platform {

std::string connection_error_words(long system_error) {
    switch (system_error) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
        case EPIPE:
            return "connection reset";
        case ENETUNREACH:
        case ENETDOWN:
            return "network unreachable";
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return "host unreachable";
        case ETIMEDOUT:
            return "connection timed out";
        default:
            return {};
    }
}

}  // namespace tolvane::platform
