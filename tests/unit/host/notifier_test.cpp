/*
 * Runs the notifier against in-memory channels and checks what each channel received, what the
 * counts say and what reached the console. A test scripts its channel's behaviour in a shared
 * record before the notifier is built, and the channel writes into the same record as its sends
 * begin and end, so the test can watch from its own thread. The sends run on other threads, which
 * is why a test waits for a condition with eventually, or stops the notifier, before it compares
 * results. The last two tests need no notifier: one calls send_now directly on a channel, the
 * other compares the desktop text of each event.
 */
#include "host/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of ChannelCounts; from the test namespace it would not be picked up, and a failed comparison
// would not show the four counts by name.
void PrintTo(const ChannelCounts& counts, std::ostream* out) {
    *out << "{sent " << counts.sent << ", failed " << counts.failed << ", dropped " << counts.dropped << ", expired "
         << counts.expired << "}";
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
    // Reached by every kind not named above, not by ProgramEnding alone, so two events of such
    // kinds cannot be told apart by their labels.
    return "ending";
}

// The number becomes the order's id as text, so label(placed(7)) is "placed 7", the same text
// placed_labels builds for 7.
Event placed(int order) {
    return {BidPlaced{std::to_string(order), "Essay " + std::to_string(order), 2, 24}};
}

// Both ends are included: placed_labels(1, 3) gives "placed 1", "placed 2" and "placed 3".
std::vector<std::string> placed_labels(int first, int last) {
    std::vector<std::string> labels;
    for (int order = first; order <= last; ++order) {
        labels.push_back("placed " + std::to_string(order));
    }
    return labels;
}

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a test channel saw, shared with the test.
struct ChannelRecord {
    // Guards the fields that change while sends run. The script fields (busy, tries, failures, the
    // first value of held) are set by a test before it builds the notifier, while no other thread
    // knows the record.
    std::mutex mutex;
    // The _any variant is needed because only it has waits that take a stop token; with them a
    // stop request wakes a held send without anyone calling release.
    std::condition_variable_any released;
    std::vector<std::string> received;  // every event whose send began
    // Filled under the same lock as received, so an index means the same send in both.
    std::vector<SteadyClock::time_point> begun_at;
    bool held = false;     // sends wait while it is set, or until stopped
    milliseconds busy{0};  // every send takes this long
    // Set by the channel's destructor. The record outlives the channel because the test shares its
    // ownership.
    bool destroyed = false;
    int tries = 1;
    // The cause of failure by send, "" for a send that succeeds, a cause
    // beginning "again: " for a failure a later try may pass; sends past its
    // end succeed.
    std::vector<std::string> failures;
    // Sends that are inside send at this moment, waiting ones included.
    int sending = 0;
    // The highest value sending has reached, so an overlap that is already over still shows.
    int most_at_once = 0;
    int stopped = 0;  // sends cut short by the stop

    // Counts tries, not events: an event that is sent again adds one more, and a send counts from
    // its beginning, before its outcome is known.
    std::size_t begun() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    std::vector<std::string> labels() {
        std::lock_guard lock(mutex);
        return received;
    }
    // Several overlapping sends may be waiting, so all are woken. Clearing held under the lock
    // means a send that is just about to wait cannot miss the change.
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

// The notifier owns the channel and destroys it, while the record is shared, so a test can still
// read what happened after the channel is gone.
class TestChannel final : public host::NotificationChannel {
public:
    explicit TestChannel(std::shared_ptr<ChannelRecord> record) : m_record(std::move(record)) {}
    ~TestChannel() override {
        std::lock_guard lock(m_record->mutex);
        m_record->destroyed = true;
    }

