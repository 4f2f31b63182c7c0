// The descriptors of this process's own connections, found through
// /proc/self/fd, for tests of what a started child could inherit; and the
// addresses another process listens on, from /proc/net/tcp and tcp6.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

// The socket inodes among the descriptors of process `pid`.
inline std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[") && target.ends_with("]")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// "address:port" of a /proc/net/tcp or tcp6 local address: the address as
// the kernel's 32-bit words in hexadecimal, each in host byte order.
inline std::string proc_net_address(const std::string& field, int family) {
    const auto colon = field.find(':');
    const std::string words = field.substr(0, colon);
    const unsigned port = std::stoul(field.substr(colon + 1), nullptr, 16);
    unsigned char bytes[16] = {};
    for (std::size_t i = 0; i * 8 < words.size() && i < 4; ++i) {
        const auto word = static_cast<std::uint32_t>(std::stoul(words.substr(i * 8, 8), nullptr, 16));
        std::memcpy(bytes + i * 4, &word, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace detail

// Where process `pid` listens for TCP connections, as "address:port"
// ("127.0.0.1:9515", "::1:9515"), from the listening entries of
// /proc/net/tcp and /proc/net/tcp6 whose socket the process holds.
inline std::vector<std::string> listening_addresses(pid_t pid) {
    constexpr const char* listening = "0A";  // TCP_LISTEN
    const std::set<std::string> inodes = detail::socket_inodes(pid);
    std::vector<std::string> found;
    for (const auto& [table, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == listening && inodes.count(inode) != 0) {
                found.push_back(detail::proc_net_address(local, family));
            }
        }
    }
    return found;
}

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
