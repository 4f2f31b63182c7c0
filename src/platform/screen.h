// The primary screen's size in pixels, which places and sizes the control
// panel's window. It is read from the X display named by $DISPLAY; without a
// display, or when it cannot be reached, a common laptop size stands in.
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

// The default screen of the display named by $DISPLAY.
ScreenSize primary_screen_size();

// The default screen of the display `display_name` (such as ":0"); the
// fallback size when it is absent or empty, cannot be opened or reports no
// size. Connects to the display, so it is meant to be called once, at start-up.
ScreenSize primary_screen_size(const std::optional<std::string>& display_name);

}  // namespace tolvane::platform
