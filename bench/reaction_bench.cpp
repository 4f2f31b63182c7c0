// Reaction time against the sandbox on loopback: from the sandbox writing the
// order list reply that first holds a new, passing order, to it receiving the
// bid for that order. Three ways of running the console beside it: discarded;
// routed through the bridge to a page that reads every frame at once; and
// routed to a page that reads slowly (a few milliseconds per frame, through a
// small receive buffer, so that the bridge's socket fills). Printed beside the
// round trip of one request on a kept-alive connection, measured in the same
// run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.h"
#include "bridge/ui_bridge.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "engine/marketplace.h"
#include "host/console_routing.h"
#include "sandbox/sandbox.h"

using namespace tolvane;
using bench::Json;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kOrders = 1000;
constexpr int kRoundTrips = 1000;
// Polls come a second or more apart in a real run, so each order's reaction
// starts with the previous order's console lines on their way; this gap
// stands for that without making the run long.
constexpr auto kBetweenOrders = std::chrono::milliseconds(3);
constexpr auto kSlowPagePerFrame = std::chrono::milliseconds(5);
constexpr int kSlowPageReceiveBuffer = 4096;

enum class Console { Discarded, PromptPage, SlowPage };

const char* name_of(Console console) {
    switch (console) {
        case Console::Discarded:
            return "console discarded";
        case Console::PromptPage:
            return "console to a prompt page";
        case Console::SlowPage:
            return "console to a slow page";
    }
    return "";
}

// The control panel page as the bridge sees it: one WebSocket with the
// bridge's token and its own Host and Origin, which first calls write_output
// and then takes every report_output call as the page does (each frame parsed
// as JSON, its text appended to the console). A slow page waits after each
// frame and reads through a small receive buffer.
class PageReader {
public:
    PageReader(const bridge::UiBridge& bridge, std::optional<std::chrono::milliseconds> pause_per_frame)
        : m_ws(m_io), m_pause(pause_per_frame) {
        auto& socket = beast::get_lowest_layer(m_ws);
        socket.open(tcp::v4());
        if (m_pause) {
            socket.set_option(asio::socket_base::receive_buffer_size(kSlowPageReceiveBuffer));
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), bridge.port()});
        const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
        m_ws.set_option(websocket::stream_base::decorator(
            [origin = "http://" + host](websocket::request_type& request) { request.set("Origin", origin); }));
        m_ws.handshake(host, std::string(bridge::kSocketPath) + "?page=index.html&token=" + bridge.token());
        m_ws.write(asio::buffer(Json{{"id", 1}, {"call", "write_output"}, {"args", Json::array()}}.dump()));
        m_thread = std::thread([this] { read_until_closed(); });
    }

    // A slow page still has frames to read once the bridge has stopped; it
    // leaves them unread.
    ~PageReader() {
        m_leaving = true;
        m_thread.join();
    }

    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    // Waits for the reply to write_output: from then on the console reaches this page.
    bool wait_until_routed() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_routed; });
    }

    // Waits until the page shows `lines` lines that read "Bid placed successfully".
    bool wait_for_bid_lines(int lines, std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_bid_lines >= lines; });
    }

    std::size_t frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    void read_until_closed() {
        beast::flat_buffer buffer;
        beast::error_code error;
        std::string open_line;
        while (!m_leaving) {
            m_ws.read(buffer, error);
            if (error) {
                return;  // the bridge stopped
            }
            const Json message = Json::parse(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            {
                std::lock_guard lock(m_mutex);
                ++m_frames;
                if (message.contains("id")) {
                    m_routed = true;
                } else if (message.value("call", "") == "report_output") {
                    const std::string text = message["args"][0].get<std::string>();
                    m_console += text;
                    if (text == "\n") {
                        m_bid_lines += open_line == "Bid placed successfully";
                        open_line.clear();
                    } else {
                        open_line += text;
                    }
                }
            }
            m_changed.notify_all();
            if (m_pause) {
                std::this_thread::sleep_for(*m_pause);
            }
        }
    }

    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    const std::optional<std::chrono::milliseconds> m_pause;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_routed = false;
    std::size_t m_frames = 0;
    int m_bid_lines = 0;
    std::string m_console;
    std::atomic<bool> m_leaving{false};
    std::thread m_thread;
};

// The bridge serving on a thread of its own, with the page's write_output.
class ServedBridge {
public:
    ServedBridge()
        : m_bridge(bridge::BridgeOptions{.web_folder = std::filesystem::temp_directory_path()}),
          m_routing([this](const std::string& function, Json args) { m_bridge.call_page(function, std::move(args)); }) {
        m_bridge.expose("write_output", 0, [this](const Json&) {
            m_routing.write_output();
            return Json();
        });
        m_serving = std::thread([this] { m_bridge.serve(); });
    }

    ~ServedBridge() { stop(); }

    ServedBridge(const ServedBridge&) = delete;
    ServedBridge& operator=(const ServedBridge&) = delete;

    bridge::UiBridge& bridge() { return m_bridge; }

    // Stops serving, which closes the page's connection.
    void stop() {
        m_bridge.stop();
        if (m_serving.joinable()) {
            m_serving.join();
        }
    }

private:
    bridge::UiBridge m_bridge;
    host::ConsoleRouting m_routing;
    std::thread m_serving;
};

