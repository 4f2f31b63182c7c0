// Resident memory across restarts: a bot polling the sandbox (in a child
// process, so only the bot's memory is counted) is restarted 20 times through
// the host's lifecycle, as the page's START does while a bot runs. Each bot
// runs for real: its launch starts the real driver service, and a scripted
// browser, logged in already, stands in for Chromium. After each restart the
// new bot polls and the old one has had time to wind down before memory is
// read. Beside the memory: how many bots are still alive, the thread count,
// and the malloc arenas with the freed memory they keep, which say where
// memory goes.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "host/bot_lifecycle.h"
#include "sandbox_child.h"
#include "support/scripted_driver.h"
#include "support/temporary_folder.h"
#include "webdriver/driver_service.h"

using namespace tolvane;
using bench::Json;

namespace {

constexpr int kRestarts = 20;
constexpr double kTargetGrowthMiB = 5.0;
constexpr int kOrdersListed = 1000;
constexpr double kOrderInterval = 0.25;
constexpr double kOrderListedFor = 5.0;
// Long enough for a stopped bot's loop (a 0.5 s pause and one last poll) and
// its monitor (a quarter-second look at the flag) to end.
constexpr auto kSettle = std::chrono::milliseconds(1500);

// Counts the console lines that show the bots at work: each new bot's first
// poll, which the benchmark waits for, and the bids placed.
class BotLines {
public:
    void see(std::string_view text) {
        std::lock_guard lock(m_mutex);
        if (text == "Bid process started") {
            ++m_polling;
            m_changed.notify_all();
        } else if (text == "Bid placed successfully") {
            ++m_bids;
        }
    }
    bool wait_for_polling(int bots) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_polling >= bots; });
    }
    int bids() {
        std::lock_guard lock(m_mutex);
        return m_bids;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_polling = 0;
    int m_bids = 0;
};

std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The number of malloc arenas, the main one included, from malloc_info's report.
std::size_t arena_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    if (!report) {
        return 0;
    }
    malloc_info(0, report);
    std::fclose(report);
    std::size_t count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++count;
    }
    std::free(text);
    return count;
}

struct Snapshot {
    double resident_mib;
    std::size_t live_bots;
    std::size_t threads;
    std::size_t arenas;
    double malloc_free_mib;  // freed memory that malloc keeps in its arenas
};

}  // namespace

