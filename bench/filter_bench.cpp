// The filter's cost for one order: check_bid_order's eight checks with 50
// blacklisted words against a 5 KB description, once with plain words and once
// with words that are patterns. Each call is timed on its own and the figures
// are printed as p50 / p90 / p99, since the slowest orders set the delay before
// a bid. Every case runs twice: back to back, and after 1 ms of idleness before
// each call, as in the bot, where new orders arrive between polls at least
// 0.5 s apart and whatever helper threads a filter had would have gone to sleep.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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
bool measure(const char* label, bool patterns, bool idle_before_each, int calls) {
    core::Settings settings;
    core::ManualClock clock;
    engine::Browser bot(settings, clock, std::make_shared<const Json>(record_with_words(patterns)));
    const auto order = engine::collect_order_details(listed_order(1, 5 * 1024));
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < kWarmUp + calls; ++i) {
        if (idle_before_each) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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
    std::printf("check_bid_order, %s, 5 KB description, %s: p50 %.1f us, p90 %.1f us, p99 %.1f us (%d calls)\n",
                label, idle_before_each ? "1 ms idle before each" : "back to back", percentile(micros, 0.5),
                percentile(micros, 0.9), percentile(micros, 0.99), calls);
    return true;
}

}  // namespace
}  // namespace tolvane::bench

int main() {
    tolvane::core::set_console_sink([](std::string_view) {});
    bool ok = true;
    for (const bool idle : {false, true}) {
        ok = tolvane::bench::measure("50 plain words", false, idle, 5000) && ok;
        ok = tolvane::bench::measure("50 pattern words", true, idle, 1000) && ok;
    }
    return ok ? 0 : 1;
}
