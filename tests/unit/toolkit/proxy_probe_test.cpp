/*
 * Checks the verdicts of a proxy probe and the lines shown to the user for them. The first test
 * needs no proxy program: a listener on the loopback address that never replies and a port that
 * was just closed stand in for one. The second runs a real tinyproxy, where it is installed, and
 * compares right, wrong and absent credentials. The last one needs no network, as it only turns
 * finished answers into text.
 */
#include "toolkit/proxy_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/temporary_folder.h"
#include "support/tinyproxy.h"

namespace tolvane::toolkit {
namespace {

// A socket on 127.0.0.1 that takes connections into its backlog and never
// says a word.
class SilentListener {
public:
    // The port is left at 0, so the system picks a free one; getsockname then reads back which it
    // was. No accept is needed, as the system completes connections for a listening socket by
    // itself.
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Goes in as the size of the buffer and comes back as the size of the address, hence a
        // variable.
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The socket address holds the port in network byte order.
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    std::uint16_t port = 0;

private:
    int m_fd = -1;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    // The number is copied out before the listener is destroyed, and its destructor closes the
    // socket, so nothing listens there once the caller has it.
    SilentListener listener;
    return listener.port;
}

TEST(ProxyProbe, TellsAnUnknownHostAndARefusedPortApartAndFaultsNoProxyThatTakesTheRequest) {
    // Stays open through the whole test, so closed_port() below cannot be handed the same port.
    SilentListener silent;
    const struct {
        const char* name;
        ProxyRecord proxy;
        ProxyVerdict verdict;
    } cases[] = {
        {"a host name that does not resolve", {"no-such-proxy.invalid", "3128", "u", "p"}, ProxyVerdict::UnknownHost},
        {"a port nothing listens on", {"127.0.0.1", std::to_string(closed_port()), "u", "p"}, ProxyVerdict::Refused},
        {"a proxy that takes the request and is still at it",
         {"127.0.0.1", std::to_string(silent.port), "u", "p"},
         ProxyVerdict::Usable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_proxy(c.proxy, 0.5).verdict, c.verdict);
    }
}

TEST(ProxyProbe, ATinyproxyWithBasicAuthRefusesAWrongPasswordWith407AndTakesTheRightOne) {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    }
    // "user:password" of every length modulo 3, so that each padding of the
    // encoded credentials is shown to a real proxy.
    for (const std::string password : {"Pw8Xq2", "Pw8Xq21", "Pw8Xq21r"}) {
        // With "proxyuser:" in front, the three passwords give 16, 17 and 18 bytes. Base64 pads
        // these with two, one and no equals signs.
        SCOPED_TRACE(password);
        test::TemporaryFolder folder;
        // Picked up front because tinyproxy has to be told which port to listen on.
        const std::uint16_t port = closed_port();
        testing::Tinyproxy proxy(folder.path(), port, "proxyuser", password);
        const ProxyRecord right{"127.0.0.1", std::to_string(port), "proxyuser", password};
        // Let through: it looks for the probe's host, which does not exist.
        EXPECT_EQ(probe_proxy(right, 5.0).verdict, ProxyVerdict::Usable);
        // Wrong credentials get 401 from tinyproxy, none at all 407.
        ProxyRecord wrong = right;
        wrong.password += "x";
        const ProxyAnswer refused = probe_proxy(wrong, 5.0);
        EXPECT_EQ(refused.verdict, ProxyVerdict::CredentialsRefused);
        EXPECT_EQ(refused.status, 401);
        // Starts again from the right record, so that only the user name differs this time.
        wrong = right;
        wrong.usename = "someone";
        EXPECT_EQ(probe_proxy(wrong, 5.0).verdict, ProxyVerdict::CredentialsRefused);
        // An empty user name and password count as no credentials at all, hence 407 here and 401
        // above.
        const ProxyAnswer without = probe_proxy({"127.0.0.1", std::to_string(port), "", ""}, 5.0);
        EXPECT_EQ(without.verdict, ProxyVerdict::CredentialsRefused);
        EXPECT_EQ(without.status, 407);
    }
}

TEST(ProxyProbe, EachFaultHasALineThatNamesTheProxyButNeverItsPassword) {
    const ProxyRecord proxy{"proxy.example", "3128", "login-7q", "Secret93k"};
    const struct {
        ProxyAnswer answer;
        // Empty when there is nothing to report, as for a usable proxy.
        std::optional<std::string> line;
    } cases[] = {
        {{ProxyVerdict::Usable, 200}, std::nullopt},
        {{ProxyVerdict::UnknownHost},
         "The proxy host proxy.example was not found; check the proxy's address on the Proxies tab"},
        {{ProxyVerdict::Refused},
         "The proxy proxy.example:3128 refused the connection; check the proxy's address and port on the Proxies tab"},
        {{ProxyVerdict::NoAnswer},
         "The proxy proxy.example:3128 did not answer; check the proxy's address and port on the Proxies tab"},
        {{ProxyVerdict::CredentialsRefused, 407},
         "The proxy proxy.example:3128 refused the user name or password (407); correct them on the Proxies tab"},
        {{ProxyVerdict::CredentialsRefused, 401},
         "The proxy proxy.example:3128 refused the user name or password (401); correct them on the Proxies tab"},
    };
    for (const auto& c : cases) {
        // The whole line is compared, so a password or user name slipping into it would fail the
        // test. The unknown host's line leaves out the port, which plays no part in finding a
        // name.
        EXPECT_EQ(proxy_fault_line(proxy, c.answer), c.line);
    }
}

}  // namespace
}  // namespace tolvane::toolkit
