#include "webdriver/driver_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "webdriver/error.h"
#include "webdriver/stealth.h"
#include "webdriver/wire.h"

namespace tolvane::webdriver {

namespace {

constexpr double ready_poll_seconds = 0.05;

std::filesystem::path resolve_binary(const std::filesystem::path& binary) {
    if (binary.has_parent_path()) {
        return binary;
    }
    // A bare name is looked up on the PATH, as a shell would.
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / binary;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    throw Error("session not created", "no driver binary " + binary.string() + " on the PATH");
}

}  // namespace

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw Error("session not created", std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw Error("session not created", std::string("no free port: ") + std::strerror(error));
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

DriverService::DriverService(const std::filesystem::path& driver_binary, const std::filesystem::path& parent,
                             core::Clock& clock, double start_timeout_seconds) {
    std::string pattern = (parent / (std::string(driver_tag) + "-driver-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw Error("session not created",
                    "cannot make a driver folder in " + parent.string() + ": " + std::strerror(errno));
    }
    m_folder = pattern;
    try {
        const std::filesystem::path binary = m_folder / "chromedriver";
        copy_patched_driver(std::filesystem::canonical(resolve_binary(driver_binary)), binary);
        const std::uint16_t port = free_port();
        m_url = "http://127.0.0.1:" + std::to_string(port);

        std::vector<std::string> arguments = {binary.string(), "--port=" + std::to_string(port),
                                              "--allowed-ips=127.0.0.1"};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::string folder = m_folder.string();

        m_pid = ::fork();
        if (m_pid < 0) {
            throw Error("session not created", std::string("fork: ") + std::strerror(errno));
        }
        if (m_pid == 0) {
            // The child: only async-signal-safe calls until exec.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        wait_ready(clock, start_timeout_seconds);
    } catch (...) {
        stop();
        throw;
    }
}

DriverService::~DriverService() {
    stop();
}

void DriverService::wait_ready(core::Clock& clock, double timeout_seconds) {
    const double deadline = clock.now() + timeout_seconds;
    while (true) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw Error("session not created", "the driver exited at start (status " + std::to_string(status) + ")");
        }
        try {
            const core::Json value = reply_value(http_request("GET", m_url + "/status", "", 2.0));
            if (value.value("ready", false)) {
                return;
            }
        } catch (const Error&) {
            // Not listening yet.
        }
        if (clock.now() >= deadline) {
            throw Error("session not created", "the driver did not become ready");
        }
        clock.sleep(ready_poll_seconds);
    }
}

void DriverService::stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // A grace period in real time: the process exits on its own schedule,
        // whatever clock the waits of the session use.
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!reaped) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

}  // namespace tolvane::webdriver