    // Writes down the send, waits as the record tells it to, then succeeds by returning or fails
    // by throwing. Both waits give up the mutex, which is what lets other sends enter and the test
    // read the record in the meantime.
    void send(const Event& event, std::stop_token stop) override {
        std::unique_lock lock(m_record->mutex);
        // The size before the push is this send's own index, and it picks the entry in failures. A
        // repeated try takes a new index: with event 1 sent, then event 2, then event 1 again, the
        // last try uses failures[2].
        const auto index = m_record->received.size();
        m_record->received.push_back(label(event));
        m_record->begun_at.push_back(SteadyClock::now());
        m_record->most_at_once = std::max(m_record->most_at_once, ++m_record->sending);
        // The predicate is never true, so a stray wake-up cannot shorten the wait: it ends when
        // busy has passed or a stop is requested. With busy at 0 it ends at once.
        m_record->released.wait_for(lock, stop, m_record->busy, [] { return false; });
        m_record->released.wait(lock, stop, [this] { return !m_record->held; });
        // Done before any of the throws below, so that a failed or stopped send does not stay
        // counted as running.
        --m_record->sending;
        // Asked before the scripted outcome, so a send cut short by the stop never uses its entry
        // in failures.
        if (stop.stop_requested()) {
            ++m_record->stopped;
            throw std::runtime_error("stopped");
        }
        // Sends beyond the end of the script succeed: with one entry in failures, only the send
        // with index 0 can fail.
        const std::string failure = index < m_record->failures.size() ? m_record->failures[index] : "";
        if (failure.starts_with("again: ")) {
            // 7 is the length of "again: ", so "again: no answer" throws TryAgain with the cause
            // "no answer".
            throw host::TryAgain(failure.substr(7));
        }
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }
    int tries() const override { return m_record->tries; }
    // The tests compare captured console lines with this text, so the cause and the number of
    // tries in it show what the notifier passed in.
    std::string failure_line(std::string_view cause, int tries) const override {
        return "Test channel is off (" + std::string(cause) + ", " + std::to_string(tries) + " tries)";
    }

private:
    std::shared_ptr<ChannelRecord> m_record;
};

// A notifier over one test channel per record, in the records' order.
std::unique_ptr<host::Notifier> notifier_over(const std::vector<std::shared_ptr<ChannelRecord>>& records,
                                              host::NotifierLimits limits = {}) {
    std::vector<std::unique_ptr<host::NotificationChannel>> channels;
    for (const auto& record : records) {
        channels.push_back(std::make_unique<TestChannel>(record));
    }
    // The position of a record is also the position of its channel in counts(), which the tests
    // rely on when they read counts()[0] and the like.
    return std::make_unique<host::Notifier>(std::move(channels), limits);
}

// Returns once the events are reported, not once they are sent; a test has to wait before it looks
// at the outcome.
void report_placed(host::Notifier& notifier, int first, int last) {
    for (int order = first; order <= last; ++order) {
        notifier.report(placed(order));
    }
}

// A stop on a thread of its own, so that a stop that waited for a hung send
// would fail the test instead of hanging it.
class StopOnThread {
public:
    StopOnThread(host::Notifier& notifier, milliseconds bound)
        : m_thread([this, &notifier, bound] {
              notifier.stop(bound);
              m_returned = true;
          }) {}
    // Joins, so the end of the block that holds this object is also the point after which the stop
    // has surely returned.
    ~StopOnThread() { m_thread.join(); }
    // The thread keeps a pointer to this object, so the object must stay where it was built.
    // Deleting the copies also leaves it without implicit moves.
    StopOnThread(const StopOnThread&) = delete;
    StopOnThread& operator=(const StopOnThread&) = delete;

    bool returned() const { return m_returned; }

private:
    // Declared before m_thread because members are initialised in the order of their declaration:
    // the thread may write the flag as soon as it starts, so the flag must exist by then.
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
        // Remainder 0 has no case and keeps the placed event from above, so twelve rounds give
        // three events of each of the four kinds.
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
        // The label is taken before the event is moved into the report; afterwards its strings may
        // be empty.
        expected.push_back(label(event));
        notifier->report(std::move(event));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return records[i]->begun() == expected.size(); })) << "channel " << i;
        EXPECT_EQ(records[i]->labels(), expected) << "channel " << i;
    }
    // A send is in the record when it begins but in the counts only when it has ended, so the
    // counts need a wait of their own. The stop below lets the other channels finish before all
    // three are compared.
    EXPECT_TRUE(eventually([&] { return notifier->counts()[2].sent == expected.size(); }));
    notifier->stop(std::chrono::seconds(10));
    EXPECT_EQ(notifier->counts(), std::vector<ChannelCounts>(3, ChannelCounts{.sent = expected.size()}));
}

