// The program's notifications: one notifier with the desktop channel and the
// webhook channel, and the settings of the bot run that started last, which
// say what reaches which channel. Reporting never waits for a channel; the
// panel's test posts on a thread of its own and writes how it went.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/notifier.h"
#include "host/notifier_settings.h"
#include "host/webhook_channel.h"
#include "net/webhook.h"

namespace tolvane::host {

// How long the program's end waits for the notifications still queued.
inline constexpr std::chrono::milliseconds k_program_end_notify_bound{1500};

// Makes a desktop channel: the program's makes a DesktopNotificationChannel.
using DesktopChannelMaker = std::function<std::unique_ptr<NotificationChannel>()>;

// How a test went on one channel: the console line that says so.
struct TestOutcome {
    bool ok = false;
    std::string text;

    friend bool operator==(const TestOutcome&, const TestOutcome&) = default;
};
// Receives every outcome of one test once the last channel has answered.
using TestReport = std::function<void(const std::vector<TestOutcome>&)>;

class Notifications {
public:
    // Makes the notifier's desktop channel at once and another for each test.
    explicit Notifications(DesktopChannelMaker make_desktop, net::WebhookOptions webhook = {});
    // Stops what is still sent, tests included, and waits for their threads.
    ~Notifications();

    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // The settings from here on, until the next call. Any thread.
    void configure(NotifierSettings settings);
    NotifierSettings settings() const;

    // Queues the event for the channels the settings turn on, when they want
    // it at all. Any thread; returns without waiting.
    void report(Event event);

    // Sends one test notification through a new channel of each kind that
    // `settings` turn on, with every try each allows, on a thread of its own,
    // and writes one console line per channel with how it went (a failure's
    // cause included), or one line saying that no channel is on; then hands
    // those lines to `report`, when there is one, on the same thread.
    void send_test(const NotifierSettings& settings, TestReport report = {});

    // Notifier::stop; the tests still under way are asked to stop too.
    void stop(std::chrono::milliseconds bound);
    // The desktop channel's, then the webhook's.
    std::vector<ChannelCounts> counts() const;

private:
    struct TestThread {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };

    DesktopChannelMaker m_make_desktop;
    net::WebhookOptions m_webhook_options;
    mutable std::mutex m_mutex;
    NotifierSettings m_settings;
    // Owned by the notifier, which keeps it as long as its lane runs.
    WebhookChannel* m_webhook = nullptr;
    std::unique_ptr<Notifier> m_notifier;
    // Each test's thread, kept until the next test finds it done or the stop.
    std::mutex m_tests_mutex;
    std::vector<TestThread> m_tests;
};

}  // namespace tolvane::host
