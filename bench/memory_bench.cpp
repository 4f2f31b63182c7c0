// Resident memory of a bot polling the sandbox with 100,000 seen order ids.
// The sandbox runs in a child process so only the bot's memory is counted.
#include <cstdio>
#include <thread>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "sandbox_child.h"

using namespace tolvane;
using bench::Json;

int main() {
    bench::SandboxChild market([] {
        Json orders = Json::array();
        for (int i = 0; i < 40; ++i) {
            orders.push_back({{"order", bench::listed_order(99961 + i)}});
        }
        return Json{{"orders", orders}};
    });
    const std::uint16_t port = market.port();

    core::set_console_sink([](std::string_view) {});
    double before = bench::resident_mib();
    core::Settings settings;
    settings.domain_name = "http://writers.sandbox-market.com";
    settings.host_map = {"writers.sandbox-market.com:80:127.0.0.1:" + std::to_string(port)};
    Json record = bench::passing_record(50);
    record["refresh_rate"] = 0.5;
    auto bot = std::make_shared<engine::Browser>(settings, core::real_clock(), std::make_shared<const Json>(record));
    bot->begin_polling(48213);
    for (long long id = 1; id <= 100000; ++id) {
        bot->blacklisted_ids.append(id);
    }
    std::thread([bot] { bot->external_monitor(); }).detach();
    std::thread loop([bot] { bot->check_orders(); });
    std::this_thread::sleep_for(std::chrono::seconds(6));
    double polling = bench::resident_mib();
    bot->end_polling();
    loop.join();
    market.stop();

    std::printf("resident memory before the bot: %.1f MiB\n", before);
    std::printf("resident memory of the polling bot with %zu seen ids: %.1f MiB (target: at most 30 MB)\n",
                bot->blacklisted_ids.size(), polling);
    std::fflush(stdout);
    std::_Exit(0);  // nothing is left to do, and the sandbox child is gone
}
