// The primary screen's size in pixels, which places and sizes the control
// panel's window. On Linux it is read from the X display named by $DISPLAY,
// on Windows from the system's metrics; without a display, or when it cannot
// be reached, a common laptop size stands in.
#pragma once

#include <optional>
#include <string>

namespace tolvane::platform {

struct ScreenSize {
    int width = 0;
    int height = 0;

    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

inline constexpr ScreenSize k_fallback_screen_size{1366, 768};

// Linux: the default screen of the display named by $DISPLAY. Windows: the
// primary monitor.
ScreenSize primary_screen_size();

#if !defined(_WIN32)

// The default screen of the display `display_name` (such as ":0"); the
// fallback size when it is absent or empty, cannot be opened or reports no
// size. Connects to the display, so it is meant to be called once, at start-up.
ScreenSize primary_screen_size(const std::optional<std::string>& display_name);
#endif

}  // namespace tolvane::platform
