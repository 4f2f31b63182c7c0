// Bringing a process's window to the front, on an Xvfb display of the test's
// own without a window manager: two windows of two processes, the one asked
// for below the other, and a hidden helper window of the same process that
// must stay hidden.
#include "platform/window_focus.h"

// Before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

class XvfbDisplay {
public:
    XvfbDisplay() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            return;
        }
        // A display number no other server holds.
        for (int number = 300 + ::getpid() % 400;; ++number) {
            if (!fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                m_name = ":" + std::to_string(number);
                break;
            }
        }
        m_server = ::fork();
        if (m_server == 0) {
            ::execl("/usr/bin/Xvfb", "Xvfb", m_name.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 100 && m_display == nullptr; ++attempt) {
            ::usleep(50 * 1000);
            m_display = XOpenDisplay(m_name.c_str());
        }
    }
    ~XvfbDisplay() {
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    Display* get() const { return m_display; }
    const std::string& name() const { return m_name; }

    // A top-level window that `process` shows, mapped when `shown`.
    Window window_of(pid_t process, bool shown) {
        const Window window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, 0, 0);
        const long pid = process;
        XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        if (shown) {
            XMapWindow(m_display, window);
        }
        XSync(m_display, False);
        return window;
    }

    // The root's children, bottom of the stack first.
    std::vector<Window> stack() const {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count);
        std::vector<Window> found(children, children + count);
        XFree(children);
        return found;
    }

    Window focus() const {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focused, &revert);
        return focused;
    }

private:
    std::string m_name;
    pid_t m_server = -1;
    Display* m_display = nullptr;
};

TEST(WindowFocusTest, TheProcessWindowOnViewComesToTheTopWithTheFocusAndItsHiddenHelperStaysHidden) {
    XvfbDisplay x;
    if (x.get() == nullptr) {
        GTEST_SKIP() << "no Xvfb display could be started";
    }
    const pid_t panel = 424242;
    const Window asked = x.window_of(panel, true);
    const Window helper = x.window_of(panel, false);
    const Window other = x.window_of(434343, true);
    ASSERT_EQ(x.stack().back(), other) << "the other process's window starts on top";

    EXPECT_EQ(bring_windows_to_front(panel, x.name()), 1);
    XSync(x.get(), False);
    EXPECT_EQ(x.stack().back(), asked) << "the window asked for is on top";
    EXPECT_EQ(x.focus(), asked);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.get(), helper, &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped) << "the hidden helper stays hidden";
}

TEST(WindowFocusTest, NoWindowOrNoDisplayBringsNothingForward) {
    XvfbDisplay x;
    if (x.get() == nullptr) {
        GTEST_SKIP() << "no Xvfb display could be started";
    }
    x.window_of(434343, true);
    EXPECT_EQ(bring_windows_to_front(515151, x.name()), 0) << "a process that shows no window";
    for (const auto& display : std::vector<std::optional<std::string>>{std::nullopt, "", ":9871"}) {
        EXPECT_EQ(bring_windows_to_front(434343, display), 0) << display.value_or("(none)");
    }
}

}  // namespace
}  // namespace tolvane::platform