// The receiver that takes the connection and never answers: every send
// hangs. Ten bids a few milliseconds apart, as a burst of orders gives them.
TEST(NotifierTest, SendsThatHangDelayNoLaterEventByMoreThanTheOverlapTime) {
    auto hung = std::make_shared<ChannelRecord>();
    auto healthy = std::make_shared<ChannelRecord>();
    hung->held = true;
    auto notifier = notifier_over({hung, healthy});
    std::vector<SteadyClock::time_point> reported;
    for (int order = 1; order <= 10; ++order) {
        reported.push_back(SteadyClock::now());
        notifier->report(placed(order));
        // Spaces the ten reports out over about 200 milliseconds, so each event has a reporting
        // time of its own to measure its delay from.
        std::this_thread::sleep_for(milliseconds(20));
    }
    // No send ever returns here, so the tenth can begin only if the default limits let ten sends
    // of one channel run at once.
    ASSERT_TRUE(eventually([&] { return hung->begun() == 10; }, 5)) << hung->begun() << " sends began";
    EXPECT_EQ(healthy->labels(), placed_labels(1, 10));
    // Declared after the notifier and so released before the notifier is destroyed. The hung sends
    // need this mutex to come out of their waits, and the destructor could not end them while the
    // test held it.
    std::lock_guard lock(hung->mutex);
    EXPECT_EQ(hung->sending, 10) << "every send is still hung";
    // Sends that overlap may begin in any order.
    std::map<std::string, SteadyClock::time_point> begun_at;
    for (std::size_t i = 0; i < hung->received.size(); ++i) {
        begun_at.emplace(hung->received[i], hung->begun_at[i]);
    }
    // emplace keeps the first entry of a label, so ten entries from ten sends mean that no event
    // was sent twice in place of another.
    ASSERT_EQ(begun_at.size(), 10u);
    for (int order = 1; order <= 10; ++order) {
        // Orders count from 1 and the vector from 0, hence the minus one. The 500 milliseconds on
        // top leave room for slow scheduling.
        const auto delay = begun_at.at("placed " + std::to_string(order)) - reported[order - 1];
        EXPECT_LE(delay, host::k_send_overlap_after + milliseconds(500)) << "event " << order;
    }
}

TEST(NotifierTest, SendsOverlapOnlyOnceOneHasTakenTheOverlapTimeAndNeverBeyondTheBound) {
    struct Case {
        const char* name;
        milliseconds busy;
        bool held;
        // Expected peak of overlapping sends. A send of 60 ms ends before the 150 ms after which
        // another may start beside it, so the peak stays 1; hung sends pass that time and climb to
        // the bound of 3.
        int most_at_once;
    };
    const std::vector<Case> cases{
        {"quick sends", milliseconds(0), false, 1},
        {"slow sends within the overlap time", milliseconds(60), false, 1},
        {"hung sends", milliseconds(0), true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = std::make_shared<ChannelRecord>();
        record->busy = c.busy;
        record->held = c.held;
        auto notifier = notifier_over({record}, {.parallel_sends = 3, .overlap_after = milliseconds(150)});
        report_placed(*notifier, 1, 5);
        // Hung sends occupy all three places, so events 4 and 5 stay queued until the release; in
        // the other cases all five begin by themselves.
        const std::size_t begun = c.held ? 3 : 5;
        ASSERT_TRUE(eventually([&] { return record->begun() == begun; }, 5));
        // Keeps watching for a while, because a send beyond the bound would begin only after
        // another overlap time has passed.
        EXPECT_FALSE(eventually([&] { return record->begun() > begun; }, 0.3));
        record->release();
        // Waits until every send has ended, so that the peak read next is final.
        ASSERT_TRUE(eventually([&] { return notifier->counts()[0].sent == 5; }, 5));
        EXPECT_EQ(record->most_at_once, c.most_at_once);
        // Overlapping sends may begin in any order, so the hung case cannot be held to an order.
        if (!c.held) {
            EXPECT_EQ(record->labels(), placed_labels(1, 5)) << "one send at a time keeps the order";
        }
    }
}

TEST(NotifierTest, AFullQueueDropsItsOldestEventAndAReportNeverWaits) {
    auto stalled = std::make_shared<ChannelRecord>();
    auto healthy = std::make_shared<ChannelRecord>();
    stalled->held = true;
    auto notifier = notifier_over({stalled, healthy}, {.queue_capacity = 4, .parallel_sends = 1});

    notifier->report(placed(1));
    // The first event must have left the queue before the others come. If it still waited there,
    // it would take one of the four places and be the first to be dropped.
    ASSERT_TRUE(eventually([&] { return stalled->begun() == 1; }));
    // Ten more while the first send hangs: the last four stay in the queue.
    // Reported on a thread of its own, so that a report that waited would
    // fail the test instead of hanging it.
    // Each waits for the healthy channel to take the one before, so that its
    // own queue never fills.
    std::atomic<bool> reported = false;
    std::thread reporter([&] {
        for (std::size_t order = 2; order <= 11; ++order) {
            notifier->report(placed(static_cast<int>(order)));
            // Once the healthy channel has begun this event, nothing is waiting in its queue.
            // Without this pause a quick burst could overflow its four places too.
            if (!eventually([&] { return healthy->begun() == order; })) {
                break;
            }
        }
        reported = true;
    });
    EXPECT_TRUE(eventually([&] { return reported.load(); }));
    reporter.join();
    EXPECT_EQ(healthy->labels(), placed_labels(1, 11));
    EXPECT_EQ(stalled->begun(), 1u) << "the stalled channel is still inside its first send";
    // Events 2 to 11 are ten for a queue of four, so the six oldest of them, 2 to 7, are dropped
    // and 8 to 11 remain.
    EXPECT_EQ(notifier->counts()[0].dropped, 6u);

    stalled->release();
    // Five are the first event, which was held inside its send, and the four kept in the queue.
    EXPECT_TRUE(eventually([&] { return notifier->counts()[0].sent == 5; }));
    EXPECT_EQ(stalled->labels(),
              (std::vector<std::string>{"placed 1", "placed 8", "placed 9", "placed 10", "placed 11"}))
        << "the newest events are the ones kept";
    EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.sent = 5, .dropped = 6}, {.sent = 11}}));
}

