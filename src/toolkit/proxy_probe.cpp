#include "toolkit/proxy_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>

namespace tolvane::toolkit {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr const char* kProbeHost = "proxy-check.invalid";

// https://www.rfc-editor.org/rfc/rfc4648#section-4
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            value = value << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? alphabet[(value >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return out;
}

int milliseconds_left(Deadline deadline) {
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
            continue;
        }
        return ready > 0;
    }
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A connected socket to one of `addresses`, or the verdict that none gave.
ProxyVerdict connect_to(const addrinfo* addresses, Socket& socket, Deadline deadline) {
    ProxyVerdict verdict = ProxyVerdict::NoAnswer;
    for (const addrinfo* address = addresses; address; address = address->ai_next) {
        Socket attempt;
        attempt.fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (attempt.fd < 0) {
            continue;
        }
        int error = ::connect(attempt.fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            if (!wait_for(attempt.fd, POLLOUT, deadline)) {
                return ProxyVerdict::NoAnswer;
            }
            socklen_t length = sizeof error;
            ::getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error == 0) {
            std::swap(socket.fd, attempt.fd);
            return ProxyVerdict::Usable;
        }
        if (error == ECONNREFUSED) {
            verdict = ProxyVerdict::Refused;
        }
    }
    return verdict;
}

}  // namespace

ProxyAnswer probe_proxy(const ProxyRecord& proxy, double timeout_seconds) {
    const Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_seconds));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(proxy.proxy.c_str(), proxy.http_port.c_str(), &hints, &found) != 0) {
        return {ProxyVerdict::UnknownHost};
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    Socket socket;
    if (const ProxyVerdict verdict = connect_to(addresses.get(), socket, deadline); verdict != ProxyVerdict::Usable) {
        return {verdict};
    }

    // https://www.rfc-editor.org/rfc/rfc9110#section-11.7.2
    // A record without credentials sends none, as the browser then does.
    const bool credentials = !proxy.usename.empty() || !proxy.password.empty();
    const std::string request =
        std::string("GET http://") + kProbeHost + "/ HTTP/1.1\r\nHost: " + kProbeHost + "\r\n" +
        (credentials ? "Proxy-Authorization: Basic " + base64(proxy.usename + ":" + proxy.password) + "\r\n" : "") +
        "Connection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        if (!wait_for(socket.fd, POLLOUT, deadline)) {
            return {ProxyVerdict::NoAnswer};
        }
        const ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return {ProxyVerdict::Usable};  // it hung up: nothing said against the credentials
        }
        sent += static_cast<std::size_t>(n);
    }

    // The status line is all that counts: "HTTP/1.1 407 ...".
    std::string reply;
    while (reply.find("\r\n") == std::string::npos && reply.size() < 256) {
        if (!wait_for(socket.fd, POLLIN, deadline)) {
            // A refusal comes at once; a proxy still busy with the request
            // has taken the credentials (its name service may be slow).
            return {ProxyVerdict::Usable};
        }
        char buffer[256];
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    const auto space = reply.find(' ');
    if (reply.starts_with("HTTP/") && space != std::string::npos) {
        std::from_chars(reply.data() + space + 1, reply.data() + reply.size(), status);
    }
    const bool refused_credentials = status == 407 || status == 401;
    return {refused_credentials ? ProxyVerdict::CredentialsRefused : ProxyVerdict::Usable, status};
}

std::optional<std::string> proxy_fault_line(const ProxyRecord& proxy, const ProxyAnswer& answer) {
    const std::string address = proxy.proxy + ":" + proxy.http_port;
    switch (answer.verdict) {
        case ProxyVerdict::Usable:
            return std::nullopt;
        case ProxyVerdict::UnknownHost:
            return "The proxy host " + proxy.proxy + " was not found; check the proxy's address on the Proxies tab";
        case ProxyVerdict::Refused:
            return "The proxy " + address +
                   " refused the connection; check the proxy's address and port on the Proxies tab";
        case ProxyVerdict::NoAnswer:
            return "The proxy " + address + " did not answer; check the proxy's address and port on the Proxies tab";
        case ProxyVerdict::CredentialsRefused:
            return "The proxy " + address + " refused the user name or password (" + std::to_string(answer.status) +
                   "); correct them on the Proxies tab";
    }
    return std::nullopt;
}

}  // namespace tolvane::toolkit
