/*
 * Runs the host's BotLifecycle on real Browser objects with a scripted web driver, and checks what
 * start, stop and status requests do in each state of a bot. The fixture gives the lifecycle a
 * factory for bots, a starter for their threads and a page that records its calls. A typical test
 * brings a bot into a state with reach, makes a request, then reads the console lines, the
 * recorded page calls and the bot's flags. The gate, the clock and the held-thread switch decide
 * how far a run gets. Tests without the fixture check the texts and page arguments made from a
 * RunStatus.
 */
#include "host/bot_lifecycle.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/console_routing.h"
#include "support/bot_record.h"
#include "support/captured_console.h"
#include "support/page_recorder.h"
#include "support/scripted_driver.h"
#include "support/stepping_clock.h"
#include "support/temporary_folder.h"
#include "webdriver/error.h"

namespace tolvane::testing {
namespace {

using core::Json;
using engine::Browser;

// Holds browser launches while closed, so a bot can be kept initiating.
class LaunchGate {
public:
    // Runs on the thread that launches the browser. The arrival is counted before the wait, so a
    // test can tell that a launch is being held. With the gate open the predicate is already true
    // and the caller goes straight through.
    void pass() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void set_open(bool open) {
        std::lock_guard lock(m_mutex);
        m_open = open;
        // Held launches and a test in wait_for_arrivals share one condition variable, so waking a
        // single waiter could wake the wrong one.
        m_changed.notify_all();
    }
    // Counts arrivals since the gate was made, those that passed while it was open included. Gives
    // false after 20 s, so a launch that never comes fails the test instead of hanging it.
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_arrived >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_arrived = 0;
};

// The states the decision tables run over. They are the test's own: reach turns each into a real
// run, and the assertions read the bot's flags and output.
enum class State { Idle, Initiating, StartedNotBidding, Running };

// The result becomes part of a test's name, where GoogleTest accepts only letters, digits and
// underscores.
const char* name_of(State state) {
    switch (state) {
        case State::Idle:
            return "Idle";
        case State::Initiating:
            return "Initiating";
        case State::StartedNotBidding:
            return "StartedNotBidding";
        case State::Running:
            return "Running";
    }
    return "?";
}

const std::vector<std::string> kStartLines = {"The bot is being initiated.",
                                              "Use the STOP button to terminate bot cleanly..."};
const std::vector<std::string> kStopLines = {"Terminating", "Bot terminated successfully"};

// Bots that run for real on a scripted browser that is logged in already:
// each state is reached the way a run reaches it, and no Chromium starts.
class LifecycleTest : public ::testing::Test {
protected:
    LifecycleTest() {
        settings.domain_name = "http://writers.sandbox-market.com";
        // A run that gets as far as the marketplace meets a closed port at
        // once instead of looking the name up.
        settings.host_map = {"writers.sandbox-market.com:80:127.0.0.1:1"};
        // Caps what a single request can cost if the port does not refuse at once.
        settings.http_connect_timeout_seconds = 1.0;
        settings.http_total_timeout_seconds = 1.0;
    }

    // The lifecycle's factory. A null record asks for an idle bot, which gets no scripted launcher
    // and is not listed, so bots_made counts only bots made from a record.
    std::shared_ptr<Browser> make_bot(std::shared_ptr<const Json> record) {
        auto bot = std::make_shared<Browser>(settings, *clock, record);
        if (!record) {
            return bot;
        }
        bot->launcher.profiles_directory = profiles.path();
        bot->launcher.start_driver = [this](const std::vector<std::string>&, bool) {
            // Waits before the mutex is taken. A launch held here while owning it would block
            // start_thread and the accessors, and with them the test that is to open the gate.
            gate.pass();
            // Looked at after the gate, so a test can still decide the outcome of a launch that is
            // being held. A failed launch adds no driver, so the indices of drivers and bots can
            // differ.
            if (fail_launch) {
                throw webdriver::Error("session not created", "no Chrome here");
            }
            auto browser = std::make_unique<ScriptedDriver>(*clock);
            browser->on_navigate = [this](ScriptedDriver& page, const std::string& url) {
                // Only a navigation to the order list moves the page; for other addresses page.url
                // stays as it was.
                if (url == settings.domain_name + "/available_orders") {
                    page.url = url;
                }
            };
            std::lock_guard lock(mutex);
            // Taken before the move below, which leaves browser null. The list does not own the
            // driver, so the pointer is good only while the receiver of the handle keeps it.
            drivers.push_back(browser.get());
            return std::unique_ptr<webdriver::DriverHandle>(std::move(browser));
        };
        std::lock_guard lock(mutex);
        bots.push_back(bot);
        return bot;
    }

