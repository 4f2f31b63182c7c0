/*
 * Checks the socket helpers against real sockets on the loopback address. Listener plays the
 * server; the tests connect to it, exchange a few bytes and hang up, all on one thread. That works
 * because the kernel completes a connection from the listen queue before accept() is called.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>

namespace tolvane::platform {
namespace {

bool kept_from_children(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A listening socket on 127.0.0.1, a port the system picks.
class Listener {
public:
    Listener() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays 0, which asks the system to pick one; getsockname() then reads back which
        // it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    // Blocks until a connection is waiting, so the client must connect first.
    int accept() const { return ::accept(m_fd, nullptr, nullptr); }

    std::uint16_t port = 0;

private:
    int m_fd;
};

// Turns a duration into a point in time, so it is called afresh for each transfer.
Deadline in(std::chrono::milliseconds time) {
    return std::chrono::steady_clock::now() + time;
}

TEST(Sockets, EverySocketTheProgramOpensOrAcceptsIsKeptFromChildren) {
    const NativeSocket opened = open_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(kept_from_children(opened));
    close_socket(opened);

    // As accept() hands a connection over: without the flag.
    const int accepted = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_FALSE(kept_from_children(accepted));
    keep_from_children(accepted);
    EXPECT_TRUE(kept_from_children(accepted));
    ::close(accepted);
}

TEST(Sockets, AFreePortCanBeListenedOnAtOnce) {
    // A name that does not resolve falls back to the loopback address.
    for (const char* host : {"127.0.0.1", "localhost", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        const std::uint16_t port = free_tcp_port(host);
        ASSERT_GT(port, 0);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The bind works only if free_tcp_port() no longer holds the port itself.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
}

TEST(Sockets, AConnectionTellsWhatItFoundAndEachTransferEndsByItsDeadline) {
    EXPECT_EQ(
        std::get<ConnectFailure>(TcpConnection::connect("no-such-host.invalid", "80", in(std::chrono::seconds(5)))),
        ConnectFailure::UnknownHost);
    // A port that was listened on a moment ago and is closed again, so that connecting to it is
    // refused.
    std::uint16_t closed_port = 0;
    {
        Listener gone;
        closed_port = gone.port;
    }
    EXPECT_EQ(std::get<ConnectFailure>(
                  TcpConnection::connect("127.0.0.1", std::to_string(closed_port), in(std::chrono::seconds(5)))),
              ConnectFailure::Refused);

    Listener listener;
    auto connected = TcpConnection::connect("127.0.0.1", std::to_string(listener.port), in(std::chrono::seconds(5)));
    ASSERT_TRUE(std::holds_alternative<TcpConnection>(connected));
    auto& connection = std::get<TcpConnection>(connected);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    // Filled across several calls: each receive_some() adds to what is already there.
    std::string received;
    EXPECT_EQ(connection.receive_some(received, 64, in(std::chrono::milliseconds(100))), Transfer::TimedOut)
        << "the peer said nothing";
    EXPECT_EQ(connection.send_all("ping", in(std::chrono::seconds(5))), Transfer::Done);
    char ping[4] = {};
    // TCP may deliver the four bytes in pieces; MSG_WAITALL waits for all of them.
    EXPECT_EQ(::recv(peer, ping, sizeof ping, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(ping, 4), "ping");

    ASSERT_EQ(::send(peer, "hello world", 11, 0), 11);
    ::close(peer);
    // Of the 11 bytes sent, 5 are taken here and the other 6 wait for the loop below.
    EXPECT_EQ(connection.receive_some(received, 5, in(std::chrono::seconds(5))), Transfer::Done);
    EXPECT_EQ(received, "hello") << "at most the bytes asked for";
    // The rest may arrive in more than one piece, so it reads until a call returns something other
    // than Done.
    while (connection.receive_some(received, 64, in(std::chrono::seconds(5))) == Transfer::Done) {
    }
    EXPECT_EQ(received, "hello world") << "then the rest, and the end once the peer hung up";
}

}  // namespace
}  // namespace tolvane::platform
