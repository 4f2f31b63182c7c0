#include "host/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/desktop_notification_channel.h"
#include "support/captured_console.h"
#include "support/eventually.h"
#include "support/fixed_time_zone.h"

namespace tolvane::host {

void PrintTo(const ChannelCounts& counts, std::ostream* out) {
    *out << "{sent " << counts.sent << ", failed " << counts.failed << ", dropped " << counts.dropped << "}";
}

}  // namespace tolvane::host

namespace tolvane::testing {
namespace {

using host::BidPlaced;
using host::BidRefused;
using host::BotStopped;
using host::ChannelCounts;
using host::Event;
using host::ProgramEnding;
using host::StopCause;

// A short text that tells the events of a test apart.
std::string label(const Event& event) {
    if (const auto* placed = std::get_if<BidPlaced>(&event.what)) {
        return "placed " + placed->order;
    }
    if (const auto* refused = std::get_if<BidRefused>(&event.what)) {
        return "refused " + refused->order;
    }
    if (const auto* stopped = std::get_if<BotStopped>(&event.what)) {
        return "stopped " + stopped->detail;
    }
    return "ending";
}

Event placed(int order) {
    return {BidPlaced{std::to_string(order), "Essay " + std::to_string(order), 2, 24}};
}

std::vector<std::string> placed_labels(int first, int last) {
    std::vector<std::string> labels;
    for (int order = first; order <= last; ++order) {
        labels.push_back("placed " + std::to_string(order));
    }
    return labels;
}

// What a test channel saw, shared with the test, which outlives the channel
// when the notifier leaves a channel inside a send.
struct ChannelRecord {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> received;  // every event whose send began
    bool held = false;                  // sends wait while it is set
    bool destroyed = false;
    // The causes of failure by send, "" for a send that succeeds; sends past
    // its end succeed.
    std::vector<std::string> failures;

    std::size_t begun() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    std::vector<std::string> labels() {
        std::lock_guard lock(mutex);
        return received;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        released.notify_all();
    }
    bool gone() {
        std::lock_guard lock(mutex);
        return destroyed;
    }
};

class TestChannel final : public host::NotificationChannel {
public:
    explicit TestChannel(std::shared_ptr<ChannelRecord> record) : m_record(std::move(record)) {}
    ~TestChannel() override {
        std::lock_guard lock(m_record->mutex);
        m_record->destroyed = true;
    }

    void send(const Event& event) override {
        std::unique_lock lock(m_record->mutex);
        const auto index = m_record->received.size();
        m_record->received.push_back(label(event));
        m_record->released.wait(lock, [this] { return !m_record->held; });
        if (index < m_record->failures.size() && !m_record->failures[index].empty()) {
            throw std::runtime_error(m_record->failures[index]);
        }
    }
    std::string failure_line(std::string_view cause) const override {
        return "Test channel is off (" + std::string(cause) + ")";
    }

private:
    std::shared_ptr<ChannelRecord> m_record;
};

// A notifier over one test channel per record, in the records' order.
std::unique_ptr<host::Notifier> notifier_over(const std::vector<std::shared_ptr<ChannelRecord>>& records,
                                              std::size_t queue_capacity = host::k_notification_queue_capacity) {
    std::vector<std::unique_ptr<host::NotificationChannel>> channels;
    for (const auto& record : records) {
        channels.push_back(std::make_unique<TestChannel>(record));
    }
    return std::make_unique<host::Notifier>(std::move(channels), queue_capacity);
}

void report_placed(host::Notifier& notifier, int first, int last) {
    for (int order = first; order <= last; ++order) {
        notifier.report(placed(order));
    }
}

// A stop on a thread of its own, so that a stop that waited for a hung send
// would fail the test instead of hanging it.
class StopOnThread {
public:
    StopOnThread(host::Notifier& notifier, std::chrono::milliseconds bound)
        : m_thread([this, &notifier, bound] {
              notifier.stop(bound);
              m_returned = true;
          }) {}
    ~StopOnThread() { m_thread.join(); }
    StopOnThread(const StopOnThread&) = delete;
    StopOnThread& operator=(const StopOnThread&) = delete;

