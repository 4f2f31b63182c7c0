#include "host/download_bar.h"

namespace tolvane::host {

namespace {

// Wide enough for any byte count times 100.
__extension__ using Wide = unsigned __int128;

}  // namespace

int download_percentage(std::uint64_t current, std::uint64_t total) {
    if (total == 0) {
        return 0;
    }
    if (current >= total) {
        return 100;
    }
    // Integer arithmetic keeps the halves exact: as a double, 100 * 1 / 8 is
    // 12.5 exactly, but other fractions would round before the tie is seen.
    const Wide scaled = static_cast<Wide>(current) * 100;
    auto whole = static_cast<std::uint64_t>(scaled / total);
    const auto remainder = static_cast<std::uint64_t>(scaled % total);
    // remainder < total, so comparing it with total - remainder cannot overflow.
    const std::uint64_t rest = total - remainder;
    if (remainder > rest || (remainder == rest && whole % 2 == 1)) {
        ++whole;
    }
    return static_cast<int>(whole);
}

void bar_custom(const PageCall& page, std::uint64_t current, std::uint64_t total, int /*width*/) {
    page("feedDownloadBar", core::Json::array({download_percentage(current, total)}));
}

}  // namespace tolvane::host
