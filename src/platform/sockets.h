// The sockets the program opens itself rather than through a library: every
// one is kept from the programs it starts (close-on-exec on Linux, not
// inheritable on Windows) from the moment it exists, since a child holding a
// copy would keep the connection or the port open after the program has
// ended. Also a free port, and the plain TCP exchange of the proxy probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::platform {

// The system's own number for a socket, as Boost.Asio and libcurl take it.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // a SOCKET
#else
using NativeSocket = int;  // a descriptor
#endif

// A new socket of `family`, `type` and `protocol` (the numbers the system's
// socket call takes, as Boost.Asio's protocols and libcurl give them) that no
// child process inherits. The caller owns it. Throws std::system_error.
NativeSocket open_socket(int family, int type, int protocol);

// Keeps a socket that this process got from elsewhere (an accepted connection)
// from the programs it starts. Best effort: a socket it fails for stays as it is.
void keep_from_children(NativeSocket socket);

void close_socket(NativeSocket socket);

// A TCP port that nothing listens on right now on the IPv4 address of `host`
// (the loopback address when `host` does not resolve), as the system picks it.
// Throws std::system_error.
std::uint16_t free_tcp_port(std::string_view host);

using Deadline = std::chrono::steady_clock::time_point;

enum class ConnectFailure {
    UnknownHost,  // the host name does not resolve
    Refused,      // nothing listens on any of its addresses
    NoAnswer,     // no address took the connection by the deadline
};

// What a send or a receive came to.
enum class Transfer {
    Done,      // all was sent; something was received
    Closed,    // the peer hung up, or the connection failed
    TimedOut,  // the deadline came first
};

// A TCP connection whose every step ends by a deadline.
class TcpConnection {
public:
    struct Handle;

    // Connects to `port` of `host`, trying each of its addresses in turn.
    static std::variant<TcpConnection, ConnectFailure> connect(const std::string& host, const std::string& port,
                                                               Deadline deadline);

    explicit TcpConnection(std::unique_ptr<Handle> handle);
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Sends all of `bytes`.
    Transfer send_all(std::string_view bytes, Deadline deadline);

    // Appends to `received` what arrives next, at most `most` bytes.
    Transfer receive_some(std::string& received, std::size_t most, Deadline deadline);

private:
    std::unique_ptr<Handle> m_handle;
};

}  // namespace tolvane::platform
