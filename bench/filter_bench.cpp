// The filter's cost for one order: eight checks plus one task per blacklisted
// word on the bot's worker pool, with 50 words against a 5 KB description.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "engine/order_feed.h"

namespace tolvane::bench {
namespace {

void check_bid_order_50_words_5kb(benchmark::State& state) {
    core::set_console_sink([](std::string_view) {});
    core::Settings settings;
    core::ManualClock clock;
    engine::Browser bot(settings, clock, std::make_shared<const Json>(passing_record(50)));
    auto order = engine::collect_order_details(listed_order(1, 5 * 1024));
    bot.check_bid_order(order);  // compiles the word patterns once, as the first order of a run does
    for (auto _ : state) {
        bot.check_bid_order(order);
        if (!bot.bid_current_order) {
            state.SkipWithError("the order was rejected");
        }
    }
}
BENCHMARK(check_bid_order_50_words_5kb)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(true);

void check_bid_order_50_regex_words_5kb(benchmark::State& state) {
    core::set_console_sink([](std::string_view) {});
    core::Settings settings;
    core::ManualClock clock;
    Json record = passing_record(0);
    for (int i = 0; i < 50; ++i) {
        record["blacklisted_words"].push_back("forbid+en(word)?" + std::to_string(i));
    }
    engine::Browser bot(settings, clock, std::make_shared<const Json>(record));
    auto order = engine::collect_order_details(listed_order(1, 5 * 1024));
    bot.check_bid_order(order);
    for (auto _ : state) {
        bot.check_bid_order(order);
    }
}
BENCHMARK(check_bid_order_50_regex_words_5kb)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tolvane::bench

BENCHMARK_MAIN();
