// The download bar's percentage: ties go to the even neighbour, and a
// download whose size is unknown shows an empty bar rather than failing.
#include "host/download_bar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/page_recorder.h"

namespace tolvane::host {
namespace {

// The halves show the rule: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38, 199 of 200
// is 99.5 and gives 100. A total of 0 gives 0, and 9 of 8 stops at 100. The cases near the largest
// 64-bit number fail if the sum is done as current * 100 in 64 bits, which would wrap.
TEST(DownloadBarTest, PercentagesRoundToTheNearestWithHalvesToTheEvenNeighbour) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t current;
        std::uint64_t total;
        int percent;
    } cases[] = {
        {0, 8, 0},
        {1, 8, 12},
        {3, 8, 38},
        {5, 8, 62},
        {7, 8, 88},
        {8, 8, 100},
        {1, 200, 0},
        {3, 200, 2},
        {1, 3, 33},
        {2, 3, 67},
        {1, 40, 2},
        {199, 200, 100},
        {0, 0, 0},
        {5, 0, 0},
        {9, 8, 100},
        {most / 2, most, 50},
        {most - 1, most, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_percentage(c.current, c.total), c.percent) << c.current << " of " << c.total;
    }
}

// Widths 80 and 0 both give 12 for 1 of 8, and the width may be left out.
TEST(DownloadBarTest, EveryReportFeedsTheBarOnceAndTheWidthPlaysNoPart) {
    testing::PageRecorder page;
    bar_custom(page.page(), 1, 8, 80);
    bar_custom(page.page(), 1, 8, 0);
    bar_custom(page.page(), 3, 8);
    EXPECT_EQ(page.calls_of("feedDownloadBar"),
              (std::vector<core::Json>{core::Json::array({12}), core::Json::array({12}), core::Json::array({38})}));
    EXPECT_EQ(page.calls().size(), 3u);
}

}  // namespace
}  // namespace tolvane::host