    // The lifecycle's thread starter. With hold_threads set the body is stored and not run, and
    // since it is not in threads either, TearDown does not wait for it.
    void start_thread(std::function<void()> body) {
        std::lock_guard lock(mutex);
        if (hold_threads) {
            held.push_back(std::move(body));
            return;
        }
        threads.emplace_back([this, body = std::move(body)] {
            body();
            // Raised only after the body has returned, so waiting for finished == 1 means that the
            // run is over, not just that it was told to stop.
            ++finished;
        });
    }

    std::size_t bots_made() {
        std::lock_guard lock(mutex);
        return bots.size();
    }
    std::shared_ptr<Browser> bot(std::size_t i) {
        std::lock_guard lock(mutex);
        return bots.at(i);
    }
    // Launches append on bot threads while the test reads, hence the lock. Before the first launch
    // at(0) throws instead of reading past the end.
    ScriptedDriver* driver(std::size_t i) {
        std::lock_guard lock(mutex);
        return drivers.at(i);
    }

    // Starts a bot through the lifecycle and waits until its run is in `state`.
    void reach(State state, Json changes = Json::object()) {
        // Each case but Idle waits for a sign that the run has come far enough. A failed
        // ASSERT_TRUE leaves only this function, so the calling test goes on after it.
        switch (state) {
            case State::Idle:
                return;
            case State::Initiating:
                // Closed before the start; otherwise the launch could be through before the test
                // makes its request.
                gate.set_open(false);
                lifecycle.open_bot(bot_record(changes));
                ASSERT_TRUE(gate.wait_for_arrivals(1));
                break;
            case State::StartedNotBidding:
                // The run holds in its pause before the login, on a clock
                // that only the test moves.
                clock = &manual;
                // Must come after the switch of clocks: make_bot hands *clock to the Browser as it
                // is made, and a later change of the pointer would not reach this bot.
                lifecycle.open_bot(bot_record(changes));
                ASSERT_TRUE(manual.wait_for_pauses(1));
                break;
            case State::Running:
                // Browse-only with a manual login: the run logs in at once and ends Running.
                changes["manual_login"] = true;
                changes["lauch_browser"] = true;
                lifecycle.open_bot(bot_record(changes));
                // The line is the last sign of a browse-only start. The count must be exactly 1,
                // so the console may not hold the same line from an earlier run.
                ASSERT_TRUE(eventually([&] { return console.count("Chrome open for normal browsing") == 1; }));
                break;
        }
        // Drops the lines of the start, so a test sees only what its own request writes.
        console.clear();
    }