TEST(NotifierTest, AFailedTryIsMadeAgainBehindTheEventsReportedSince) {
    struct Case {
        // Outcome by send, not by event. In the first row send 0 is event 1 and fails, send 1 is
        // event 2, and send 2 is event 1 again, past the script's end and so a success.
        std::vector<std::string> failures;
        std::vector<std::string> received;
        std::vector<std::string> lines;
        ChannelCounts counts;
    };
    // With three tries allowed, the second row fails twice and passes on its last try, without a
    // line. The third uses up all three tries and is counted as one failure, under the last cause.
    // The fourth throws an ordinary error, which is not tried again and gives up after 1 try.
    const std::vector<Case> cases{
        {{"again: no answer"}, {"placed 1", "placed 2", "placed 1"}, {}, {.sent = 2}},
        {{"again: no answer", "", "again: no answer"},
         {"placed 1", "placed 2", "placed 1", "placed 1"},
         {},
         {.sent = 2}},
        {{"again: no answer", "", "again: refused", "again: refused"},
         {"placed 1", "placed 2", "placed 1", "placed 1"},
         {"Test channel is off (refused, 3 tries)"},
         {.sent = 1, .failed = 1}},
        {{"not found"},
         {"placed 1", "placed 2"},
         {"Test channel is off (not found, 1 tries)"},
         {.sent = 1, .failed = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures.back());
        // Built before the notifier and destroyed after it, so the capture lasts as long as the
        // sending threads that may write a line.
        CapturedConsole console;
        auto record = std::make_shared<ChannelRecord>();
        record->tries = 3;
        record->failures = c.failures;
        record->held = true;
        // One send at a time makes the order of received definite; with overlap the second event
        // could begin during the first's try.
        auto notifier = notifier_over({record}, {.parallel_sends = 1});
        notifier->report(placed(1));
        ASSERT_TRUE(eventually([&] { return record->begun() == 1; }));
        // The second event comes while the first's first try is under way.
        notifier->report(placed(2));
        record->release();
        // Returns after the queue is empty, later tries included, so labels, lines and counts are
        // final without further waiting.
        notifier->stop(std::chrono::seconds(10));
        EXPECT_EQ(record->labels(), c.received);
        EXPECT_EQ(console.lines(), c.lines);
        EXPECT_EQ(notifier->counts(), std::vector<ChannelCounts>{c.counts});
    }
}

TEST(NotifierTest, AnEventOlderThanItsAgeLimitIsDroppedAndCountedNotSentLate) {
    auto record = std::make_shared<ChannelRecord>();
    record->held = true;
    auto notifier = notifier_over({record}, {.parallel_sends = 1, .age_limit = milliseconds(100)});
    report_placed(*notifier, 1, 3);
    // The first event is already being sent and is past the age check; only 2 and 3 are left to
    // grow old in the queue.
    ASSERT_TRUE(eventually([&] { return record->begun() == 1; }));
    // Twice the age limit of 100 milliseconds, so both waiting events are clearly too old when the
    // channel becomes free.
    std::this_thread::sleep_for(milliseconds(200));
    record->release();
    ASSERT_TRUE(eventually([&] { return notifier->counts()[0].expired == 2; }));
    // A fresh event shows that expiry removes only the old ones and the channel goes on: 1 and 4
    // are sent, 2 and 3 expire.
    notifier->report(placed(4));
    ASSERT_TRUE(eventually([&] { return notifier->counts()[0].sent == 2; }));
    EXPECT_EQ(record->labels(), (std::vector<std::string>{"placed 1", "placed 4"}));
    EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.sent = 2, .expired = 2}}));
}

