#include "platform/screen.h"

#include <windows.h>

namespace tolvane::platform {

ScreenSize primary_screen_size() {
    // The primary monitor's size in the process's pixels.
    ScreenSize size{::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    if (size.width <= 0 || size.height <= 0) {
        return k_fallback_screen_size;
    }
    return size;
}

}  // namespace tolvane::platform