    void TearDown() override {
        gate.set_open(false);
        // A launch still held in the gate would keep its thread from ending, and the join below
        // from returning.
        gate.set_open(true);
        std::size_t started = 0;
        {
            std::lock_guard lock(mutex);
            started = threads.size();
        }
        // Every bot made is stopped directly, so no run outlives the test.
        EXPECT_TRUE(eventually([&] {
            for (std::size_t i = 0; i < bots_made(); ++i) {
                bot(i)->terminate();
            }
            // Wakes runs that pause on the manual clock. It is repeated at each look, because a
            // run may enter its pause just after one advance and then needs the next.
            manual.advance(1000.0);
            return finished.load() == started;
        }));
        // Done even when the wait above has failed: destroying a std::thread that was not joined
        // ends the whole program.
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::vector<std::string> lines() { return console.lines(); }
    // The lifecycle's own lines come before anything the bot thread it starts
    // writes; the new run's progress lines may follow at any moment.
    std::vector<std::string> first_lines(std::size_t count) {
        auto all = console.lines();
        // The minimum keeps resize from padding with empty strings. If too few lines were written,
        // the result is shorter and the comparison shows it.
        all.resize(std::min(all.size(), count));
        return all;
    }

    core::Settings settings;
    SteppingClock stepping;
    core::ManualClock manual;
    // The clock the next bot is given. A test that needs a run to hold in a pause points it at
    // manual before starting the bot.
    core::Clock* clock = &stepping;
    test::TemporaryFolder profiles;
    CapturedConsole console;
    LaunchGate gate;
    // Atomic because launches read it on bot threads while the test sets it.
    std::atomic<bool> fail_launch{false};

    // Guards the lists below, to which the test, concurrent callers of open_bot and launches on
    // bot threads append.
    std::mutex mutex;
    std::vector<std::shared_ptr<Browser>> bots;
    std::vector<ScriptedDriver*> drivers;
    bool hold_threads = false;
    std::vector<std::function<void()>> held;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> finished{0};

    // The states the page was sent, each once in a row.
    std::vector<std::string> pushed_states() {
        // Only neighbours are merged: idle, launching, launching, idle gives idle, launching,
        // idle, so a return to an earlier state still shows.
        std::vector<std::string> states;
        for (const auto& args : page_calls.calls_of("set_bot_state")) {
            const std::string state = args.at(0);
            if (states.empty() || states.back() != state) {
                states.push_back(state);
            }
        }
        return states;
    }
    // Needs at least one recorded push, since back() on an empty list is undefined; do not call it
    // right after page_calls.clear().
    Json last_push() { return page_calls.calls_of("set_bot_state").back(); }

    PageRecorder page_calls;
    // Declared last on purpose: its callbacks use the members above, which must exist before it is
    // built and outlive it when the fixture is destroyed.
    host::BotLifecycle lifecycle{[this](std::shared_ptr<const Json> record) { return make_bot(std::move(record)); },
                                 [this](std::function<void()> body) { start_thread(std::move(body)); },
                                 page_calls.page()};
};

// Runs each of its tests once for every State, so a change in one cell of the table fails under
// that state's name.
class DecisionTableTest : public LifecycleTest, public ::testing::WithParamInterface<State> {};

TEST_P(DecisionTableTest, OpenBotStartsRestartsOrRefusesByTheState) {
    const State state = GetParam();
    reach(state);
    const auto before = lifecycle.app();
    // 0 for Idle and 1 for the other states, which makes it the index of the bot that this request
    // is to create.
    const std::size_t made = bots_made();
    lifecycle.open_bot(bot_record({{"email", "next@mail.test"}, {"manual_login", true}, {"lauch_browser", true}}));

    // A run that is still launching is not restarted, so nothing below applies to it.
    if (state == State::Initiating) {
        EXPECT_EQ(lines(), std::vector<std::string>{"Please wait for the bot to initiate"});
        EXPECT_EQ(lifecycle.app(), before) << "the running start is left alone";
        EXPECT_EQ(bots_made(), made) << "the new record is not used";
        return;
    }
    // Two lines for a plain start. A restart has five: the notice, two from the stop and two from
    // the start, in that order, as the old bot must be down before the new one begins.
    std::vector<std::string> expected;
    if (state != State::Idle) {
        expected.push_back("The bot will be restarted");
        expected.insert(expected.end(), kStopLines.begin(), kStopLines.end());
        EXPECT_FALSE(before->software_started_running()) << "the old bot was stopped";
        // Index 0 is the old bot's driver, as it launched first; the new run may already have
        // added its own.
        EXPECT_TRUE(driver(0)->has_quit());
    }
    expected.insert(expected.end(), kStartLines.begin(), kStartLines.end());
    EXPECT_EQ(first_lines(expected.size()), expected);
    ASSERT_EQ(bots_made(), made + 1);
    EXPECT_EQ(lifecycle.app(), bot(made));
    EXPECT_EQ(lifecycle.app()->data_input->at("email"), "next@mail.test");
}

TEST_P(DecisionTableTest, CloseBotStopsOrRefusesByTheState) {
    const State state = GetParam();
    reach(state);
    const auto before = lifecycle.app();
    lifecycle.close_bot();

    switch (state) {
        case State::Idle:
            EXPECT_EQ(console.text(), "");
            EXPECT_EQ(lifecycle.app(), before);
            break;
        case State::Initiating:
            EXPECT_EQ(lines(), std::vector<std::string>{"Please wait for the bot to initiate"});
            EXPECT_EQ(lifecycle.app(), before);
            // The refusal must not clear the flag, or the next start would take the launching bot
            // for an idle one.
            EXPECT_TRUE(before->software_started_running());
            break;
        case State::StartedNotBidding:
        case State::Running: {
            EXPECT_EQ(lines(), kStopLines);
            EXPECT_TRUE(driver(0)->has_quit());
            const auto now = lifecycle.app();
            // The test still holds the old bot, so its address cannot be reused and a different
            // pointer really means a new object.
            EXPECT_NE(now, before);
            EXPECT_EQ(now->data_input, nullptr) << "a new idle bot";
            EXPECT_FALSE(now->software_started_running() || now->driver_started() || now->running());
            break;
        }
    }
}

TEST_P(DecisionTableTest, TheStatusReportNamesTheState) {
    const State state = GetParam();
    reach(state);
    // Whole texts, compared byte for byte with their spelling and newlines.
    const std::map<State, std::string> reports = {
        {State::Idle, "\nBot is not running\n"},
        {State::Initiating, "\nBot is in the process of innitiation\n"},
        {State::StartedNotBidding, "\nBot is in started but not palcing bids\nTry restarting it.\n"},
        {State::Running, "\nBot is running\nTotal bids placed >> 0\n"},
    };
    lifecycle.get_preffered_status_indicators();
    EXPECT_EQ(console.text(), reports.at(state));

    // The page's request makes the same report on a thread of its own.
    console.clear();
    lifecycle.check_bot_status();
    // The report arrives in pieces. For Running the first line already ends in a newline after 16
    // of 39 characters, so the length has to be checked as well.
    ASSERT_TRUE(eventually([&] {
        return !console.text().empty() && console.text().back() == '\n' &&
               console.text().size() >= reports.at(state).size();
    }));
    EXPECT_EQ(console.text(), reports.at(state));
}

// The last argument puts the state's name in place of GoogleTest's running number, as in a test
// ending in /Running.
INSTANTIATE_TEST_SUITE_P(States, DecisionTableTest,
                         ::testing::Values(State::Idle, State::Initiating, State::StartedNotBidding, State::Running),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

TEST_F(LifecycleTest, ARestartGivesTheNewRecordAFreshBotWhoseBidCountStartsAtZero) {
    reach(State::Running, {{"email", "first@mail.test"}});
    const auto old = lifecycle.app();
    // Set on the old bot so that a count carried over would show as 5 in the report below.
    old->orders_bid = 5;
    lifecycle.open_bot(bot_record({{"email", "second@mail.test"}, {"manual_login", true}, {"lauch_browser", true}}));
    EXPECT_EQ(first_lines(5), (std::vector<std::string>{"The bot will be restarted", "Terminating",
                                                        "Bot terminated successfully", "The bot is being initiated.",
                                                        "Use the STOP button to terminate bot cleanly..."}));
    const auto now = lifecycle.app();
    ASSERT_NE(now, old);
    EXPECT_EQ(now->data_input->at("email"), "second@mail.test");
    // Until the new run is logged in, the report would be that of an earlier state, without a bid
    // count.
    ASSERT_TRUE(eventually([&] { return now->running(); }));
    console.clear();
    lifecycle.get_preffered_status_indicators();
    EXPECT_EQ(console.text(), "\nBot is running\nTotal bids placed >> 0\n");
}

TEST_F(LifecycleTest, TheRunningStatusArrivesInThePageAsFourCalls) {
    reach(State::Running);
    lifecycle.app()->orders_bid = 3;
    // A recorder of its own: the lifecycle's set_bot_state calls go to page_calls and do not mix
    // with the console's output here.
    PageRecorder page;
    host::ConsoleRouting routing(page.page());
    routing.write_output();
    lifecycle.get_preffered_status_indicators();
    // A line and its closing newline come as separate calls, while a newline at the start stays
    // with its text.
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"report_output", Json::array({"\nBot is running"})},
                                                       {"report_output", Json::array({"\n"})},
                                                       {"report_output", Json::array({"Total bids placed >> 3"})},
                                                       {"report_output", Json::array({"\n"})}}));
}

