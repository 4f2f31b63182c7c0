// What Notifier::report costs the thread that reports, which is the bot's
// own thread on the way from one bid to the next order: with the channels'
// threads asleep (events far apart, as bids are), and with one channel whose
// every thread is hung in a send behind its full queue (every report pushes
// the oldest waiting event out).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "host/notifier.h"

using namespace tolvane;

namespace {

class CountingChannel final : public host::NotificationChannel {
public:
    explicit CountingChannel(std::atomic<std::size_t>& sent) : m_sent(sent) {}
    void send(const host::Event&, std::stop_token) override { ++m_sent; }
    std::string failure_line(std::string_view, int) const override { return {}; }

private:
    std::atomic<std::size_t>& m_sent;
};

// Hangs in every send until released or stopped.
class HungChannel final : public host::NotificationChannel {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable_any opened;
        bool open = false;
    };
    explicit HungChannel(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    void send(const host::Event&, std::stop_token stop) override {
        std::unique_lock lock(m_gate->mutex);
        m_gate->opened.wait(lock, stop, [this] { return m_gate->open; });
    }
    std::string failure_line(std::string_view, int) const override { return {}; }

private:
    std::shared_ptr<Gate> m_gate;
};

host::Event bid(int order) {
    return {host::BidPlaced{std::to_string(order), "Evidence based practice in community care", 8, 96.0}};
}

void print_figures(const char* what, const std::vector<double>& micros) {
    std::printf("%s: p50 %.1f us, p90 %.1f us, p99 %.1f us over %zu reports\n", what, bench::percentile(micros, 0.5),
                bench::percentile(micros, 0.9), bench::percentile(micros, 0.99), micros.size());
}

}  // namespace

int main() {
    constexpr int kReports = 5000;
    using Clock = std::chrono::steady_clock;
    auto micros_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };

    {
        // Two channels that take each event at once; each report waits for
        // both to be done before the next, so that it finds their threads asleep.
        std::atomic<std::size_t> first = 0;
        std::atomic<std::size_t> second = 0;
        std::vector<std::unique_ptr<host::NotificationChannel>> channels;
        channels.push_back(std::make_unique<CountingChannel>(first));
        channels.push_back(std::make_unique<CountingChannel>(second));
        host::Notifier notifier(std::move(channels));
        std::vector<double> micros;
        for (int i = 0; i < kReports; ++i) {
            const auto start = Clock::now();
            notifier.report(bid(i));
            micros.push_back(micros_since(start));
            while (first < static_cast<std::size_t>(i + 1) || second < static_cast<std::size_t>(i + 1)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        notifier.stop(std::chrono::seconds(5));
        print_figures("report, two channels asleep", micros);
    }
    {
        // One channel with every thread hung in a send and its queue full,
        // beside one that takes each event at once.
        auto gate = std::make_shared<HungChannel::Gate>();
        std::atomic<std::size_t> sent = 0;
        std::vector<std::unique_ptr<host::NotificationChannel>> channels;
        channels.push_back(std::make_unique<HungChannel>(gate));
        channels.push_back(std::make_unique<CountingChannel>(sent));
        host::Notifier notifier(std::move(channels));
        // One at a time, so that only the hung channel's queue fills.
        constexpr std::size_t kFill = host::k_parallel_sends + host::k_notification_queue_capacity;
        for (std::size_t i = 0; i < kFill; ++i) {
            notifier.report(bid(static_cast<int>(i)));
            while (sent < i + 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        std::vector<double> micros;
        for (int i = 0; i < kReports; ++i) {
            const auto start = Clock::now();
            notifier.report(bid(i));
            micros.push_back(micros_since(start));
            while (sent < kFill + 1 + static_cast<std::size_t>(i)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        const auto dropped = notifier.counts()[0].dropped;
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
        notifier.stop(std::chrono::seconds(5));
        print_figures("report, one channel hung behind a full queue", micros);
        std::printf("dropped for the hung channel: %llu of %d\n", static_cast<unsigned long long>(dropped), kReports);
    }
    return 0;
}
