// One poll cycle's own work once the reply has arrived: read the order list
// reply and skip its 40 orders, all seen, against 100,000 seen ids.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "engine/order_list.h"

namespace tolvane::bench {
namespace {

struct SeenBot {
    core::Settings settings;
    core::ManualClock clock;
    engine::Browser bot{settings, clock, std::make_shared<const Json>(passing_record(50))};
    std::string first_page;
    std::string second_page;

    SeenBot() {
        core::set_console_sink([](std::string_view) {});
        for (long long id = 1; id <= 100000; ++id) {
            bot.blacklisted_ids.append(id);
        }
        // The 40 listed orders are the newest seen ones.
        Json first = {{"orders", Json::array()}, {"all_orders_count", 40}};
        Json second = first;
        for (long long id = 99961; id <= 100000; ++id) {
            (id <= 99980 ? first : second)["orders"].push_back(listed_order(id));
        }
        first_page = first.dump();
        second_page = second.dump();
    }
};

void poll_cycle_40_seen_of_100000(benchmark::State& state) {
    SeenBot seen;
    for (auto _ : state) {
        // The replies as the HTTP client hands them over; making them is not the cycle's work.
        state.PauseTiming();
        net::Response first{200, seen.first_page};
        net::Response second{200, seen.second_page};
        state.ResumeTiming();
        auto orders = engine::read_order_page(std::move(first)).orders;
        auto more = engine::read_order_page(std::move(second)).orders;
        orders.insert(orders.end(), more.begin(), more.end());
        seen.bot.handle_listed_orders(orders);
        benchmark::DoNotOptimize(orders.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(seen.first_page.size() + seen.second_page.size());
}
BENCHMARK(poll_cycle_40_seen_of_100000)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void seen_lookups_40_of_100000(benchmark::State& state) {
    SeenBot seen;
    auto orders = engine::read_order_page({200, seen.first_page, {}}).orders;
    auto more = engine::read_order_page({200, seen.second_page, {}}).orders;
    orders.insert(orders.end(), more.begin(), more.end());
    for (auto _ : state) {
        seen.bot.handle_listed_orders(orders);
    }
}
BENCHMARK(seen_lookups_40_of_100000)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tolvane::bench

BENCHMARK_MAIN();