TEST_F(LifecycleTest, AFailedLocationCheckLeavesTheBotStartedButNotBiddingForGood) {
    lifecycle.open_bot(bot_record({{"always_assert", true}}));
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; })) << "the run ends by itself";
    EXPECT_EQ(console.count("Unable to verify location"), 1u);
    console.clear();
    lifecycle.get_preffered_status_indicators();
    EXPECT_EQ(console.text(), "\nBot is in started but not palcing bids\nTry restarting it.\n");
    console.clear();
    // The run's thread is gone but the bot still counts as started, so this is a real stop with
    // its two lines and not a silent one.
    lifecycle.close_bot();
    EXPECT_EQ(lines(), kStopLines);
}

TEST_F(LifecycleTest, AFailedLaunchLeavesTheBotIdleSoTheNextStartWorks) {
    fail_launch = true;
    lifecycle.open_bot(bot_record());
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    console.clear();
    lifecycle.get_preffered_status_indicators();
    // Unlike the failed location check, a failed launch takes the started flag back, and no stop
    // is needed before the next start.
    EXPECT_EQ(console.text(), "\nBot is not running\n");
    fail_launch = false;
    console.clear();
    lifecycle.open_bot(bot_record());
    EXPECT_EQ(first_lines(2), kStartLines);
    // The bot whose launch failed counts too, as it was made before its launch.
    EXPECT_EQ(bots_made(), 2u);
}

