/*
 * Opens sockets, connects them and exchanges bytes over TCP with poll and non-blocking
 * descriptors. A socket starts in open_socket, is held by an OwnedSocket while a later step may
 * still fail, and passes into a TcpConnection's Handle once connected. send_all and receive_some
 * call wait_for before each transfer, so the waiting happens in poll, where the deadline bounds
 * it; they rely on connect having made the descriptor non-blocking.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvane::platform {

namespace {

// Reads errno, so it has to run before another system call overwrites it.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes a socket on every path out, unless released.
class OwnedSocket {
public:
    explicit OwnedSocket(int fd = -1) : m_fd(fd) {}
    ~OwnedSocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    int get() const { return m_fd; }
    // Leaves -1 behind, which the destructor skips, so the new owner alone closes the descriptor.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The IPv4 address of `host`; the loopback address when it has none, as a
// system without a "localhost" entry still has its loopback address.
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

int milliseconds_left(Deadline deadline) {
    // Rounds down to whole milliseconds: 1,500 microseconds become 1. A past deadline gives 0 and
    // not a negative number, which poll would take as waiting without end.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd`; false at the deadline.
bool wait_for(int fd, short events, Deadline deadline) {
    while (true) {
        pollfd item{fd, events, 0};
        const int ready = ::poll(&item, 1, milliseconds_left(deadline));
        if (ready < 0 && errno == EINTR) {
            // A signal cut the wait short; the time left is worked out anew, so repeated signals
            // do not stretch the deadline.
            continue;
        }
        // poll also reports errors and hang-ups that were not asked for, so true can mean a broken
        // connection; the caller's next call on the socket brings it out.
        return ready > 0;
    }
}

}  // namespace

NativeSocket open_socket(int family, int type, int protocol) {
    // The flag at creation, so that no spawn on another thread sees the
    // socket without it.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        throw_errno("cannot open a socket");
    }
    return fd;
}

void keep_from_children(NativeSocket socket) {
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
}

void close_socket(NativeSocket socket) {
    ::close(socket);
}

std::uint16_t free_tcp_port(std::string_view host) {
    OwnedSocket probe(open_socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ipv4_address(host);
    // Port 0: the system picks a free port. The socket closes on return, and
    // whoever asked binds the port again later.
    address.sin_port = 0;
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw_errno("cannot bind a socket on " + std::string(host));
    }
    socklen_t length = sizeof address;
    // Replaces the 0 in the address with the port the system chose, in network byte order.
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw_errno("cannot read the socket's port");
    }
    return ntohs(address.sin_port);
}

struct TcpConnection::Handle {
    explicit Handle(int fd) : socket(fd) {}
    OwnedSocket socket;
};

TcpConnection::TcpConnection(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
TcpConnection::~TcpConnection() = default;
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;

std::variant<TcpConnection, ConnectFailure> TcpConnection::connect(const std::string& host, const std::string& port,
                                                                   Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return ConnectFailure::UnknownHost;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // Stays NoAnswer unless an address refuses; other errors, such as an unreachable network, do
    // not change it.
    ConnectFailure failure = ConnectFailure::NoAnswer;
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        int fd = -1;
        try {
            fd = open_socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK, address->ai_protocol);
        } catch (const std::system_error&) {
            // This system may lack the address's family, such as IPv6; the next address may still
            // work.
            continue;
        }
        OwnedSocket attempt(fd);
        int error = ::connect(attempt.get(), address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            if (!wait_for(attempt.get(), POLLOUT, deadline)) {
                // All addresses share one deadline, so no time is left for the next one, and an
                // earlier refusal is not reported.
                return ConnectFailure::NoAnswer;
            }
            // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
            // success.
            socklen_t length = sizeof error;
            ::getsockopt(attempt.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error == 0) {
            return TcpConnection(std::make_unique<Handle>(attempt.release()));
        }
        if (error == ECONNREFUSED) {
            failure = ConnectFailure::Refused;
        }
    }
    return failure;
}

Transfer TcpConnection::send_all(std::string_view bytes, Deadline deadline) {
    const int fd = m_handle->socket.get();
    for (std::size_t sent = 0; sent < bytes.size();) {
        if (!wait_for(fd, POLLOUT, deadline)) {
            return Transfer::TimedOut;
        }
        // MSG_NOSIGNAL makes sending on a closed connection an error instead of a SIGPIPE, which
        // by default would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return Transfer::Closed;
        }
        // send may take only a part: when it takes 4,000 of 10,000 bytes, the next round starts at
        // offset 4,000.
        sent += static_cast<std::size_t>(n);
    }
    return Transfer::Done;
}

Transfer TcpConnection::receive_some(std::string& received, std::size_t most, Deadline deadline) {
    const int fd = m_handle->socket.get();
    char buffer[4096];
    while (true) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return Transfer::TimedOut;
        }
        // `most` has to be above 0, since a result of 0 is read as the peer hanging up.
        const ssize_t n = ::recv(fd, buffer, std::min(most, sizeof buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return Transfer::Closed;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        return Transfer::Done;
    }
}

}  // namespace tolvane::platform
