// Reaction time against the sandbox on loopback: from the sandbox writing the
// order list reply that first holds a new, passing order, to it receiving the
// bid for that order. Three ways of running the console beside it: discarded;
// routed through the bridge to a page that reads every frame at once; and
// routed to a page that reads slowly (a few milliseconds per frame, through a
// small receive buffer, so that the bridge's socket fills); and the prompt
// page again with a bid journal on the disk that keeps every other order, its
// dashboard pushed to the page: the orders after a kept one against those
// after one it was not told of, in the same run, show what keeping an order
// costs the orders that follow it; and the prompt page with every bid posted
// to a webhook that reads each post and never answers, beside which the time
// from each bid to its post reaching the hook is printed too. Printed beside
// the round trip of one request on a kept-alive connection, measured in the
// same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.h"
#include "bridge/ui_bridge.h"
#include "core/clock.h"
#include "core/console.h"
#include "engine/browser.h"
#include "engine/marketplace.h"
#include "host/console_routing.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "host/run_journal.h"
#include "sandbox/sandbox.h"
#include "toolkit/bid_journal.h"

using namespace tolvane;
using bench::Json;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kOrders = 500;
constexpr int kRoundTrips = 1000;
// Polls come a second or more apart in a real run, so an order's console
// lines and the page's work on them are long over when the next order comes.
// This gap stands for that without making the run long.
constexpr auto kBetweenOrders = std::chrono::milliseconds(20);
constexpr auto kSlowPagePerFrame = std::chrono::milliseconds(5);
constexpr int kSlowPageReceiveBuffer = 4096;
constexpr int kNeighbours = 2;
// Reactions above this many µs form the slow group.
constexpr double kSlowGroup = 1000;

enum class Console { Discarded, PromptPage, SlowPage, PromptPageWithJournal, PromptPageWithHungWebhook };

const char* name_of(Console console) {
    switch (console) {
        case Console::Discarded:
            return "console discarded";
        case Console::PromptPage:
            return "console to a prompt page";
        case Console::SlowPage:
            return "console to a slow page";
        case Console::PromptPageWithJournal:
            return "prompt page, journal on and off";
        case Console::PromptPageWithHungWebhook:
            return "prompt page, webhook hung";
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

// A webhook that takes every connection, reads the post that comes on it
// and never answers, so that each try of a post waits out its time-out. It
// notes when each post's order arrived, on the sandbox's clock.
class HungHook {
public:
    explicit HungHook(std::function<double()> clock)
        : m_clock(std::move(clock)), m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~HungHook() {
        m_io.stop();
        m_thread.join();
    }
    HungHook(const HungHook&) = delete;
    HungHook& operator=(const HungHook&) = delete;

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    // When the first post for each order arrived.
    std::map<std::string, double> first_arrivals() {
        std::lock_guard lock(m_mutex);
        return m_first;
    }

private:
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
    };

    void accept() {
        m_acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) {
                return;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            m_open.push_back(connection);
            beast::http::async_read(connection->socket, connection->buffer, connection->request,
                                    [this, connection](beast::error_code read_error, std::size_t) {
                                        if (!read_error) {
                                            note(connection->request.body());
                                        }
                                    });
            accept();
        });
    }

    void note(const std::string& body) {
        const double at = m_clock();
        const Json post = Json::parse(body, nullptr, false);
        if (!post.is_object() || !post.contains("order")) {
            return;
        }
        std::lock_guard lock(m_mutex);
        m_first.emplace(post["order"].get<std::string>(), at);
    }

    std::function<double()> m_clock;
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    // Every connection stays open, unanswered, until the hook goes.
    std::vector<std::shared_ptr<Connection>> m_open;
    std::mutex m_mutex;
    std::map<std::string, double> m_first;
    std::thread m_thread;
};

// Desktop notifications are off in the webhook variant.
class NoDesktop : public host::NotificationChannel {
public:
    void send(const host::Event&, std::stop_token) override {}
    std::string failure_line(std::string_view, int) const override { return {}; }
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
    // With the journal: the reactions of the orders after a kept order, and
    // after one the journal was not told of.
    std::vector<double> after_kept;
    std::vector<double> after_not_kept;
    std::size_t frames_read = 0;
    // When the sandbox received each order's bid, and with the hung webhook
    // how long after that its post reached the hook (ms), in the order of
    // the bids; none for a post that never arrived.
    std::vector<std::pair<std::string, double>> bids_at;
    std::vector<std::optional<double>> notification_lags;
};

