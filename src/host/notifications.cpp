/*
 * Events pass through here on their way to the notifier: the settings held at that moment decide
 * whether an event is wanted and which channels get it. The settings and the list of test threads
 * have a mutex each, so a test being started never holds up a report. Tests bypass the notifier's
 * queues and use channels and threads of their own, which the stop ends after the notifier's
 * lanes.
 */
#include "host/notifications.h"

#include <exception>
#include <utility>

#include "core/console.h"

namespace tolvane::host {

Notifications::Notifications(DesktopChannelMaker make_desktop, net::WebhookOptions webhook)
    : m_make_desktop(std::move(make_desktop)), m_webhook_options(webhook) {
    auto channel = std::make_unique<WebhookChannel>(webhook);
    // The pointer is taken before the channel moves into the notifier, so that configure can still
    // reach it to change the URL.
    m_webhook = channel.get();
    std::vector<std::unique_ptr<NotificationChannel>> channels;
    // Desktop first, webhook second: report() fills its flags by these positions, and counts()
    // returns its entries in the same order.
    channels.push_back(m_make_desktop());
    channels.push_back(std::move(channel));
    m_notifier = std::make_unique<Notifier>(std::move(channels));
}

Notifications::~Notifications() {
    stop(k_notifier_stop_bound);
}

void Notifications::configure(NotifierSettings settings) {
    std::lock_guard lock(m_mutex);
    // The URL is read before the settings are moved from on the next line.
    m_webhook->set_url(settings.webhook_url);
    m_settings = std::move(settings);
}

NotifierSettings Notifications::settings() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void Notifications::report(Event event) {
    std::array<bool, 2> to{};
    {
        std::lock_guard lock(m_mutex);
        if (!m_settings.wants(event)) {
            return;
        }
        // Desktop on with an empty webhook URL gives {true, false}, so just the first lane queues
        // the event.
        to = {m_settings.desktop, !m_settings.webhook_url.empty()};
    }
    // Called after the lock is released, since queuing may write a console line.
    m_notifier->report(std::move(event), to);
}

void Notifications::send_test(const NotifierSettings& settings, TestReport report) {
    // Each outcome is a console line, and the report gets the same lines.
    auto outcome = [](std::vector<TestOutcome>& outcomes, bool ok, std::string text) {
        core::print(text);
        outcomes.push_back({ok, std::move(text)});
    };
    // With no channel on, no thread starts and the report runs on the caller's thread before this
    // returns.
    if (!settings.desktop && settings.webhook_url.empty()) {
        std::vector<TestOutcome> outcomes;
        outcome(outcomes, false, "No test was sent: turn on desktop notifications or enter a webhook URL first");
        if (report) {
            report(outcomes);
        }
        return;
    }
    std::unique_ptr<NotificationChannel> desktop = settings.desktop ? m_make_desktop() : nullptr;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_tests_mutex);
    // Erasing a finished test joins its thread, which is brief because the flag is the last thing
    // the thread sets.
    std::erase_if(m_tests, [](const TestThread& test) { return test.done->load(); });
    // The thread owns copies of the URL and options, so the caller's settings may go away
    // meanwhile.
    m_tests.push_back({done, std::jthread([desktop = std::move(desktop), url = settings.webhook_url,
                                           options = m_webhook_options, report = std::move(report), outcome,
                                           done](std::stop_token stop) {
                           const Event test{TestNotice{}};
                           std::vector<TestOutcome> outcomes;
                           if (desktop) {
                               // Each channel has its own try block, so a desktop failure still
                               // lets the webhook be tested.
                               try {
                                   send_now(*desktop, test, stop);
                                   outcome(outcomes, true, "The test notification was shown on the desktop");
                               } catch (const std::exception& failure) {
                                   outcome(outcomes, false,
                                           std::string("The desktop test notification failed: ") + failure.what());
                               }
                           }
                           if (!url.empty()) {
                               try {
                                   WebhookChannel webhook(options);
                                   webhook.set_url(url);
                                   send_now(webhook, test, stop);
                                   outcome(outcomes, true, "The webhook " + net::masked_url(url) + " took the test post");
                               } catch (const std::exception& failure) {
                                   outcome(outcomes, false, std::string("The webhook test failed: ") + failure.what());
                               }
                           }
                           if (report) {
                               report(outcomes);
                           }
                           *done = true;
                       })});
}

void Notifications::stop(std::chrono::milliseconds bound) {
    // The bound covers the notifier alone; joining the tests afterwards has no time limit here.
    m_notifier->stop(bound);
    std::vector<TestThread> tests;
    {
        std::lock_guard lock(m_tests_mutex);
        tests = std::move(m_tests);
    }
    // Each jthread asks its test to stop and waits for it as it goes.
}

std::vector<ChannelCounts> Notifications::counts() const {
    return m_notifier->counts();
}

}  // namespace tolvane::host
