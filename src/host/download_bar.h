// The page's download bar as the host feeds it: every progress report of a
// download becomes one whole percentage for feedDownloadBar, an exact half
// going to the even neighbour, so that a bar fed by the updater download and
// one fed by the shell runtime's read alike.
#pragma once

#include <cstdint>

#include "host/page_call.h"

namespace tolvane::host {

// `current` of `total` bytes as a whole percentage, rounded to the nearest
// whole number with an exact half going to the even one (1 of 8 gives 12, 3 of
// 8 gives 38). 0 when the size is unknown (a total of 0); never more than 100,
// even when a server sends more than it announced.
int download_percentage(std::uint64_t current, std::uint64_t total);

// Calls feedDownloadBar with download_percentage(current, total). `width`
// plays no part; the page draws the bar at its own width.
void bar_custom(const PageCall& page, std::uint64_t current, std::uint64_t total, int width = 0);

}  // namespace tolvane::host
