#include "platform/window_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <vector>

namespace tolvane::platform {

namespace {

// Closes the display on every path out.
class DisplayConnection {
public:
    explicit DisplayConnection(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {}
    ~DisplayConnection() {
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
    }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;
    Display* get() const { return m_display; }

private:
    Display* m_display;
};

// The window's children, bottom of the stack first; none when it has gone.
std::vector<Window> children_of(Display* display, Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
        found.assign(children, children + count);
        XFree(children);
    }
    return found;
}

// The first CARDINAL of `property` on `window`, when it has one.
std::optional<unsigned long> cardinal(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &remaining,
                           &data) == Success &&
        data != nullptr) {
        if (format == 32 && items == 1) {
            // Xlib hands 32-bit items over as longs.
            value = *reinterpret_cast<unsigned long*>(data);
        }
        XFree(data);
    }
    return value;
}

bool has_property(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format,
                                          &items, &remaining, &data) == Success &&
                       type != None;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

// Errors for windows that go while they are looked at are no failure here.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

int bring_windows_to_front(ProcessId process) {
    const char* display = std::getenv("DISPLAY");
    return bring_windows_to_front(process, display == nullptr ? std::nullopt : std::optional<std::string>(display));
}

int bring_windows_to_front(ProcessId process, const std::optional<std::string>& display_name) {
    // XOpenDisplay reads $DISPLAY itself when handed an empty name; an empty
    // name is taken as "no display" here.
    if (!display_name || display_name->empty() || process <= 0) {
        return 0;
    }
    const DisplayConnection connection(*display_name);
    Display* display = connection.get();
    if (display == nullptr) {
        return 0;
    }
    const auto previous_handler = XSetErrorHandler(ignore_errors);
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom state_atom = XInternAtom(display, "WM_STATE", False);
    const Atom active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom manager_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const bool managed = has_property(display, root, manager_atom);

    // The process's windows: a top-level window, or under a window manager
    // that frames its clients, a child of a top-level frame. Of those, the
    // ones on view or that a window manager keeps (minimised ones included),
    // not the hidden helpers a browser keeps unmapped.
    std::vector<Window> windows;
    const auto consider = [&](Window window) {
        if (cardinal(display, window, pid_atom) != static_cast<unsigned long>(process)) {
            return false;
        }
        XWindowAttributes attributes{};
        const bool viewable = XGetWindowAttributes(display, window, &attributes) != 0 &&
                              attributes.map_state == IsViewable && attributes.c_class == InputOutput;
        if (viewable || has_property(display, window, state_atom)) {
            windows.push_back(window);
        }
        return true;
    };
    for (const Window top : children_of(display, root)) {
        if (!consider(top)) {
            for (const Window child : children_of(display, top)) {
                consider(child);
            }
        }
    }

    for (const Window window : windows) {
        if (managed) {
            // Source 2: a request on the user's behalf, which window managers
            // that prevent focus stealing still grant.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = active_atom;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XMapRaised(display, window);
        } else {
            XMapRaised(display, window);
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
        }
    }
    XSync(display, False);
    XSetErrorHandler(previous_handler);
    return static_cast<int>(windows.size());
}

}  // namespace tolvane::platform
