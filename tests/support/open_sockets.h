// The descriptors of this process's own connections, found through
// /proc/self/fd, for tests of what a started child could inherit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::test {

namespace detail {

// This process's TCP sockets whose end named by `end_of` (getsockname for its
// own, getpeername for the other) is 127.0.0.1:`port`.
template <typename EndOf>
std::vector<int> sockets_with_end(std::uint16_t port, EndOf end_of) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        sockaddr_in end{};
        socklen_t length = sizeof end;
        if (end_of(fd, reinterpret_cast<sockaddr*>(&end), &length) == 0 && end.sin_family == AF_INET &&
            end.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(end.sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

}  // namespace detail

// This process's TCP sockets whose peer is 127.0.0.1:`port`: the client ends
// of connections to a server on that port, not the server's own ends.
inline std::vector<int> sockets_connected_to(std::uint16_t port) {
    return detail::sockets_with_end(port, ::getpeername);
}

// This process's TCP sockets whose own end is 127.0.0.1:`port`: a server's
// listener on that port and its ends of the connections it accepted.
inline std::vector<int> sockets_bound_to(std::uint16_t port) {
    return detail::sockets_with_end(port, ::getsockname);
}

// Whether a child started by exec would lose `fd`.
inline bool is_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace tolvane::test
