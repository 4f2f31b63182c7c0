#include "platform/termination_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvane::platform {

namespace {

std::string_view request_name(std::uint32_t signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

sigset_t termination_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void block_termination_signals() {
    const sigset_t signals = termination_signals();
    if (const int code = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); code != 0) {
        throw std::system_error(code, std::generic_category(), "cannot block the termination signals");
    }
}

struct TerminationSignalWatcher::Channels {
    int signals = -1;  // a signalfd for the termination signals
    int stop = -1;     // an eventfd that tells the thread to return
};

TerminationSignalWatcher::TerminationSignalWatcher(Handler handler)
    : m_handler(std::move(handler)), m_channels(std::make_unique<Channels>()) {
    // A signalfd rather than a handler: the signals arrive as data on a
    // descriptor, so the thread can also wait for the request to stop.
    const sigset_t signals = termination_signals();
    // Non-blocking, so that a signal taken by another reader between the
    // wait and the read cannot stall the thread and with it the destructor.
    m_channels->signals = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_channels->signals < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot watch the termination signals");
    }
    m_channels->stop = ::eventfd(0, EFD_CLOEXEC);
    if (m_channels->stop < 0) {
        const int error = errno;
        ::close(m_channels->signals);
        throw std::system_error(error, std::generic_category(), "cannot watch the termination signals");
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        ::close(m_channels->stop);
        ::close(m_channels->signals);
        throw;
    }
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    const std::uint64_t one = 1;
    // An eventfd write of 1 fails only when its counter would overflow.
    [[maybe_unused]] const auto written = ::write(m_channels->stop, &one, sizeof one);
    m_thread.join();
    ::close(m_channels->stop);
    ::close(m_channels->signals);
}

void TerminationSignalWatcher::run() {
    while (true) {
        pollfd ready[2] = {{m_channels->signals, POLLIN, 0}, {m_channels->stop, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            // On two valid descriptors poll fails only when a signal this
            // thread does not block interrupts it; it is simply waited again.
            continue;
        }
        if (ready[1].revents != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (::read(m_channels->signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            m_handler(request_name(info.ssi_signo));
        }
    }
}

}  // namespace tolvane::platform
