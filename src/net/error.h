// The failure types of the net layer.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvane::net {

// Every failure of a request: connection, time-out, oversized or unreadable reply.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request that got no reply at all: the connection was refused or could not
// be made, the name did not resolve, the connection was reset or closed before
// a whole reply came, or nothing came within the time-out. A reply of any
// status is never this.
struct NoReply : Error {
    NoReply(const std::string& message, std::string cause_, bool request_sent_, bool timed_out_)
        : Error(message), cause(std::move(cause_)), request_sent(request_sent_), timed_out(timed_out_) {}

    // What happened, in words for a console line: "connection refused",
    // "connection reset", "connection closed without a reply", "no reply
    // within 10 s", "the host name does not resolve".
    std::string cause;
    // Whether the request may have reached the server: false only when no
    // connection was made, so that it surely did not.
    bool request_sent = true;
    // Whether the time-out gave it up.
    bool timed_out = false;
};

}  // namespace tolvane::net