// Runs kOrders new orders, one at a time, through a polling bot and returns
// each one's reaction; nothing when the bot stops reacting.
std::optional<Run> run_orders(sandbox::Sandbox& market, const core::Settings& settings, long long first_id,
                              PageReader* page, host::RunJournal* journal, const Json& record, bool keep_every_other) {
    core::ManualClock clock;
    auto bot = std::make_shared<engine::Browser>(settings, clock, std::make_shared<const Json>(record));
    if (journal != nullptr) {
        journal->run_started(*bot);
    }
    if (keep_every_other) {
        bot->on_order_judged = [keep = bot->on_order_judged](toolkit::JudgedOrder order) {
            if (std::stoll(order.order_id) % 2 == 0) {
                keep(std::move(order));
            }
        };
    }
    bot->begin_polling(48213);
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
                const double reaction =
                    (bids[0]["received_at"].get<double>() - request["replied_at"].get<double>()) * 1e6;
                run.reactions.push_back(reaction);
                run.bids_at.emplace_back(std::to_string(id), bids[0]["received_at"].get<double>());
                // The journal keeps the even orders.
                if (keep_every_other && i > 0) {
                    ((id - 1) % 2 == 0 ? run.after_kept : run.after_not_kept).push_back(reaction);
                }
                break;
            }
        }
        market.remove_order(id);
    }
    bot->end_polling();
    clock.advance(60);
    loop.join();
    if (journal != nullptr) {
        journal->run_ended(*bot);
    }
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
        return run_orders(market, settings, first_id, nullptr, nullptr, bench::passing_record(50), false);
    }
    ServedBridge served;
    // The journal as the program keeps it: in a folder of its own, with the
    // dashboard pushed to the page while orders are recorded.
    std::optional<std::filesystem::path> folder;
    std::unique_ptr<toolkit::BidJournal> journal;
    std::unique_ptr<host::JournalView> view;
    std::shared_ptr<host::RunJournal> runs;
    std::unique_ptr<host::Notifications> notifications;
    std::optional<HungHook> hook;
    Json record = bench::passing_record(50);
    if (console == Console::PromptPageWithHungWebhook) {
        hook.emplace([&market] { return market.now(); });
        record["notifications"] = {{"events", {"bid_placed"}},
                                   {"desktop", false},
                                   {"webhook_url", "http://127.0.0.1:" + std::to_string(hook->port()) + "/hook"}};
        notifications = std::make_unique<host::Notifications>([] { return std::make_unique<NoDesktop>(); });
    }
    if (console == Console::PromptPageWithJournal || console == Console::PromptPageWithHungWebhook) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "no folder for the journal\n");
            return std::nullopt;
        }
        folder = pattern;
        journal = std::make_unique<toolkit::BidJournal>(*folder / "journal.db", toolkit::wall_clock());
        view = std::make_unique<host::JournalView>(journal.get(), toolkit::wall_clock(), std::nullopt,
                                                   [&served](const std::string& function, Json args) {
                                                       served.bridge().call_page(function, std::move(args));
                                                   });
        runs = std::make_shared<host::RunJournal>(journal.get(), *view, notifications.get());
    }
    const bool slow = console == Console::SlowPage;
    PageReader page(served.bridge(), slow ? std::optional(kSlowPagePerFrame) : std::nullopt);
    if (!page.wait_until_routed()) {
        std::fprintf(stderr, "the page did not get the console\n");
        served.stop();
        return std::nullopt;
    }
    const bool keep_every_other = console == Console::PromptPageWithJournal;
    auto run = run_orders(market, settings, first_id, &page, runs.get(), record, keep_every_other);
    if (notifications) {
        // A second for the last bids' posts, then what the channel still
        // holds is left behind.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (run) {
            const auto arrivals = hook->first_arrivals();
            for (const auto& [order, bid_at] : run->bids_at) {
                const auto arrival = arrivals.find(order);
                run->notification_lags.push_back(
                    arrival == arrivals.end() ? std::nullopt : std::optional((arrival->second - bid_at) * 1e3));
            }
        }
        notifications->stop(std::chrono::milliseconds(100));
    }
    if (runs) {
        journal->flush();
        // Half the orders or all of them, and the run's own row.
        if (journal->counts().kept < (keep_every_other ? kOrders / 2 : kOrders) + 1) {
            std::fprintf(stderr, "the journal kept %lld rows of %d orders\n",
                         static_cast<long long>(journal->counts().kept), kOrders);
            run.reset();
        }
        runs->detach();
        view.reset();
        journal.reset();
        std::filesystem::remove_all(*folder);
    }
    // A prompt page has seen every line; a slow one is left behind, and the
    // bridge closes it unread when it stops.
    if (run && !slow && !page.wait_for_bid_lines(kOrders, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the prompt page did not show every bid line\n");
        run.reset();
    }
    served.stop();
    return run;
}

