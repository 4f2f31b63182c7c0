// A real authenticated proxy for tests: tinyproxy on 127.0.0.1 with one
// BasicAuth account, in the foreground, taking connections once constructed,
// ended with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane::testing {

// tinyproxy on 127.0.0.1 with one BasicAuth account, ended with the object.
class Tinyproxy {
public:
    Tinyproxy(const std::filesystem::path& folder, std::uint16_t port, const std::string& user,
              const std::string& password) {
        const auto config = folder / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "MaxClients 20\nLogLevel Critical\nBasicAuth " << user << " " << password << "\n";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), nullptr);
            ::_exit(127);
        }
        wait_until_listening(port);
    }
    ~Tinyproxy() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

private:
    // Up to 10 s, so that a proxy that never starts fails the test that needs it.
    static void wait_until_listening(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected) {
                return;
            }
            ::usleep(10 * 1000);
        }
    }

    pid_t m_pid = -1;
};

}  // namespace tolvane::testing
