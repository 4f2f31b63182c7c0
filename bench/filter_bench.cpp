// The filter's cost for one order: the eight checks of check_bid_order with
// 50 blacklisted words against a 5 KB description, once with plain words and
// once with words that are patterns. Each call is timed on its own and the
// figures are printed as p50 / p90 / p99, since the slowest orders set the
// delay before a bid.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "engine/order_feed.h"

namespace tolvane::bench {
namespace {

constexpr int kWarmUp = 50;

Json record_with_words(bool patterns) {
    Json record = passing_record(patterns ? 0 : 50);
    if (patterns) {
        for (int i = 0; i < 50; ++i) {
            record["blacklisted_words"].push_back("forbid+en(word)?" + std::to_string(i));
        }
    }
    return record;
}

// Times `calls` filterings of one passing order; false when the order was rejected.
bool measure(const char* label, bool patterns, int calls) {
    core::Settings settings;
    core::ManualClock clock;
    engine::Browser bot(settings, clock, std::make_shared<const Json>(record_with_words(patterns)));
    const auto order = engine::collect_order_details(listed_order(1, 5 * 1024));
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < kWarmUp + calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool passes = bot.check_bid_order(order);
        const auto end = std::chrono::steady_clock::now();
        if (!passes) {
            std::fprintf(stderr, "%s: the order was rejected\n", label);
            return false;
        }
        if (i >= kWarmUp) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    std::printf("check_bid_order, %s, 5 KB description: p50 %.1f us, p90 %.1f us, p99 %.1f us (%d calls)\n", label,
                percentile(micros, 0.5), percentile(micros, 0.9), percentile(micros, 0.99), calls);
    return true;
}

}  // namespace
}  // namespace tolvane::bench

int main() {
    tolvane::core::set_console_sink([](std::string_view) {});
    bool ok = tolvane::bench::measure("50 plain words", false, 5000);
    ok = tolvane::bench::measure("50 pattern words", true, 1000) && ok;
    return ok ? 0 : 1;
}
