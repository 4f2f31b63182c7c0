// Reaction time against the sandbox on loopback: from the sandbox writing the
// order list reply that first holds a new, passing order, to it receiving the
// bid for that order. Printed beside the round trip of one request on a
// kept-alive connection, measured in the same run.
#include <cstdio>
#include <thread>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "engine/marketplace.h"
#include "sandbox/sandbox.h"

using namespace tolvane;
using bench::Json;

int main() {
    constexpr int kOrders = 300;
    core::set_console_sink([](std::string_view) {});

    sandbox::Sandbox market;
    auto port = market.start();
    core::Settings settings;
    settings.domain_name = "http://writers.sandbox-market.com";
    settings.host_map = {"writers.sandbox-market.com:80:127.0.0.1:" + std::to_string(port)};

    core::ManualClock clock;
    auto bot =
        std::make_shared<engine::Browser>(settings, clock, std::make_shared<const Json>(bench::passing_record(50)));
    bot->begin_polling(48213);
    bot->blacklist_initial_orders();
    std::thread loop([bot] { bot->check_orders(); });

    std::vector<double> reactions;
    for (int i = 0; i < kOrders; ++i) {
        if (!clock.wait_for_pauses(static_cast<std::size_t>(i) + 1, 30.0)) {
            std::fprintf(stderr, "the loop stopped polling\n");
            return 1;
        }
        market.clear_records();
        long long id = 5000 + i;
        market.add_order({{"order", bench::listed_order(id, 2000)}});
        clock.advance(bot->refresh_rate);
        Json bids;
        for (int wait = 0; wait < 5000; ++wait) {
            bids = market.bids();
            if (!bids.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (bids.empty()) {
            std::fprintf(stderr, "no bid for order %lld\n", id);
            return 1;
        }
        for (const auto& request : market.requests()) {
            if (request["target"].get<std::string>().find("listOrders") != std::string::npos) {
                reactions.push_back((bids[0]["received_at"].get<double>() - request["replied_at"].get<double>()) * 1e6);
                break;
            }
        }
        market.remove_order(id);
    }
    bot->end_polling();
    clock.advance(60);
    loop.join();

    net::HttpClient client(net::ClientOptions::from(settings));
    core::RealClock real;
    std::vector<double> round_trips;
    for (int i = 0; i < 500; ++i) {
        double start = real.now();
        client.post_form(engine::user_id_url(settings.domain_name), engine::user_id_form());
        round_trips.push_back((real.now() - start) * 1e6);
    }
    market.stop();

    double rtt = bench::percentile(round_trips, 0.5);
    double median = bench::percentile(reactions, 0.5);
    double p99 = bench::percentile(reactions, 0.99);
    std::printf("reaction over %zu orders: median %.0f us, p99 %.0f us\n", reactions.size(), median, p99);
    std::printf("round trip on a kept-alive connection: median %.0f us, p99 %.0f us\n", rtt,
                bench::percentile(round_trips, 0.99));
    std::printf("median reaction minus one round trip: %.0f us (target: at most 500 us)\n", median - rtt);
    return 0;
}