TEST_F(LifecycleTest, TwoStartsBeforeTheFirstThreadRunsLeaveOneBot) {
    hold_threads = true;  // the first bot's thread has not begun its run
    lifecycle.open_bot(bot_record());
    // The first run has not begun, so the refusal has to rest on something open_bot itself
    // recorded, not on a flag that the run sets later.
    lifecycle.open_bot(bot_record());
    EXPECT_EQ(bots_made(), 1u);
    EXPECT_EQ(held.size(), 1u) << "one bot thread";
    EXPECT_EQ(lines(),
              (std::vector<std::string>{kStartLines[0], kStartLines[1], "Please wait for the bot to initiate"}));
    lifecycle.close_bot();
    EXPECT_EQ(lifecycle.app(), bot(0)) << "a stop cannot drop a bot whose thread is about to run";
}

TEST_F(LifecycleTest, StartsFromManyThreadsAtOnceLeaveOneBot) {
    // Keeps the winner in its launch until all calls are done. If it got further, a late caller
    // would rightly restart it and a second bot would be made.
    gate.set_open(false);
    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            // The callers wait for each other here, so their calls overlap instead of following
            // the pace at which threads are created.
            while (!go) {
                std::this_thread::yield();
            }
            lifecycle.open_bot(bot_record());
        });
    }
    go = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(bots_made(), 1u);
    // Eight callers: one starts the bot, seven are refused.
    EXPECT_EQ(console.count("Please wait for the bot to initiate"), 7u);
    EXPECT_EQ(console.count("The bot is being initiated."), 1u);
}

TEST_F(LifecycleTest, AStoppedBotsLateStepsNeverChangeTheNewBot) {
    reach(State::StartedNotBidding);
    const auto old = lifecycle.app();
    lifecycle.close_bot();
    const auto idle = lifecycle.app();
    // The old run wakes from its pause, finds itself stopped and ends.
    manual.advance(10.0);
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    // The old run ended after the swap, so anything it wrote to the lifecycle's current bot
    // instead of its own would show here.
    EXPECT_FALSE(idle->software_started_running() || idle->driver_started() || idle->running());
    EXPECT_EQ(lifecycle.app(), idle);
    EXPECT_FALSE(old->running()) << "a stopped run never logs in";
}

