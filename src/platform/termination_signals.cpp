#include "platform/termination_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace tolvane::platform {

namespace {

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

TerminationSignalWatcher::TerminationSignalWatcher(Handler handler) : m_handler(std::move(handler)) {
    // A signalfd rather than a handler: the signals arrive as data on a
    // descriptor, so the thread can also wait for the request to stop.
    const sigset_t signals = termination_signals();
    // Non-blocking, so that a signal taken by another reader between the
    // wait and the read cannot stall the thread and with it the destructor.
    m_signals = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signals < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot watch the termination signals");
    }
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) {
        const int error = errno;
        ::close(m_signals);
        throw std::system_error(error, std::generic_category(), "cannot watch the termination signals");
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        ::close(m_stop);
        ::close(m_signals);
        throw;
    }
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    const std::uint64_t one = 1;
    // An eventfd write of 1 fails only when its counter would overflow.
    [[maybe_unused]] const auto written = ::write(m_stop, &one, sizeof one);
    m_thread.join();
    ::close(m_stop);
    ::close(m_signals);
}

void TerminationSignalWatcher::run() {
    while (true) {
        pollfd ready[2] = {{m_signals, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            // On two valid descriptors poll fails only when a signal this
            // thread does not block interrupts it; it is simply waited again.
            continue;
        }
        if (ready[1].revents != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (::read(m_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            m_handler(static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace tolvane::platform
