// The sandbox marketplace in a child process of the benchmark, so that the
// benchmark's own figures (resident memory above all) count only the bot.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "core/json.h"
#include "sandbox/sandbox.h"

namespace tolvane::bench {

class SandboxChild {
public:
    // Forks a child that serves the scenario `make_scenario` gives on a free
    // loopback port until it is ended. The scenario is made in the child, so
    // its orders never take room in the benchmark's own memory. Throws
    // std::runtime_error when the child cannot be started.
    explicit SandboxChild(const std::function<core::Json()>& make_scenario) {
        int channel[2];
        if (::pipe(channel) != 0) {
            throw std::runtime_error("no pipe for the sandbox child");
        }
        m_pid = ::fork();
        if (m_pid < 0) {
            throw std::runtime_error("cannot fork the sandbox child");
        }
        if (m_pid == 0) {
            sandbox::Sandbox market(make_scenario());
            const std::uint16_t port = market.start();
            if (::write(channel[1], &port, sizeof port) != sizeof port) {
                ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(channel[1]);
        const bool told = ::read(channel[0], &m_port, sizeof m_port) == sizeof m_port;
        ::close(channel[0]);
        if (!told) {
            stop();
            throw std::runtime_error("the sandbox child did not start");
        }
    }
    ~SandboxChild() { stop(); }

    SandboxChild(const SandboxChild&) = delete;
    SandboxChild& operator=(const SandboxChild&) = delete;

    std::uint16_t port() const { return m_port; }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

}  // namespace tolvane::bench