TEST_F(LifecycleTest, ARecordTheBotCannotBeMadeFromLeavesTheIdleBotAndWritesNothing) {
    const auto idle = lifecycle.app();
    Json record = bot_record();
    record.erase("refresh_rate");
    // The exception has to come before the first console line, the swap of bots and the start of a
    // thread; the checks below cover all three.
    EXPECT_ANY_THROW(lifecycle.open_bot(record));
    EXPECT_EQ(lifecycle.app(), idle);
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(threads.empty());
}

TEST_F(LifecycleTest, AStopWhileTheBrowserStartsIsCarriedOutOnceItHasStartedAndBeforeAnyLogin) {
    reach(State::Initiating);
    const auto bot = lifecycle.app();
    lifecycle.close_bot();
    EXPECT_EQ(lines(), std::vector<std::string>{"Please wait for the bot to initiate"});
    // The console refuses the stop, but the request is kept: the page already shows it, and the
    // run carries it out when the launch returns.
    EXPECT_EQ(last_push().at(0), "stopping");
    console.clear();

    gate.set_open(true);
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; })) << "the run ends by itself";
    // The launch's own last lines, then the stop's, and nothing of a login.
    EXPECT_EQ(lines(), (std::vector<std::string>{"4. Launch successful", "", kStopLines[0], kStopLines[1]}));
    EXPECT_TRUE(driver(0)->has_quit());
    for (const auto& command : driver(0)->log()) {
        // With position 0, rfind matches only at the start of the command, so this is a test for a
        // prefix.
        EXPECT_EQ(command.rfind("navigate", 0), std::string::npos) << "no page was opened: " << command;
    }
    EXPECT_FALSE(bot->software_started_running() || bot->driver_started() || bot->running());
    EXPECT_EQ(last_push().at(0), "idle");
    // The next start is a plain start.
    console.clear();
    // The kept stop request must have been used up by the first bot; if it lingered, it would end
    // this run too.
    lifecycle.open_bot(bot_record());
    EXPECT_EQ(first_lines(2), kStartLines);
}

TEST_F(LifecycleTest, ThePageIsSentEveryStateOfARunInTheOrderTheyCome) {
    EXPECT_EQ(pushed_states(), std::vector<std::string>{"idle"}) << "the idle bot of the start-up";
    reach(State::Running);
    lifecycle.close_bot();
    EXPECT_EQ(pushed_states(),
              (std::vector<std::string>{"idle", "launching", "logging_in", "browse_only", "stopping", "idle"}));
    const Json last = last_push();
    // The arguments in order: state, explanation, start of the state, last good poll and number of
    // bids, with times in milliseconds of wall-clock time.
    ASSERT_EQ(last.size(), 5u);
    EXPECT_EQ(last[1], "");
    EXPECT_TRUE(last[2].is_number()) << "when the state began";
    EXPECT_TRUE(last[3].is_null()) << "no poll yet";
    EXPECT_EQ(last[4], 0);

    // A page that has just loaded asks and is told, changed or not.
    page_calls.clear();
    lifecycle.get_bot_state();
    EXPECT_EQ(page_calls.calls_of("set_bot_state"), std::vector<Json>{last});
}

TEST_F(LifecycleTest, AFailureStaysOnThePageUntilStopClearsIt) {
    fail_launch = true;
    lifecycle.open_bot(bot_record());
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    // The flags say idle after a failed launch, yet the page keeps the failure and its reason
    // until the user acts.
    EXPECT_EQ(last_push().at(0), "failed");
    EXPECT_EQ(last_push().at(1).get<std::string>().rfind("The browser did not start", 0), 0u) << last_push();
    console.clear();
    lifecycle.close_bot();
    EXPECT_EQ(console.text(), "") << "nothing runs, so there is nothing to say";
    EXPECT_EQ(last_push().at(0), "idle");
}

