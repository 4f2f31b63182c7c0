#include "platform/termination_signals.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

std::string_view request_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        case CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            return "a console event";
    }
}

// What the console's handler hands the watcher's thread. The handler runs on
// a thread that the system makes for each event.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<DWORD> events;
    bool stopping = false;
};

std::mutex& watcher_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The running watcher's mailbox; guarded by watcher_mutex().
Mailbox*& current_mailbox() {
    static Mailbox* mailbox = nullptr;
    return mailbox;
}

BOOL WINAPI on_console_event(DWORD event) {
    {
        std::lock_guard lock(watcher_mutex());
        Mailbox* mailbox = current_mailbox();
        if (mailbox == nullptr) {
            return FALSE;  // the default handling: the process ends
        }
        std::lock_guard queue(mailbox->mutex);
        mailbox->events.push_back(event);
        mailbox->changed.notify_one();
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns; held here,
        // the handler has until the system's own time-out to end it.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void block_termination_signals() {
    // Nothing to block: the console's events arrive on a thread of their own.
}

struct TerminationSignalWatcher::Channels {
    Mailbox mailbox;
};

TerminationSignalWatcher::TerminationSignalWatcher(Handler handler)
    : m_handler(std::move(handler)), m_channels(std::make_unique<Channels>()) {
    {
        std::lock_guard lock(watcher_mutex());
        if (current_mailbox() != nullptr) {
            throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                                    "the console's events are watched already");
        }
        current_mailbox() = &m_channels->mailbox;
    }
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        const auto error = windows::last_error();
        std::lock_guard lock(watcher_mutex());
        current_mailbox() = nullptr;
        throw std::system_error(error, "cannot watch the console's events");
    }
    m_thread = std::thread([this] { run(); });
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    {
        std::lock_guard lock(watcher_mutex());
        current_mailbox() = nullptr;
    }
    {
        std::lock_guard lock(m_channels->mailbox.mutex);
        m_channels->mailbox.stopping = true;
        m_channels->mailbox.changed.notify_one();
    }
    m_thread.join();
}

void TerminationSignalWatcher::run() {
    Mailbox& mailbox = m_channels->mailbox;
    while (true) {
        DWORD event = 0;
        {
            std::unique_lock lock(mailbox.mutex);
            mailbox.changed.wait(lock, [&] { return mailbox.stopping || !mailbox.events.empty(); });
            if (mailbox.stopping) {
                return;
            }
            event = mailbox.events.front();
            mailbox.events.pop_front();
        }
        m_handler(request_name(event));
    }
}

}  // namespace tolvane::platform