struct Run {
    std::vector<double> reactions;  // µs
    std::size_t frames_read = 0;
};

// Runs kOrders new orders, one at a time, through a polling bot and returns
// each one's reaction; nothing when the bot stops reacting.
std::optional<Run> run_orders(sandbox::Sandbox& market, const core::Settings& settings, long long first_id,
                              PageReader* page) {
    core::ManualClock clock;
    auto bot =
        std::make_shared<engine::Browser>(settings, clock, std::make_shared<const Json>(bench::passing_record(50)));
    bot->user_id = 48213;
    bot->running = true;
    bot->adjustible_refresh_rate = bot->refresh_rate;
    bot->blacklist_initial_orders();
    std::thread loop([bot] { bot->check_orders(); });

    Run run;
    bool failed = false;
    for (int i = 0; i < kOrders && !failed; ++i) {
        if (!clock.wait_for_pauses(static_cast<std::size_t>(i) + 1, 30.0)) {
            std::fprintf(stderr, "the loop stopped polling\n");
            failed = true;
            break;
        }
        std::this_thread::sleep_for(kBetweenOrders);
        market.clear_records();
        const long long id = first_id + i;
        market.add_order({{"order", bench::listed_order(id, 2000)}});
        clock.advance(bot->refresh_rate);
        if (!market.wait_for_bids(1, 5.0)) {
            std::fprintf(stderr, "no bid for order %lld\n", id);
            failed = true;
            break;
        }
        const Json bids = market.bids();
        for (const auto& request : market.requests()) {
            if (request["target"].get<std::string>().find("listOrders") != std::string::npos) {
                run.reactions.push_back((bids[0]["received_at"].get<double>() - request["replied_at"].get<double>()) *
                                        1e6);
                break;
            }
        }
        market.remove_order(id);
    }
    bot->running = false;
    clock.advance(60);
    loop.join();
    if (failed) {
        return std::nullopt;
    }
    if (page != nullptr) {
        run.frames_read = page->frames();
    }
    return run;
}

std::optional<Run> run_variant(Console console, sandbox::Sandbox& market, const core::Settings& settings,
                               long long first_id) {
    if (console == Console::Discarded) {
        return run_orders(market, settings, first_id, nullptr);
    }
    ServedBridge served;
    const bool slow = console == Console::SlowPage;
    PageReader page(served.bridge(), slow ? std::optional(kSlowPagePerFrame) : std::nullopt);
    if (!page.wait_until_routed()) {
        std::fprintf(stderr, "the page did not get the console\n");
        served.stop();
        return std::nullopt;
    }
    auto run = run_orders(market, settings, first_id, &page);
    // A prompt page has seen every line; a slow one is left behind, and the
    // bridge closes it unread when it stops.
    if (run && !slow && !page.wait_for_bid_lines(kOrders, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the prompt page did not show every bid line\n");
        run.reset();
    }
    served.stop();
    return run;
}

void print_figures(const char* what, const std::vector<double>& values) {
    std::printf("%-40s p50 %6.0f us, p90 %6.0f us, p99 %6.0f us\n", what, bench::percentile(values, 0.5),
                bench::percentile(values, 0.9), bench::percentile(values, 0.99));
}

}  // namespace

int main() {
    // Console lines written outside a page variant (the bot's first line, the
    // bid replies of the discarded run) go nowhere.
    core::set_console_sink([](std::string_view) {});

    sandbox::Sandbox market;
    auto port = market.start();
    core::Settings settings;
    settings.domain_name = "http://writers.sandbox-market.com";
    settings.host_map = {"writers.sandbox-market.com:80:127.0.0.1:" + std::to_string(port)};

    std::vector<std::pair<Console, Run>> runs;
    long long first_id = 5000;
    for (Console console : {Console::Discarded, Console::PromptPage, Console::SlowPage}) {
        auto run = run_variant(console, market, settings, first_id);
        if (!run) {
            return 1;
        }
        runs.emplace_back(console, std::move(*run));
        first_id += kOrders;
    }

    net::HttpClient client(net::ClientOptions::from(settings));
    core::RealClock real;
    std::vector<double> round_trips;
    for (int i = 0; i < kRoundTrips; ++i) {
        const double start = real.now();
        client.post_form(engine::user_id_url(settings.domain_name), engine::user_id_form());
        round_trips.push_back((real.now() - start) * 1e6);
    }
    market.stop();

    const double rtt = bench::percentile(round_trips, 0.5);
    std::printf("reaction over %d orders each:\n", kOrders);
    for (const auto& [console, run] : runs) {
        print_figures(name_of(console), run.reactions);
        if (console == Console::SlowPage) {
            std::printf("%-40s %zu frames read while the orders ran\n", "", run.frames_read);
        }
    }
    print_figures("round trip on a kept-alive connection", round_trips);
    for (const auto& [console, run] : runs) {
        const double p50 = bench::percentile(run.reactions, 0.5);
        std::printf("%s: p50 minus one round trip %.0f us (target: at most 300 us), p90 / p50 %.2f (at most 1.5), "
                    "p99 %.0f us (at most 3000 us)\n",
                    name_of(console), p50 - rtt, bench::percentile(run.reactions, 0.9) / p50,
                    bench::percentile(run.reactions, 0.99));
    }
    return 0;
}