    bool returned() const { return m_returned; }

private:
    std::atomic<bool> m_returned = false;
    std::thread m_thread;
};

TEST(NotifierTest, EveryChannelGetsEveryKindOfEventInTheOrderReported) {
    std::vector<std::shared_ptr<ChannelRecord>> records{
        std::make_shared<ChannelRecord>(), std::make_shared<ChannelRecord>(), std::make_shared<ChannelRecord>()};
    auto notifier = notifier_over(records);
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        Event event = placed(i);
        switch (i % 4) {
            case 1:
                event = {BidRefused{std::to_string(i), "Report", 3, 30.5, "closed"}};
                break;
            case 2:
                event = {BotStopped{StopCause::SessionLost, std::to_string(i)}};
                break;
            case 3:
                event = {ProgramEnding{}};
                break;
        }
        expected.push_back(label(event));
        notifier->report(std::move(event));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return records[i]->begun() == expected.size(); })) << "channel " << i;
        EXPECT_EQ(records[i]->labels(), expected) << "channel " << i;
    }
    EXPECT_TRUE(eventually([&] { return notifier->counts()[2].sent == expected.size(); }));
    notifier->stop(std::chrono::seconds(10));
    EXPECT_EQ(notifier->counts(), std::vector<ChannelCounts>(3, ChannelCounts{.sent = expected.size()}));
}

TEST(NotifierTest, AStalledChannelNeitherBlocksReportNorHoldsBackTheOtherChannels) {
    auto stalled = std::make_shared<ChannelRecord>();
    auto healthy = std::make_shared<ChannelRecord>();
    stalled->held = true;
    auto notifier = notifier_over({stalled, healthy}, 4);

    notifier->report(placed(1));
    ASSERT_TRUE(eventually([&] { return stalled->begun() == 1; }));
    // Ten more while the first send hangs: four fit in the queue, six are
    // dropped. Each waits for the healthy channel to take the one before, so
    // that its own queue never fills. Reported on a thread of its own, so that
    // a report that waited would fail the test instead of hanging it.
    std::atomic<bool> reported = false;
    std::thread reporter([&] {
        for (std::size_t order = 2; order <= 11; ++order) {
            notifier->report(placed(static_cast<int>(order)));
            if (!eventually([&] { return healthy->begun() == order; })) {
                break;
            }
        }
        reported = true;
    });
    EXPECT_TRUE(eventually([&] { return reported.load(); }));
    EXPECT_EQ(healthy->labels(), placed_labels(1, 11));
    EXPECT_EQ(stalled->begun(), 1u) << "the stalled channel is still inside its first send";
    EXPECT_EQ(notifier->counts()[0].dropped, 6u);

    stalled->release();
    reporter.join();
    EXPECT_TRUE(eventually([&] { return notifier->counts()[0].sent == 5; }));
    EXPECT_EQ(stalled->labels(), placed_labels(1, 5)) << "the events that found the queue full are the dropped ones";
    EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.sent = 5, .dropped = 6}, {.sent = 11}}));
}

TEST(NotifierTest, AChannelsFirstFailureWritesOneLineAndItKeepsGettingEvents) {
    struct Case {
        std::vector<std::string> failures;
        std::string line;
        ChannelCounts counts;
    };
    const std::vector<Case> cases{
        {{"cause 1", "cause 2", "cause 3", "cause 4"}, "Test channel is off (cause 1)", {.sent = 0, .failed = 4}},
        {{"cause 1", "", "cause 3", ""}, "Test channel is off (cause 1)", {.sent = 2, .failed = 2}},
        {{"", "", "cause 3", "cause 4"}, "Test channel is off (cause 3)", {.sent = 2, .failed = 2}},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        auto failing = std::make_shared<ChannelRecord>();
        failing->failures = c.failures;
        auto healthy = std::make_shared<ChannelRecord>();
        auto notifier = notifier_over({failing, healthy});
        report_placed(*notifier, 1, 4);
        notifier->stop(std::chrono::seconds(10));
        EXPECT_EQ(console.lines(), std::vector<std::string>{c.line}) << c.line;
        EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{c.counts, {.sent = 4}})) << c.line;
        EXPECT_EQ(failing->labels(), placed_labels(1, 4)) << "a failed channel is still offered every event";
    }
}

TEST(NotifierTest, EachFailingChannelWritesItsOwnLine) {
    CapturedConsole console;
    auto first = std::make_shared<ChannelRecord>();
    auto second = std::make_shared<ChannelRecord>();
    first->failures = {"no bus", "no bus"};
    second->failures = {"", "time-out"};
    auto notifier = notifier_over({first, second});
    notifier->report(placed(1));
    notifier->report(placed(2));
    notifier->stop(std::chrono::seconds(10));
    auto lines = console.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Test channel is off (no bus)", "Test channel is off (time-out)"}));
}

