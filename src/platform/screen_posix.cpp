#include "platform/screen.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace tolvane::platform {

ScreenSize primary_screen_size() {
    const char* display = std::getenv("DISPLAY");
    return primary_screen_size(display == nullptr ? std::nullopt : std::optional<std::string>(display));
}

ScreenSize primary_screen_size(const std::optional<std::string>& display_name) {
    // XOpenDisplay reads $DISPLAY itself when handed an empty name; an empty
    // name is taken as "no display" here, so the caller's answer is the one used.
    if (!display_name || display_name->empty()) {
        return k_fallback_screen_size;
    }
    Display* display = XOpenDisplay(display_name->c_str());
    if (display == nullptr) {
        return k_fallback_screen_size;
    }
    // Both figures come from the connection set-up the server already sent,
    // so no request is made that could fail after the display was opened.
    const int screen = DefaultScreen(display);
    ScreenSize size{DisplayWidth(display, screen), DisplayHeight(display, screen)};
    XCloseDisplay(display);
    if (size.width <= 0 || size.height <= 0) {
        return k_fallback_screen_size;
    }
    return size;
}

}  // namespace tolvane::platform