int main() {
    bench::SandboxChild market([] {
        // New orders keep coming, two a poll, each listed for a few seconds,
        // so every bot filters orders and bids.
        Json orders = Json::array();
        for (int i = 0; i < kOrdersListed; ++i) {
            const double appears = i * kOrderInterval;
            orders.push_back({{"order", bench::listed_order(1000 + i, 2000)},
                              {"appear_at", appears},
                              {"disappear_at", appears + kOrderListedFor}});
        }
        return Json{{"orders", orders}};
    });
    const std::uint16_t port = market.port();

    BotLines lines;
    core::set_console_sink([&](std::string_view text) { lines.see(text); });
    test::TemporaryFolder profiles;
    core::Settings settings;
    settings.domain_name = "http://writers.sandbox-market.com";
    settings.host_map = {"writers.sandbox-market.com:80:127.0.0.1:" + std::to_string(port)};
    settings.chromedriver_binary = core::Settings::built_in().chromedriver_binary;
    Json record = bench::passing_record(50);
    record.update({{"refresh_rate", 0.5},
                   {"manual_login", true},
                   {"use_proxy", false},
                   {"always_assert", false},
                   {"maintain_browser", false}});

    std::mutex bots_mutex;
    std::vector<std::weak_ptr<engine::Browser>> bots;
    host::BotLifecycle lifecycle([&](std::shared_ptr<const Json> bot_record) {
        auto bot = std::make_shared<engine::Browser>(settings, core::real_clock(), std::move(bot_record));
        if (!bot->data_input) {
            return bot;
        }
        bot->launcher.profiles_directory = profiles.path();
        // The launch's work in this process is real: the driver service with
        // its patched copy of the driver binary. Only the browser is scripted.
        bot->launcher.start_driver = [&settings, &profiles](const std::vector<std::string>&, bool) {
            auto service = std::make_shared<webdriver::DriverService>(settings.chromedriver_binary, profiles.path(),
                                                                      core::real_clock());
            auto browser = std::make_unique<testing::ScriptedDriver>(core::real_clock());
            browser->on_navigate = [&settings](testing::ScriptedDriver& page, const std::string& url) {
                if (url == settings.domain_name + "/available_orders") {
                    page.url = url;
                }
            };
            browser->on_quit = [service] { service->stop(); };
            return std::unique_ptr<webdriver::DriverHandle>(std::move(browser));
        };
        std::lock_guard lock(bots_mutex);
        bots.push_back(bot);
        return bot;
    });

    auto snapshot = [&] {
        std::size_t live = 0;
        {
            std::lock_guard lock(bots_mutex);
            for (const auto& bot : bots) {
                live += bot.expired() ? 0 : 1;
            }
        }
        return Snapshot{bench::resident_mib(), live, thread_count(), arena_count(),
                        static_cast<double>(mallinfo2().fordblks) / (1024.0 * 1024.0)};
    };

    // open_bot returns once the old bot is stopped and the new one's thread
    // is started; the new bot polls after its launch and its pause before login.
    std::vector<double> restart_ms;
    std::vector<double> polling_ms;
    auto start_and_settle = [&](int polls) {
        const auto begun = std::chrono::steady_clock::now();
        lifecycle.open_bot(record);
        const auto returned = std::chrono::steady_clock::now();
        if (!lines.wait_for_polling(polls)) {
            std::fprintf(stderr, "bot %d never polled\n", polls);
            return false;
        }
        const auto polling = std::chrono::steady_clock::now();
        restart_ms.push_back(std::chrono::duration<double, std::milli>(returned - begun).count());
        polling_ms.push_back(std::chrono::duration<double, std::milli>(polling - begun).count());
        std::this_thread::sleep_for(kSettle);
        return true;
    };

    if (!start_and_settle(1)) {
        return 1;
    }
    restart_ms.clear();
    polling_ms.clear();
    const Snapshot fresh = snapshot();
    std::printf("fresh polling bot: %.1f MiB, %zu live bots, %zu threads, %zu malloc arenas holding %.1f MiB free\n",
                fresh.resident_mib, fresh.live_bots, fresh.threads, fresh.arenas, fresh.malloc_free_mib);
    Snapshot last = fresh;
    for (int restart = 1; restart <= kRestarts; ++restart) {
        if (!start_and_settle(restart + 1)) {
            return 1;
        }
        last = snapshot();
        std::printf(
            "after restart %2d: %.1f MiB, %zu live bots, %zu threads, %zu malloc arenas holding %.1f MiB free\n",
            restart, last.resident_mib, last.live_bots, last.threads, last.arenas, last.malloc_free_mib);
    }
    lifecycle.close_bot();
    // The bot threads hold references to this frame: wait for the last bot to end.
    for (int wait = 0; wait < 200 && snapshot().live_bots > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool ended = snapshot().live_bots == 0;
    market.stop();

    std::printf("bids placed by the %d bots: %d\n", kRestarts + 1, lines.bids());
    std::printf("open_bot during a restart, p50 / p90 / p99: %.2f / %.2f / %.2f ms\n",
                bench::percentile(restart_ms, 0.5), bench::percentile(restart_ms, 0.9),
                bench::percentile(restart_ms, 0.99));
    std::printf("restart to polling, p50 / p90 / p99: %.0f / %.0f / %.0f ms\n", bench::percentile(polling_ms, 0.5),
                bench::percentile(polling_ms, 0.9), bench::percentile(polling_ms, 0.99));
    const double growth = last.resident_mib - fresh.resident_mib;
    std::printf("growth after %d restarts: %.1f MiB (target: at most %.0f MB above the fresh polling bot) %s\n",
                kRestarts, growth, kTargetGrowthMiB, growth <= kTargetGrowthMiB ? "met" : "MISSED");
    if (!ended) {
        std::fprintf(stderr, "the last bot did not end after its stop\n");
        std::fflush(stdout);
        std::_Exit(1);  // its thread still uses this frame
    }
    return 0;
}