TEST(NotifierTest, AChannelsFirstFailureWritesOneLineAndItKeepsGettingEvents) {
    struct Case {
        std::vector<std::string> failures;
        std::string line;
        ChannelCounts counts;
    };
    // The line names the first cause only. In the second row sends 0 and 2 fail, which counts two
    // failures but writes just "cause 1", although a success lies between them.
    const std::vector<Case> cases{
        {{"cause 1", "cause 2", "cause 3", "cause 4"},
         "Test channel is off (cause 1, 1 tries)",
         {.sent = 0, .failed = 4}},
        {{"cause 1", "", "cause 3", ""}, "Test channel is off (cause 1, 1 tries)", {.sent = 2, .failed = 2}},
        {{"", "", "cause 3", "cause 4"}, "Test channel is off (cause 3, 1 tries)", {.sent = 2, .failed = 2}},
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
    // An empty first entry lets this channel's first send pass, so its line comes from its second
    // send and with its own cause.
    second->failures = {"", "time-out"};
    auto notifier = notifier_over({first, second});
    notifier->report(placed(1));
    notifier->report(placed(2));
    notifier->stop(std::chrono::seconds(10));
    auto lines = console.lines();
    // The channels send independently of each other, so either line may come first.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Test channel is off (no bus, 1 tries)",
                                               "Test channel is off (time-out, 1 tries)"}));
}

TEST(NotifierTest, StopSendsWhatIsQueuedWithinItsBoundAndDropsLaterReports) {
    auto slow = std::make_shared<ChannelRecord>();
    slow->held = true;
    auto notifier = notifier_over({slow}, {.parallel_sends = 1});
    report_placed(*notifier, 1, 4);
    ASSERT_TRUE(eventually([&] { return slow->begun() == 1; }));
    {
        // A bound far longer than the test needs: the stop ends because the queue is empty, not
        // because time ran out.
        StopOnThread stop(*notifier, std::chrono::seconds(60));
        // The stop waits for the queue while its bound lasts, and takes no more.
        EXPECT_FALSE(eventually([&] { return stop.returned(); }, 0.2));
        // The wait above has given the stop time to begin, so this report meets a notifier that is
        // stopping and is counted as dropped. The release comes after it, because with the queue
        // emptied the stop would already be over.
        notifier->report(placed(5));
        slow->release();
    }
    EXPECT_EQ(slow->labels(), placed_labels(1, 4));
    EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.sent = 4, .dropped = 1}}));
}

