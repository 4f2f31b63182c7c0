#include "platform/desktop_notifications.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// The window messages of the icon's own window.
constexpr UINT k_show_message = WM_APP + 1;  // lParam: a Call* to carry out
constexpr UINT k_icon_message = WM_APP + 2;  // the icon's own events, unused
constexpr UINT k_icon_id = 1;

// How often a wait for the icon's thread looks at the stop.
constexpr std::chrono::milliseconds k_stop_check{50};

// One request to the icon's thread and its outcome. Shared, so that a
// caller who gave up waiting leaves it to the thread.
struct Call {
    std::wstring title;
    std::wstring text;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool shown = false;
};

void answer(Call& call, bool shown) {
    std::lock_guard lock(call.mutex);
    call.done = true;
    call.shown = shown;
    call.answered.notify_all();
}

// Waits for `call`'s answer until `timeout` passes or a stop is asked for.
bool wait_for(Call& call, std::chrono::milliseconds timeout, const std::stop_token& stop, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(call.mutex);
    while (!call.done) {
        if (stop.stop_requested()) {
            throw NotificationServiceError(std::string("the ") + what + " was cut short: the program is ending");
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            throw NotificationServiceError(std::string("the notification area did not answer the ") + what +
                                           " within " + std::to_string(timeout.count()) + " ms");
        }
        call.answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, k_stop_check));
    }
    return call.shown;
}

NOTIFYICONDATAW icon_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = k_icon_id;
    return data;
}

// Copies `text` into a fixed field of the icon's data, cut to fit.
template <std::size_t N>
void copy_into(wchar_t (&field)[N], const std::wstring& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::copy_n(text.begin(), length, field);
    field[length] = L'\0';
}

LRESULT CALLBACK icon_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case k_show_message: {
            std::unique_ptr<std::shared_ptr<Call>> call(reinterpret_cast<std::shared_ptr<Call>*>(l));
            NOTIFYICONDATAW data = icon_data(window);
            data.uFlags = NIF_INFO;
            copy_into(data.szInfoTitle, (*call)->title);
            copy_into(data.szInfo, (*call)->text);
            data.dwInfoFlags = NIIF_INFO;
            answer(**call, ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE);
            return 0;
        }
        case WM_CLOSE: {
            NOTIFYICONDATAW data = icon_data(window);
            ::Shell_NotifyIconW(NIM_DELETE, &data);
            ::DestroyWindow(window);
            return 0;
        }
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, w, l);
    }
}

const wchar_t* icon_window_class() {
    static const ATOM registered = [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = icon_window_procedure;
        window_class.hInstance = ::GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"TolvaneNotificationIcon";
        return ::RegisterClassExW(&window_class);
    }();
    return registered != 0 ? L"TolvaneNotificationIcon" : nullptr;
}

}  // namespace

// The program's icon in the notification area, owned by a hidden window on
// a thread of its own, which runs the window's message loop for as long as
// the session lives: balloons are shown from that thread, so a notification
// area that does not answer holds it and never the caller.
struct DesktopNotifications::Session {
    std::thread thread;
    HWND window = nullptr;  // set by the thread before it answers the start

    ~Session() {
        if (window != nullptr) {
            ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
        if (thread.joinable()) {
            thread.join();
        }
    }
};

DesktopNotifications DesktopNotifications::connect(std::chrono::milliseconds call_timeout, std::stop_token stop) {
    auto session = std::make_unique<Session>();
    auto start = std::make_shared<Call>();
    Session* owner = session.get();
    session->thread = std::thread([owner, start] {
        const wchar_t* window_class = icon_window_class();
        HWND window = window_class == nullptr ? nullptr
                                              : ::CreateWindowExW(0, window_class, L"Tolvane", 0, 0, 0, 0, 0, nullptr,
                                                                  nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr) {
            answer(*start, false);
            return;
        }
        NOTIFYICONDATAW data = icon_data(window);
        data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
        data.uCallbackMessage = k_icon_message;
        // The program's own icon (its first icon resource), else Windows' own.
        data.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        if (data.hIcon == nullptr) {
            data.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
        }
        copy_into(data.szTip, L"Tolvane");
        if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
            ::DestroyWindow(window);
            answer(*start, false);
            return;
        }
        owner->window = window;
        answer(*start, true);
        MSG message{};
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    });
    if (!wait_for(*start, call_timeout, stop, "start")) {
        throw NotificationServiceError("the notification area did not take the program's icon (no task bar runs)");
    }
    return DesktopNotifications(std::move(session), call_timeout);
}

std::uint32_t DesktopNotifications::notify(std::string_view summary, std::string_view body, std::stop_token stop) {
    auto call = std::make_shared<Call>();
    call->title = windows::wide(summary);
    call->text = windows::wide(body);
    auto* carried = new std::shared_ptr<Call>(call);
    if (!::PostMessageW(m_session->window, k_show_message, 0, reinterpret_cast<LPARAM>(carried))) {
        delete carried;
        throw NotificationServiceError("the notification icon's window is gone");
    }
    if (!wait_for(*call, m_call_timeout, stop, "notification")) {
        throw NotificationServiceError("the notification area refused the balloon");
    }
    // Windows gives balloons no id of their own; each is counted instead.
    static std::atomic<std::uint32_t> shown{0};
    return ++shown;
}

DesktopNotifications::DesktopNotifications(std::unique_ptr<Session> session, std::chrono::milliseconds call_timeout)
    : m_session(std::move(session)), m_call_timeout(call_timeout) {}

DesktopNotifications::~DesktopNotifications() = default;
DesktopNotifications::DesktopNotifications(DesktopNotifications&& other) noexcept = default;
DesktopNotifications& DesktopNotifications::operator=(DesktopNotifications&& other) noexcept = default;

}  // namespace tolvane::platform
