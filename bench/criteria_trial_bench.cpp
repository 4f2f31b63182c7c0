// Trying criteria on 30 days of a busy account: 100,000 judged orders in a
// journal on disk, each with a 1.5 KB description, replayed with criteria of
// 50 blacklisted words as the History tab's "Try these criteria" does: read
// from the journal, turned into the filter's inputs, judged by the program's
// filter on two threads. Each replay is timed whole and in its parts, and the
// figures are printed as p50 / p90 / p99 of 10 replays.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/console.h"
#include "engine/criteria_trial.h"
#include "toolkit/journal_store.h"

namespace tolvane::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kOrders = 100'000;
constexpr int kReplays = 10;
constexpr double kDays = 30;
constexpr double kNow = 1'797'681'600.0;  // 2026-12-19 12:00 UTC

toolkit::JudgedOrder journal_order(int i) {
    static const char* subjects[] = {"Nursing", "History", "Management", "Law", "Biology"};
    static const char* types[] = {"Essay", "Research paper", "Case study"};
    toolkit::JudgedOrder order;
    order.listed_at = kNow - kDays * 86400.0 + (kDays * 86400.0) * i / kOrders;
    order.account = "bench@mail.test";
    order.order_id = std::to_string(500000 + i);
    order.title = "Evidence based practice in community care " + std::to_string(i % 97);
    order.subject = subjects[i % 5];
    order.type = types[i % 3];
    order.work_type = "Writing from scratch";
    order.pages = 1 + i % 12;
    order.writer_price = 8.0 * static_cast<double>(order.pages) + (i % 9);
    order.cpp = order.writer_price / static_cast<double>(order.pages);
    order.deadline_hours = 6.0 + (i % 120);
    order.client_id = std::to_string(9000 + i % 50);
    order.received = "{\"client_id\":" + std::to_string(9000 + i % 50) + "}";
    order.description = listed_order(i, 1536)["instructions"].get<std::string>();
    order.decision = i % 4 == 0 ? toolkit::Decision::Bid : toolkit::Decision::Rejected;
    return order;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* what, const std::vector<double>& ms) {
    std::printf("%s: p50 %.0f ms, p90 %.0f ms, p99 %.0f ms (%d replays)\n", what, percentile(ms, 0.5),
                percentile(ms, 0.9), percentile(ms, 0.99), kReplays);
}

// Replays the journal at `path` kReplays times with `words` blacklisted
// words; false when it did not read every order.
bool replay(const fs::path& path, std::size_t words) {
    Json record = passing_record(words);
    record["min_cpp"] = 9;
    const auto criteria = std::make_shared<const engine::Criteria>(record);

    std::vector<double> total, querying, reading, judging, halves;
    std::int64_t would_bid = 0;
    std::int64_t orders = 0;
    auto store = toolkit::JournalStore::open_for_reading(path);
    const auto past_of = [](std::vector<toolkit::JudgedOrder> rows) {
        std::vector<engine::PastOrder> past;
        past.reserve(rows.size());
        for (auto& row : rows) {
            if (auto order = engine::past_order(std::move(row))) {
                past.push_back(std::move(*order));
            }
        }
        return past;
    };
    const double since = kNow - kDays * 86400.0;
    for (int round = 0; round < kReplays; ++round) {
        // In parts, one after the other.
        const auto start = std::chrono::steady_clock::now();
        auto rows = store.judged_since(since, "bench@mail.test");
        querying.push_back(ms_since(start));
        const auto past = past_of(std::move(rows));
        reading.push_back(ms_since(start));
        const auto judge_start = std::chrono::steady_clock::now();
        const auto result = engine::try_criteria(criteria, past, 2);
        judging.push_back(ms_since(judge_start));
        total.push_back(ms_since(start));

        // As the panel's operation does it: each half of the range read on a
        // connection of its own and judged on a thread of its own.
        const auto split_start = std::chrono::steady_clock::now();
        const double middle = since + (kNow - since) / 2;
        const auto half = [&](double from, std::optional<double> until) {
            auto own = toolkit::JournalStore::open_for_reading(path);
            return engine::try_criteria(criteria, past_of(own.judged_since(from, "bench@mail.test", until)), 1);
        };
        engine::TrialResult earlier;
        std::thread first([&] { earlier = half(since, middle); });
        const auto later = half(middle, std::nullopt);
        first.join();
        const auto split = engine::joined(std::move(earlier), later);
        halves.push_back(ms_since(split_start));
        if (split.would_bid != result.would_bid || split.orders != result.orders) {
            std::fprintf(stderr, "the halves disagree with the whole\n");
            return false;
        }
        would_bid = result.would_bid;
        orders = result.orders;
    }
    std::printf(
        "criteria trial over %lld judged orders of 30 days, 1.5 KB descriptions, %zu words; %lld would be bid\n",
        static_cast<long long>(orders), words, static_cast<long long>(would_bid));
    print("whole replay", total);
    print("the journal's query alone", querying);
    print("the query and the filter's inputs made of its rows", reading);
    print("judging on 2 threads", judging);
    print("the two halves side by side, each read and judged on a thread of its own", halves);
    return orders == kOrders;
}

}  // namespace
}  // namespace tolvane::bench

int main() {
    using namespace tolvane;
    using namespace tolvane::bench;
    core::set_console_sink([](std::string_view) {});
    const fs::path path = fs::current_path() / "criteria-trial-bench.db";
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    {
        auto store = toolkit::JournalStore::open_for_writing(path, kNow, {});
        std::vector<toolkit::JournalEntry> batch;
        for (int i = 0; i < kOrders; ++i) {
            batch.emplace_back(journal_order(i));
            if (batch.size() == 5000) {
                store.write(batch, kNow);
                batch.clear();
            }
        }
    }
    bool whole = true;
    for (const std::size_t words : {std::size_t{50}, std::size_t{10}}) {
        whole = replay(path, words) && whole;
    }
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    return whole ? 0 : 1;
}