TEST(NotifierTest, AtItsBoundStopCutsTheHungSendsShortDropsWhatWaitsAndEndsEveryThread) {
    CapturedConsole console;
    auto hung = std::make_shared<ChannelRecord>();
    auto healthy = std::make_shared<ChannelRecord>();
    hung->held = true;
    // The short overlap time brings the channel quickly to two hung sends, with events 3 and 4
    // behind them in the queue.
    auto notifier = notifier_over({hung, healthy}, {.parallel_sends = 2, .overlap_after = milliseconds(20)});
    report_placed(*notifier, 1, 4);
    ASSERT_TRUE(eventually([&] { return hung->begun() == 2; }));
    const auto began = SteadyClock::now();
    {
        StopOnThread stop(*notifier, milliseconds(50));
        EXPECT_TRUE(eventually([&] { return stop.returned(); }, 5));
    }
    EXPECT_LT(SteadyClock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(hung->stopped, 2);
    // The four dropped events are the two sends cut short and the two that never began; none
    // counts as failed.
    EXPECT_EQ(notifier->counts(), (std::vector<ChannelCounts>{{.dropped = 4}, {.sent = 4}}));
    EXPECT_EQ(console.text(), "") << "a send the stop cut short is no failure of the channel";
    // Destroying the notifier destroys its channels, which set the flags read below.
    notifier.reset();
    EXPECT_TRUE(hung->gone());
    EXPECT_TRUE(healthy->gone());
}

TEST(NotifierTest, DestroyingANotifierThatWasNotStoppedSendsWhatIsQueued) {
    auto record = std::make_shared<ChannelRecord>();
    {
        auto notifier = notifier_over({record});
        // The block ends right after the reports, so the destructor has to send whatever is still
        // queued; the labels are complete as soon as it returns.
        report_placed(*notifier, 1, 5);
    }
    EXPECT_EQ(record->labels(), placed_labels(1, 5));
    EXPECT_TRUE(record->gone());
}

TEST(SendNowTest, MakesEveryTryTheChannelAllowsOneAfterTheOther) {
    struct Case {
        std::vector<std::string> failures;
        std::size_t tries_made;
        // The cause that leaves send_now, or nothing when a try succeeded.
        std::optional<std::string> thrown;
    };
    // Three tries are allowed. Two failures leave a third try that succeeds; a third failure has
    // no try left, so its cause is thrown; an ordinary error ends the tries at once, here after
    // the second.
    const std::vector<Case> cases{
        {{}, 1, std::nullopt},
        {{"again: no answer", "again: no answer"}, 3, std::nullopt},
        {{"again: no answer", "again: no answer", "again: answered 500"}, 3, "answered 500"},
        {{"again: no answer", "answered 404"}, 2, "answered 404"},
    };
    for (const auto& c : cases) {
        auto record = std::make_shared<ChannelRecord>();
        record->tries = 3;
        record->failures = c.failures;
        TestChannel channel(record);
        std::optional<std::string> thrown;
        try {
            // Runs the tries in the calling thread and returns or throws after the last one, so
            // the record can be read straight away.
            host::send_now(channel, placed(1));
        } catch (const std::exception& failure) {
            thrown = failure.what();
        }
        EXPECT_EQ(record->begun(), c.tries_made) << c.failures.size();
        EXPECT_EQ(thrown, c.thrown) << c.failures.size();
    }
}

TEST(DesktopTextTest, EachEventHasItsSummaryAndItsFactsInTheBody) {
    // The outage text shows a time of day, which depends on the local zone; with UTC fixed, the
    // expected text holds on any machine.
    const test::FixedTimeZone zone("UTC0");
    // 1781864280 leaves 37080 seconds after whole days of 86400, which is 10 h 18 min: the
    // 10:18:00 expected below.
    const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1781864280));
    struct Case {
        Event event;
        host::DesktopText text;
    };
    // A price keeps the form it was given in, so 48 stays "48" while 40.0 stays "40.0". An empty
    // reason leaves out its line and an empty detail its colon. 150.4 seconds are told as 2 min 30
    // s, without the fraction.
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
        {{host::RepliesChanged{"3 of the last 3 orders had no writer_price"}},
         {"The marketplace's replies changed",
          "3 of the last 3 orders had no writer_price. Nothing the bot cannot read is bid on. Check the marketplace "
          "in a browser, or look for an update of the program."}},
        {{host::TestNotice{}}, {"Test notification", "Tolvane's notifications reach you this way."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::desktop_text(c.event), c.text) << c.text.body;
    }
}

}  // namespace
}  // namespace tolvane::testing