TEST(NotifierTest, StopSendsWhatIsQueuedWithinItsBoundAndDropsLaterReports) {
    auto slow = std::make_shared<ChannelRecord>();
    slow->held = true;
    auto notifier = notifier_over({slow});
    report_placed(*notifier, 1, 4);
    ASSERT_TRUE(eventually([&] { return slow->begun() == 1; }));
    {
        StopOnThread stop(*notifier, std::chrono::seconds(60));
        // The stop waits for the queue while its bound lasts, and takes no more.
        EXPECT_FALSE(eventually([&] { return stop.returned(); }, 0.2));
        notifier->report(placed(5));
        slow->release();
    }
    EXPECT_EQ(slow->labels(), placed_labels(1, 4));
    EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.sent = 4, .dropped = 1}}));
}

TEST(NotifierTest, StopReturnsByItsBoundPastAHungSendAndDropsWhatWaitsBehindIt) {
    auto hung = std::make_shared<ChannelRecord>();
    auto healthy = std::make_shared<ChannelRecord>();
    hung->held = true;
    auto notifier = notifier_over({hung, healthy});
    report_placed(*notifier, 1, 4);
    ASSERT_TRUE(eventually([&] { return hung->begun() == 1; }));
    {
        StopOnThread stop(*notifier, std::chrono::milliseconds(50));
        EXPECT_TRUE(eventually([&] { return stop.returned(); }));
        EXPECT_EQ(hung->begun(), 1u);
        EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.dropped = 3}, {.sent = 4}}));
        hung->release();
    }

    // The hung send ends on its own thread, which then lets the channel go.
    EXPECT_TRUE(eventually([&] { return notifier->counts()[0].sent == 1; }));
    notifier.reset();
    EXPECT_TRUE(eventually([&] { return hung->gone(); }));
    EXPECT_TRUE(healthy->gone());
    EXPECT_EQ(hung->labels(), placed_labels(1, 1));
}

TEST(NotifierTest, DestroyingANotifierThatWasNotStoppedSendsWhatIsQueued) {
    auto record = std::make_shared<ChannelRecord>();
    {
        auto notifier = notifier_over({record});
        report_placed(*notifier, 1, 5);
    }
    EXPECT_EQ(record->labels(), placed_labels(1, 5));
    EXPECT_TRUE(record->gone());
}

TEST(DesktopTextTest, EachEventHasItsSummaryAndItsFactsInTheBody) {
    const test::FixedTimeZone zone("UTC0");
    const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1781864280));
    struct Case {
        Event event;
        host::DesktopText text;
    };
    const std::vector<Case> cases{
        {{BidPlaced{"774", "Care plan", 6, 48}}, {"Bid placed", "Care plan\nPages: 6, price: 48"}},
        {{BidPlaced{"775", "Care plan", 3, 21.5}}, {"Bid placed", "Care plan\nPages: 3, price: 21.5"}},
        {{BidPlaced{"776", "Care plan", 4, 40.0}}, {"Bid placed", "Care plan\nPages: 4, price: 40.0"}},
        {{BidRefused{"777", "Case study", 2, 30, "The order is taken"}},
         {"Bid refused", "Case study\nPages: 2, price: 30\nThe order is taken"}},
        {{BidRefused{"778", "Case study", 2, 30, ""}}, {"Bid refused", "Case study\nPages: 2, price: 30"}},
        {{BotStopped{StopCause::LoginFailed, "the password was refused"}},
         {"Bot stopped", "The login failed: the password was refused. Start it again from the control panel."}},
        {{BotStopped{StopCause::ScheduleEnded, ""}},
         {"Bot stopped", "The active hours are over. Start it again from the control panel."}},
        {{BotStopped{StopCause::Failure, "The browser did not start"}},
         {"Bot stopped", "The run failed: The browser did not start. Start it again from the control panel."}},
        {{ProgramEnding{}}, {"Tolvane closed", "The program ended while the bot was running, so the bot stopped too."}},
        {{host::OutageBegan{"connection refused", since}},
         {"The marketplace does not answer",
          "No answer since 10:18:00 (connection refused). The bot keeps trying and bids as soon as it answers."}},
        {{host::OutageEnded{"connection refused", 150.4}},
         {"The marketplace answers again", "After 2 min 30 s without an answer; bidding goes on."}},
        {{host::TestNotice{}}, {"Test notification", "Tolvane's notifications reach you this way."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::desktop_text(c.event), c.text) << c.text.body;
    }
}

}  // namespace
}  // namespace tolvane::testing