TEST_F(LifecycleTest, AStoppedBotsLateStatesNeverReachThePage) {
    reach(State::StartedNotBidding);
    const auto old = lifecycle.app();
    lifecycle.close_bot();
    // Discards the pushes of the stop itself, so whatever is recorded from here on comes from the
    // old run.
    page_calls.clear();
    manual.advance(10.0);
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    // A bid counted late on the old bot must not reach the page either.
    old->orders_bid = 4;
    EXPECT_TRUE(page_calls.calls_of("set_bot_state").empty());
}

// Builds a status at time `now`, in seconds. A negative last_good means no good poll yet, a
// negative failing_since no failure, which also leaves last_failure empty. Tests that need `since`
// or `detail` set them afterwards.
engine::RunStatus status_at(double now, engine::RunPhase phase, double last_good, double failing_since) {
    engine::RunStatus status;
    status.phase = phase;
    status.now = now;
    status.last_good_poll = last_good;
    status.failing_since = failing_since;
    status.last_failure = failing_since >= 0 ? "the marketplace answered with status 500" : "";
    status.orders_bid = 2;
    return status;
}

TEST(StatusReportTest, ARunningBotIsReportedRunningOnlyWhileItsPollsWork) {
    using engine::RunPhase;
    struct Case {
        const char* name;
        engine::RunStatus status;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> running = {"\nBot is running", "Total bids placed >> 2"};
    // Failures of 55 s and 115 s still report a running bot. From two minutes on the report
    // changes and counts whole minutes: 195 s gives 3, 300 s gives 5. A last good poll 300 s ago
    // without any failure is fine, since a long pause between polls is no fault.
    const std::vector<Case> cases = {
        {"polls fine", status_at(1000, RunPhase::Bidding, 999, -1), running},
        {"failing for a minute", status_at(1000, RunPhase::Bidding, 940, 945), running},
        {"failing for just under two minutes", status_at(1000, RunPhase::Bidding, 881, 885), running},
        {"failing for three minutes",
         status_at(1000, RunPhase::Bidding, 800, 805),
         {"\nBot is not getting the order list: every poll of the last 3 minutes failed",
          "The last poll failed: the marketplace answered with status 500", "Total bids placed >> 2"}},
        {"failing ever since polling began",
         status_at(1000, RunPhase::Bidding, -1, 700),
         {"\nBot is not getting the order list: every poll of the last 5 minutes failed",
          "The last poll failed: the marketplace answered with status 500", "Total bids placed >> 2"}},
        {"a slow refresh rate with a good last poll", status_at(1000, RunPhase::Bidding, 700, -1), running},
        {"logging in again",
         status_at(1000, RunPhase::Recovering, 990, -1),
         {"\nBot lost its marketplace session and is logging in again", "Total bids placed >> 2"}},
        {"browse only", status_at(1000, RunPhase::BrowseOnly, -1, -1), running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::status_report(true, true, true, c.status), c.lines);
    }
    // The other flag states keep their reports whatever the status says.
    const auto any = status_at(1000, RunPhase::Failed, -1, 0);
    // The three flags mean started, browser up and logged in. Until all are set they decide these
    // reports, even with a status that says failed.
    EXPECT_EQ(host::status_report(true, false, false, any),
              std::vector<std::string>{"\nBot is in the process of innitiation"});
    EXPECT_EQ(host::status_report(true, true, false, any),
              std::vector<std::string>{"\nBot is in started but not palcing bids\nTry restarting it."});
    EXPECT_EQ(host::status_report(false, false, false, any), std::vector<std::string>{"\nBot is not running"});
}

TEST(StatusReportTest, ABotThatDoesNotPollOrMayNotBidSaysWhatItWaitsFor) {
    using engine::RunPhase;
    struct Case {
        RunPhase phase;
        const char* detail;
        const char* line;
    };
    // The detail is worked into the line, in the middle for an outage and at the end for most
    // others. WatchOnly has a fixed line that does not use it.
    const Case cases[] = {
        {RunPhase::WaitingForMarketplace, "since 10:31:20 (connection refused)",
         "\nBot is waiting for the marketplace, which has not answered since 10:31:20 (connection refused); it tries "
         "again by itself"},
        {RunPhase::OutsideHours, "polling starts again tomorrow at 09:00",
         "\nBot is outside its active hours: polling starts again tomorrow at 09:00"},
        {RunPhase::AtBidLimit, "bidding resumes at 11:00", "\nBot is at the bid limit: bidding resumes at 11:00"},
        {RunPhase::WatchOnly, "no bids are sent", "\nBot is watching only: it judges every new order and sends no bid"},
        {RunPhase::BackingOff, "requests resume at 10:31:50",
         "\nBot is backing off: the marketplace asked for fewer requests; requests resume at 10:31:50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(engine::phase_name(c.phase));
        // The last poll was good a second ago, so the line can only come from the phase.
        auto status = status_at(1000, c.phase, 999, -1);
        status.detail = c.detail;
        const std::vector<std::string> lines = {c.line, "Total bids placed >> 2"};
        EXPECT_EQ(host::status_report(true, true, true, status), lines);
    }
    // A start that meets an outage waits before it is logged in.
    auto waiting = status_at(1000, RunPhase::WaitingForMarketplace, -1, -1);
    waiting.detail = "since 10:31:20 (connection closed without a reply)";
    // These flags would otherwise give the report of a bot that is started but not bidding;
    // waiting for the marketplace goes before it.
    EXPECT_EQ(
        host::status_report(true, true, false, waiting).at(0),
        "\nBot is waiting for the marketplace, which has not answered since 10:31:20 (connection closed without a "
        "reply); it tries again by itself");
    // Before the browser runs, the old report stands.
    EXPECT_EQ(host::status_report(true, false, false, waiting),
              std::vector<std::string>{"\nBot is in the process of innitiation"});
}

TEST_F(LifecycleTest, TimesOnThePageFollowTheCalendarWhenItJumpsAwayFromTheBotsClock) {
    // The manual clock's calendar reads its own time until the jump.
    clock = &manual;
    lifecycle.open_bot(bot_record({{"manual_login", true}, {"lauch_browser", true}}));
    ASSERT_TRUE(manual.wait_for_pauses(1));  // the pause before the login
    EXPECT_EQ(last_push()[0], "logging_in");
    EXPECT_EQ(last_push()[2], 0.0);
    // The machine slept an hour, then the login went on three seconds later.
    manual.jump_calendar(3600.0);
    manual.advance(3.0);
    ASSERT_TRUE(eventually([&] { return last_push()[0] == "browse_only"; }));
    // The jump moves only the calendar, the advance moves both: 3600 + 3 = 3603 s, or 3,603,000
    // ms. An offset between the clocks taken once at the start would give 3,000.
    EXPECT_EQ(last_push()[2], 3'603'000.0);
}

TEST(BotStateTest, ThePageGetsWallClockTimesAndWhyPollsFail) {
    using engine::RunPhase;
    auto status = status_at(100.0, RunPhase::Bidding, 97.5, -1);
    status.since = 40.0;
    // The run's clock reads 0 at 900,000 ms on the wall.
    EXPECT_EQ(host::bot_state_arguments(status, 900'000.0), Json::parse(R"(["bidding", "", 940000, 997500, 2])"));

    status.failing_since = 99.0;
    status.last_failure = "the order list reply is not JSON (at byte 0)";
    // While polls fail, the explanation is made from last_failure, although the phase is still
    // Bidding and has no detail.
    EXPECT_EQ(host::bot_state_arguments(status, 900'000.0)[1],
              "The last poll failed: the order list reply is not JSON (at byte 0)");

    auto failed = status_at(100.0, RunPhase::Failed, -1, -1);
    failed.detail = "Unable to login";
    // A last good poll of -1 becomes null; converted like a time it would read 4000, a moment that
    // never was. The start of the state was left at 0 and gives 5000.
    EXPECT_EQ(host::bot_state_arguments(failed, 5000.0),
              Json::parse(R"(["failed", "Unable to login", 5000, null, 2])"));
}

}  // namespace
}  // namespace tolvane::testing