// Processes that keep a core busy beside the bot, as the page's browser and
// a marketplace stand-in do when they share a small machine with it. They
// inherit the benchmark's cores, so on two cores the bot has none to itself
// and every hand-over to another thread can wait behind them for a time slice.
class BusyNeighbours {
public:
    explicit BusyNeighbours(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spins = 0;
                while (true) {
                    spins = spins + 1;
                }
            }
            if (pid > 0) {
                m_pids.push_back(pid);
            }
        }
    }
    ~BusyNeighbours() {
        for (const pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyNeighbours(const BusyNeighbours&) = delete;
    BusyNeighbours& operator=(const BusyNeighbours&) = delete;

private:
    std::vector<pid_t> m_pids;
};

std::vector<double> round_trips(const core::Settings& settings) {
    net::HttpClient client(net::ClientOptions::from(settings));
    core::RealClock real;
    std::vector<double> times;
    for (int i = 0; i < kRoundTrips; ++i) {
        const double start = real.now();
        client.post_form(engine::user_id_url(settings.domain_name), engine::user_id_form());
        times.push_back((real.now() - start) * 1e6);
    }
    return times;
}

// How long after its bid each post reached the hung hook: for the first ten
// bids, as a writer who starts the bot meets them, and for all of them.
void print_notification_lags(const std::vector<std::optional<double>>& lags) {
    const auto arrived_within = [&lags](std::size_t first, std::size_t count, double limit_ms) {
        std::size_t n = 0;
        for (std::size_t i = first; i < std::min(first + count, lags.size()); ++i) {
            n += lags[i] && *lags[i] <= limit_ms ? 1 : 0;
        }
        return n;
    };
    std::string first_ten;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, lags.size()); ++i) {
        char cell[32];
        std::snprintf(cell, sizeof cell, lags[i] ? "%.0f" : "-", lags[i].value_or(0));
        if (i > 0) {
            first_ten += ' ';
        }
        first_ten += cell;
    }
    std::vector<double> arrived;
    for (const auto& lag : lags) {
        if (lag) {
            arrived.push_back(*lag);
        }
    }
    std::printf(
        "  webhook hung, from each bid to its post at the hook: the first ten bids (ms, - for none) %s; "
        "%zu of 10 within 1 s\n",
        first_ten.c_str(), arrived_within(0, 10, 1000));
    std::printf("  webhook hung, all %zu bids: %zu posts arrived, %zu within 1 s", lags.size(), arrived.size(),
                arrived_within(0, lags.size(), 1000));
    if (!arrived.empty()) {
        std::printf("; p50 %.0f ms, p90 %.0f ms, max %.0f ms", bench::percentile(arrived, 0.5),
                    bench::percentile(arrived, 0.9), *std::max_element(arrived.begin(), arrived.end()));
    }
    std::printf("\n");
}

void print_figures(const std::string& what, const std::vector<double>& values) {
    const auto slow = std::count_if(values.begin(), values.end(), [](double value) { return value > kSlowGroup; });
    std::printf("  %-38s p50 %6.0f us, p90 %6.0f us, p99 %6.0f us, %4td over %.0f ms\n", what.c_str(),
                bench::percentile(values, 0.5), bench::percentile(values, 0.9), bench::percentile(values, 0.99), slow,
                kSlowGroup / 1000);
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

    std::printf("reaction over %d orders each, from the list reply to the bid received:\n", kOrders);
    long long first_id = 5000;
    for (const int neighbours : {0, kNeighbours}) {
        BusyNeighbours busy(neighbours);
        std::vector<std::pair<Console, Run>> runs;
        for (Console console : {Console::Discarded, Console::PromptPage, Console::SlowPage,
                                Console::PromptPageWithJournal, Console::PromptPageWithHungWebhook}) {
            auto run = run_variant(console, market, settings, first_id);
            if (!run) {
                return 1;
            }
            runs.emplace_back(console, std::move(*run));
            first_id += kOrders;
        }
        const auto trips = round_trips(settings);

        std::printf(neighbours == 0 ? "alone:\n" : "beside %d busy processes:\n", neighbours);
        for (const auto& [console, run] : runs) {
            print_figures(name_of(console), run.reactions);
        }
        print_figures("round trip on a kept-alive connection", trips);
        const double rtt = bench::percentile(trips, 0.5);
        for (const auto& [console, run] : runs) {
            const double p50 = bench::percentile(run.reactions, 0.5);
            const std::string read = console == Console::SlowPage
                                         ? "; the page read " + std::to_string(run.frames_read) + " frames meanwhile"
                                         : "";
            std::printf(
                "  %s: p50 minus one round trip %.0f us (target: at most 300), p90 / p50 %.2f (at most 1.5), "
                "p99 %.0f us (at most 3000)%s\n",
                name_of(console), p50 - rtt, bench::percentile(run.reactions, 0.9) / p50,
                bench::percentile(run.reactions, 0.99), read.c_str());
        }
        for (const auto& [console, run] : runs) {
            if (console == Console::PromptPageWithJournal) {
                print_figures("  after an order the journal kept", run.after_kept);
                print_figures("  after an order it was not told of", run.after_not_kept);
                std::printf(
                    "  journal on against off, same run: p50 %+.1f %% (target: at most +5 %%)\n",
                    (bench::percentile(run.after_kept, 0.5) / bench::percentile(run.after_not_kept, 0.5) - 1) * 100);
            }
            if (console == Console::PromptPageWithHungWebhook) {
                print_notification_lags(run.notification_lags);
            }
        }
    }
    market.stop();
    return 0;
}
