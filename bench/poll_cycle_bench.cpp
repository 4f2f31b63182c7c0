// One poll cycle's own work once the reply has arrived: read the order list
// reply and skip its 40 orders, all seen, against 100,000 seen ids. Each cycle
// is timed on its own, so that the figures are percentiles of single cycles.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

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

// Runs `cycle` once per iteration, timing it alone, and reports p50, p90 and
// p99 of those times in microseconds.
template <typename Cycle>
void time_cycles(benchmark::State& state, Cycle&& cycle) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto took = cycle();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    static_assert(Clock::is_steady);
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p90_us"] = percentile(micros, 0.9);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

void poll_cycle_40_seen_of_100000(benchmark::State& state) {
    SeenBot seen;
    time_cycles(state, [&] {
        // The replies as the HTTP client hands them over; making them is not the cycle's work.
        net::Response first{200, seen.first_page, {}};
        net::Response second{200, seen.second_page, {}};
        auto start = std::chrono::steady_clock::now();
        auto orders = engine::read_order_page(std::move(first)).orders;
        auto more = engine::read_order_page(std::move(second)).orders;
        orders.insert(orders.end(), more.begin(), more.end());
        seen.bot.handle_listed_orders(orders);
        benchmark::DoNotOptimize(orders.data());
        return std::chrono::steady_clock::now() - start;
    });
    state.counters["reply_bytes"] = static_cast<double>(seen.first_page.size() + seen.second_page.size());
}
BENCHMARK(poll_cycle_40_seen_of_100000)->Unit(benchmark::kMicrosecond)->UseManualTime();

void seen_lookups_40_of_100000(benchmark::State& state) {
    SeenBot seen;
    auto orders = engine::read_order_page({200, seen.first_page, {}, {}}).orders;
    auto more = engine::read_order_page({200, seen.second_page, {}, {}}).orders;
    orders.insert(orders.end(), more.begin(), more.end());
    time_cycles(state, [&] {
        auto start = std::chrono::steady_clock::now();
        seen.bot.handle_listed_orders(orders);
        return std::chrono::steady_clock::now() - start;
    });
}
BENCHMARK(seen_lookups_40_of_100000)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace tolvane::bench

BENCHMARK_MAIN();
