/*
 * Runs TCP connections and the free-port probe on Winsock, with select for the waiting and
 * WSAGetLastError for the errors. Winsock has to be started before the first socket or name
 * lookup: open_socket does it, and connect also does it itself because it resolves the host first.
 * An OwnedSocket holds a socket until it is connected, then the Handle does. The socket stays
 * non-blocking, so send_all and receive_some wait in wait_for before each transfer.
 */
#include "platform/sockets.h"

// Winsock's headers first: windows.h would bring the older winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// Winsock keeps its errors apart from errno; the system category turns the number into Windows'
// own message text.
std::error_code socket_error() {
    return {::WSAGetLastError(), std::system_category()};
}

// Winsock is started once for the process and never stopped: the program's
// exit is immediate.
void ensure_winsock() {
    // The static's initialiser runs once even when threads arrive together. A failed start is
    // remembered too, so each later call throws without trying again.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        throw std::system_error(std::make_error_code(std::errc::network_down), "cannot start Winsock");
    }
}

// Closes a socket on every path out, unless released.
class OwnedSocket {
public:
    // SOCKET is unsigned, so INVALID_SOCKET and not a negative number marks an empty holder.
    explicit OwnedSocket(SOCKET socket = INVALID_SOCKET) : m_socket(socket) {}
    ~OwnedSocket() {
        if (m_socket != INVALID_SOCKET) {
            ::closesocket(m_socket);
        }
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    SOCKET get() const { return m_socket; }
    SOCKET release() { return std::exchange(m_socket, INVALID_SOCKET); }

private:
    SOCKET m_socket;
};

// Takes the first IPv4 result, or the loopback address when the name has none. Winsock must be
// running already; free_tcp_port sees to that by opening its socket first.
in_addr ipv4_address(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    in_addr address{};
    if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) == 0 && found) {
        address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    } else {
        address.s_addr = htonl(INADDR_LOOPBACK);
    }
    return address;
}

enum class Ready { Read, Write };

// Waits until `socket` is ready; false at the deadline. A connect that
// fails reports itself in the exception set, which select watches too.
bool wait_for(SOCKET socket, Ready ready, Deadline deadline) {
    // The time left is split into seconds and microseconds: 2,500,000 becomes 2 and 500,000. A
    // past deadline is held at 0, so select looks once and returns.
    const auto left = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count());
    timeval timeout{static_cast<long>(left / 1'000'000), static_cast<long>(left % 1'000'000)};
    // select overwrites the sets it is given, so they are built afresh for each wait.
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(socket, &watched);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(socket, &failed);
    // Winsock ignores the first argument. The exception set is passed whichever way the caller
    // waits, so a refused connect ends the wait when it fails rather than at the deadline.
    const int count = ::select(0, ready == Ready::Read ? &watched : nullptr, ready == Ready::Write ? &watched : nullptr,
                               &failed, &timeout);
    // True can therefore mean a failure, which the caller's next call on the socket brings out.
    return count > 0;
}

}  // namespace

NativeSocket open_socket(int family, int type, int protocol) {
    ensure_winsock();
    // Not inheritable from its creation, so that no spawn on another thread
    // sees it without the flag. Overlapped, as Boost.Asio's I/O completion
    // port needs.
    const SOCKET made =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) {
        throw std::system_error(socket_error(), "cannot open a socket");
    }
    return made;
}

void keep_from_children(NativeSocket socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void close_socket(NativeSocket socket) {
    ::closesocket(socket);
}

std::uint16_t free_tcp_port(std::string_view host) {
    OwnedSocket probe(open_socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ipv4_address(host);
    address.sin_port = 0;
    // Winsock lets a second socket bind a port another listens on unless it
    // is told not to; this probe must see the port taken.
    BOOL exclusive = TRUE;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    // The exclusive option has to be set before this bind to count.
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(socket_error(), "cannot bind a socket on " + std::string(host));
    }
    int length = sizeof address;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(socket_error(), "cannot read the socket's port");
    }
    return ntohs(address.sin_port);
}

struct TcpConnection::Handle {
    explicit Handle(SOCKET made) : socket(made) {}
    OwnedSocket socket;
};

TcpConnection::TcpConnection(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
// Defined here, where Handle is complete, because unique_ptr needs the full type to delete it.
TcpConnection::~TcpConnection() = default;
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;

std::variant<TcpConnection, ConnectFailure> TcpConnection::connect(const std::string& host, const std::string& port,
                                                                   Deadline deadline) {
    ensure_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return ConnectFailure::UnknownHost;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    ConnectFailure failure = ConnectFailure::NoAnswer;
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        SOCKET made = INVALID_SOCKET;
        try {
            made = open_socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        } catch (const std::system_error&) {
            continue;
        }
        OwnedSocket attempt(made);
        // Makes connect return at once with WSAEWOULDBLOCK, so that wait_for and not the system's
        // own timeout bounds the attempt.
        u_long non_blocking = 1;
        ::ioctlsocket(attempt.get(), FIONBIO, &non_blocking);
        int error = ::connect(attempt.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0
                        ? 0
                        : ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            if (!wait_for(attempt.get(), Ready::Write, deadline)) {
                // The deadline covers all addresses together, so it ends the search even if others
                // remain.
                return ConnectFailure::NoAnswer;
            }
            // The wait ends on success and failure alike; SO_ERROR tells them apart, with 0 for
            // connected.
            int length = sizeof error;
            ::getsockopt(attempt.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        }
        if (error == 0) {
            return TcpConnection(std::make_unique<Handle>(attempt.release()));
        }
        if (error == WSAECONNREFUSED) {
            failure = ConnectFailure::Refused;
        }
    }
    return failure;
}

Transfer TcpConnection::send_all(std::string_view bytes, Deadline deadline) {
    const SOCKET socket = m_handle->socket.get();
    for (std::size_t sent = 0; sent < bytes.size();) {
        if (!wait_for(socket, Ready::Write, deadline)) {
            return Transfer::TimedOut;
        }
        // The length is an int, so each piece is capped at 1,048,576 bytes; 2,500,000 bytes take
        // at least three rounds.
        const int n = ::send(socket, bytes.data() + sent,
                             static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)), 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            continue;
        }
        if (n <= 0) {
            return Transfer::Closed;
        }
        sent += static_cast<std::size_t>(n);
    }
    return Transfer::Done;
}

Transfer TcpConnection::receive_some(std::string& received, std::size_t most, Deadline deadline) {
    const SOCKET socket = m_handle->socket.get();
    char buffer[4096];
    while (true) {
        if (!wait_for(socket, Ready::Read, deadline)) {
            return Transfer::TimedOut;
        }
        // With `most` at 10,000 a call still appends at most 4,096 bytes, the buffer's size, so a
        // longer answer takes several calls.
        const int n = ::recv(socket, buffer, static_cast<int>(std::min(most, sizeof buffer)), 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            continue;
        }
        // 0 is the peer's orderly end of the stream, SOCKET_ERROR a failure; what earlier calls
        // appended stays in `received`.
        if (n <= 0) {
            return Transfer::Closed;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        return Transfer::Done;
    }
}

}  // namespace tolvane::platform
