// The bid journal's write rate. First the store alone: one transaction per
// batch of 1, 40 (one order list) and 500 rows, timed per commit. Then the
// whole journal: a producer records rows as fast as the queue takes them and
// the writer thread commits them; printed are the rows per second kept from
// the first record to the end of the flush, and what one record() costs the
// recording thread. Last, the start-up on a journal at its limit of orders.
// The database lives in a fresh folder under the current one, on the disk the
// program would use, not in a memory file system.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "support/journal_orders.h"
#include "toolkit/bid_journal.h"

using namespace tolvane;
namespace fs = std::filesystem;
using Stopwatch = std::chrono::steady_clock;

namespace {

double microseconds_since(Stopwatch::time_point start) {
    return std::chrono::duration<double, std::micro>(Stopwatch::now() - start).count();
}

// A mix like a day of polling: most orders rejected by one or two checks, one
// in ten bid on with a cover message and the marketplace's reply.
toolkit::JudgedOrder judged_order(long long n, double listed_at) {
    const bool bid = n % 10 == 0;
    toolkit::JudgedOrder order = testing::judged_order(std::to_string(4'000'000 + n), listed_at,
                                                       bid ? toolkit::Decision::Bid : toolkit::Decision::Rejected);
    order.run = 1;
    order.client_id = std::to_string(9000 + n % 50);
    if (bid) {
        order.price = 48.0;
        order.message =
            "I am ready to start now. I have written many such papers and can deliver within the "
            "deadline, with sources checked and formatted as you ask.";
        order.reply = R"({"status":"ok","bid_id":)" + std::to_string(700'000 + n) + "}";
        order.reaction_us = 300 + n % 200;
    } else if (n % 3 == 0) {
        order.rejections.push_back({"words", "!!! Blacklisted word available in assignment <<exam>>"});
    }
    return order;
}

void print_percentiles(const char* what, const std::vector<double>& values) {
    std::printf("%s: p50 %.1f us, p90 %.1f us, p99 %.1f us\n", what, bench::percentile(values, 0.5),
                bench::percentile(values, 0.9), bench::percentile(values, 0.99));
}

void store_batches(const fs::path& folder, double now) {
    for (int batch_rows : {1, 40, 500}) {
        const fs::path path = folder / ("store-" + std::to_string(batch_rows) + ".db");
        auto store = toolkit::JournalStore::open_for_writing(path, now, {});
        const int batches = batch_rows == 1 ? 2000 : batch_rows == 40 ? 500 : 100;
        std::vector<double> commits;
        long long n = 0;
        const auto start = Stopwatch::now();
        for (int b = 0; b < batches; ++b) {
            std::vector<toolkit::JournalEntry> entries;
            for (int i = 0; i < batch_rows; ++i, ++n) {
                entries.push_back(judged_order(n, now + static_cast<double>(n) * 1e-3));
            }
            const auto commit = Stopwatch::now();
            store.write(entries, now);
            commits.push_back(microseconds_since(commit));
        }
        const double seconds = microseconds_since(start) / 1e6;
        char what[96];
        std::snprintf(what, sizeof what, "store, batch of %3d rows, one commit", batch_rows);
        print_percentiles(what, commits);
        std::printf("store, batch of %3d rows: %.0f rows/s over %lld rows\n", batch_rows,
                    static_cast<double>(n) / seconds, n);
    }
}

void whole_journal(const fs::path& folder, double now) {
    constexpr long long k_rows = 100'000;
    toolkit::BidJournal journal(folder / "journal.db", toolkit::wall_clock());
    journal.flush();
    std::vector<double> records;
    records.reserve(k_rows);
    long long refused = 0;
    const auto start = Stopwatch::now();
    for (long long n = 0; n < k_rows; ++n) {
        toolkit::JudgedOrder order = judged_order(n, now + static_cast<double>(n) * 1e-3);
        while (true) {
            const auto call = Stopwatch::now();
            const bool taken = journal.record(order);
            records.push_back(microseconds_since(call));
            if (taken) {
                break;
            }
            // The queue is full: let the writer catch up, as a real poll's pause would.
            ++refused;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    journal.flush();
    const double seconds = microseconds_since(start) / 1e6;
    const auto counts = journal.counts();
    std::printf(
        "journal, %lld rows recorded as fast as the queue takes them: %.0f rows/s kept "
        "(kept %lld, refused while full %lld, lost %lld)\n",
        k_rows, static_cast<double>(counts.kept) / seconds, static_cast<long long>(counts.kept), refused,
        static_cast<long long>(counts.lost));
    print_percentiles("journal, one record() on the recording thread", records);
}

// The start-up's own cost on a journal at its limit: the check for damage
// reads every page, then the pruning finds nothing to remove.
void start_up(const fs::path& folder, double now) {
    const toolkit::JournalLimits limits;
    const fs::path path = folder / "full.db";
    {
        auto store = toolkit::JournalStore::open_for_writing(path, now, limits);
        std::vector<toolkit::JournalEntry> entries;
        for (long long n = 0; n < limits.max_orders; ++n) {
            entries.push_back(judged_order(n, now - static_cast<double>(limits.max_orders - n)));
            if (entries.size() == 1000) {
                store.write(entries, now);
                entries.clear();
            }
        }
    }
    std::vector<double> opens;
    for (int i = 0; i < 7; ++i) {
        const auto start = Stopwatch::now();
        toolkit::JournalStore::open_for_writing(path, now, limits);
        opens.push_back(microseconds_since(start) / 1000.0);
    }
    std::printf("start-up on %lld orders (%.0f MiB): p50 %.1f ms, p90 %.1f ms, p99 %.1f ms over %zu opens\n",
                static_cast<long long>(limits.max_orders), static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0),
                bench::percentile(opens, 0.5), bench::percentile(opens, 0.9), bench::percentile(opens, 0.99),
                opens.size());
}

}  // namespace

int main() {
    core::set_console_sink([](std::string_view) {});
    std::string pattern = (fs::current_path() / "journal-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    const double now = toolkit::wall_clock().now();
    store_batches(folder, now);
    whole_journal(folder, now);
    start_up(folder, now);
    fs::remove_all(folder);
    std::printf("target: at least 5000 rows/s kept on 2 cores\n");
    return 0;
}
