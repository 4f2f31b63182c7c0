// The desktop channel against a real session bus: a private one, made by
// dbus-run-session for each test around the tests' own notification service,
// which records every Notify call it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "engine/browser.h"
#include "host/desktop_notification_channel.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "host/notifier.h"
#include "host/run_journal.h"
#include "marketplace_fixture.h"
#include "platform/process_spawn.h"
#include "support/bot_record.h"
#include "support/captured_console.h"
#include "support/eventually.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
// Keys in any order, as the service writes them.
using Json = nlohmann::json;
using host::BidPlaced;
using host::BidRefused;
using host::BotStopped;
using host::Event;
using host::ProgramEnding;
using host::StopCause;

// A test builds the whole expected line as k_off_line_start + cause + k_off_line_end and compares
// it with the captured console, so these two strings have to match the channel's wording to the
// letter, down to the opening bracket here and the closing one below.
const std::string k_off_line_start =
    "Desktop notifications are off: no notification service answers on the session bus (";
const std::string k_off_line_end = "). They come back on by themselves once one runs.";

// The value is copied into a string because the pointer from getenv may stop being valid at the
// next setenv or unsetenv. An unset variable gives nullopt, which stays distinct from one set to
// an empty string.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The counterpart of environment(): nullopt removes the variable instead of setting it to an empty
// string, so a saved value can be put back exactly as it was.
void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// A marketplace fixture too, for the bot that bids through the wiring.
class DesktopNotificationsTest : public MarketplaceTest {
protected:
    // dbus-run-session leaves its bus daemon to be reaped by whoever adopts
    // it; this process adopts it, so that no test leaves one behind.
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // Ends every process group the test started and collects its processes, then puts the
    // environment back. The variables belong to the whole process, so a bus address left behind
    // would reach the tests that run after this one.
    void TearDown() override {
        MarketplaceTest::TearDown();
        // A negative id addresses a whole process group. This works because each spawn asks for
        // ProcessGroup::New, which makes the stored process id the group's id as well.
        for (pid_t group : m_groups) {
            ::kill(-group, SIGTERM);
            // Each round reaps one child of the group, including those adopted through the
            // subreaper setting. The loop ends when waitpid returns -1 because no child is left in
            // the group. The wait blocks, so a service that ignored SIGTERM would hold the test
            // here.
            while (::waitpid(-group, nullptr, 0) > 0) {
            }
        }
        set_environment("DBUS_SESSION_BUS_ADDRESS", m_saved_address);
        set_environment("XDG_RUNTIME_DIR", m_saved_runtime_dir);
    }

    // A private session bus around a notification service started with
    // `flags`; from here on the test's session bus is that one. Returns the
    // service's folder.
    fs::path start_bus(const std::vector<std::string>& flags = {}) {
        auto folder = next_folder();
        // Everything after "--" is the command that dbus-run-session runs inside the new bus: the
        // service, its folder as first argument, then the flags appended below.
        std::vector<std::string> arguments{"--config-file=" TOLVANE_NOTIFICATION_BUS_CONFIG, "--",
                                           TOLVANE_NOTIFICATION_SERVER, folder.string()};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        // The group is stored before the wait for the address, so that TearDown still ends it when
        // that wait throws.
        m_groups.push_back(static_cast<pid_t>(
            platform::spawn_process("dbus-run-session", arguments,
                                    {.search_path = platform::SearchPath::Yes, .group = platform::ProcessGroup::New})
                .id()));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", wait_for_address(folder).c_str(), 1);
        return folder;
    }

    // Another notification service on the test's session bus.
    fs::path start_service() {
        auto folder = next_folder();
        // No bus address is passed here, so start_bus has to come first in a test that calls this.
        m_groups.push_back(static_cast<pid_t>(platform::spawn_process(TOLVANE_NOTIFICATION_SERVER, {folder.string()},
                                                                      {.group = platform::ProcessGroup::New})
                                                  .id()));
        // The address itself is not needed, as the test already uses this bus. The wait only makes
        // sure that the service is up before the test goes on.
        wait_for_address(folder);
        return folder;
    }

    // The Notify calls a service has recorded, in the order it got them.
    static std::vector<Json> calls(const fs::path& service) {
        // The file is read afresh on each call, so tests can poll this while the service is still
        // writing. Before the first Notify there may be no file; the stream then fails to open and
        // the result is empty.
        std::vector<Json> result;
        std::ifstream in(service / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            result.push_back(Json::parse(line));
        }
        return result;
    }

    // The notifier gets the desktop channel alone, which is why the tests find its figures at
    // counts()[0]. The channel is pushed into a vector because a unique_ptr cannot be copied out
    // of an initializer list.
    static std::unique_ptr<host::Notifier> desktop_notifier(
        std::chrono::milliseconds call_timeout = platform::k_notification_call_timeout) {
        std::vector<std::unique_ptr<host::NotificationChannel>> channels;
        channels.push_back(std::make_unique<host::DesktopNotificationChannel>(call_timeout));
        return std::make_unique<host::Notifier>(std::move(channels));
    }

    // TearDown ends the services before the fixture's members are destroyed, so this folder
    // outlives the processes that write into it.
    test::TemporaryFolder m_folder;

private:
    fs::path next_folder() {
        // The number is the count of groups started so far: the first service gets service-0 and,
        // once its group is stored, the next gets service-1. Two calls with no group stored
        // between them would name the same folder.
        auto folder = m_folder / ("service-" + std::to_string(m_groups.size()));
        fs::create_directory(folder);
        return folder;
    }

    // Failure is thrown, not asserted, because gtest's ASSERT macros only work in functions that
    // return void.
    static std::string wait_for_address(const fs::path& folder) {
        if (!eventually([&] { return fs::exists(folder / "address"); })) {
            throw std::runtime_error("the notification service at " + folder.string() + " did not start");
        }
        std::ifstream in(folder / "address");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<pid_t> m_groups;
    // These initializers run when the fixture is constructed, before SetUp and the test body, so
    // they hold the values from before any change the test makes.
    std::optional<std::string> m_saved_address = environment("DBUS_SESSION_BUS_ADDRESS");
    std::optional<std::string> m_saved_runtime_dir = environment("XDG_RUNTIME_DIR");
};

TEST_F(DesktopNotificationsTest, EachEventIsOneNotifyCallWithItsTitleAndPrice) {
    CapturedConsole console;
    const auto service = start_bus();
    const std::vector<Event> events{
        {BidPlaced{"774", "Care plan for a diabetic patient", 6, 48}},
        {BidPlaced{"775", "Leadership in nursing", 3, 21.5}},
        {BidRefused{"776", "Case study", 2, 30, "The order is taken"}},
        {BotStopped{StopCause::LoginFailed, "the password was refused"}},
        {ProgramEnding{}},
    };
    auto notifier = desktop_notifier();
    for (const auto& event : events) {
        notifier->report(event);
    }
    // The wait comes before stop, so this test covers delivery in normal running and not what a
    // stop would still flush.
    ASSERT_TRUE(eventually([&] { return calls(service).size() == events.size(); }));
    notifier->stop(std::chrono::seconds(10));

    const auto recorded = calls(service);
    // Comparing index by index also checks the order: the service must get the calls in the order
    // the events were reported.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto text = host::desktop_text(events[i]);
        EXPECT_EQ(recorded[i], (Json{{"app_name", "Tolvane"},
                                     {"replaces_id", 0},
                                     {"app_icon", ""},
                                     {"summary", text.summary},
                                     {"body", text.body},
                                     {"actions", Json::array()},
                                     {"hints", Json::array()},
                                     {"expire_timeout", -1}}))
            << "event " << i;
    }
    // The loop takes its expected text from desktop_text, so a mistake there would go unnoticed.
    // These literals pin the wording on their own.
    EXPECT_EQ(recorded[0]["summary"], "Bid placed");
    EXPECT_NE(recorded[0]["body"].get<std::string>().find("Care plan for a diabetic patient"), std::string::npos);
    EXPECT_NE(recorded[0]["body"].get<std::string>().find("price: 48"), std::string::npos);
    EXPECT_NE(recorded[1]["body"].get<std::string>().find("price: 21.5"), std::string::npos);
    EXPECT_EQ(notifier->counts(), std::vector<host::ChannelCounts>{{.sent = events.size()}});
    EXPECT_EQ(console.text(), "");
}

TEST_F(DesktopNotificationsTest, TheBodyIsEscapedOnlyForAServiceThatReadsItAsMarkup) {
    struct Case {
        std::vector<std::string> flags;
        std::string body;
    };
    const std::vector<Case> cases{
        {{}, "Notes & <drafts> > 3\nPages: 2, price: 20"},
        {{"--markup"}, "Notes &amp; &lt;drafts&gt; &gt; 3\nPages: 2, price: 20"},
    };
    for (const auto& c : cases) {
        // Each round moves the session bus address to a new service with its own folder, so the
        // notifier has to be made after this line and the call count starts from zero. The earlier
        // service runs on until TearDown.
        const auto service = start_bus(c.flags);
        auto notifier = desktop_notifier();
        notifier->report({BidPlaced{"1", "Notes & <drafts> > 3", 2, 20}});
        ASSERT_TRUE(eventually([&] { return calls(service).size() == 1; }));
        EXPECT_EQ(calls(service)[0]["body"], c.body);
        EXPECT_EQ(calls(service)[0]["summary"], "Bid placed");
    }
}

TEST_F(DesktopNotificationsTest, WithoutASessionBusTheFirstEventWritesOneLineAndLaterOnesNothing) {
    struct Case {
        std::optional<std::string> address;
        std::string cause;
    };
    // The first address names a socket that does not exist inside the test's own folder, so
    // connecting fails with "No such file or directory". The second case leaves both variables
    // unset, so there is no address to try.
    const std::vector<Case> cases{
        {"unix:path=" + (m_folder / "no-bus").string(), "cannot connect to the session bus: No such file or directory"},
        {std::nullopt, "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set"},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        set_environment("DBUS_SESSION_BUS_ADDRESS", c.address);
        ::unsetenv("XDG_RUNTIME_DIR");
        auto notifier = desktop_notifier();
        notifier->report({BidPlaced{"1", "First", 2, 20}});
        ASSERT_TRUE(eventually([&] { return notifier->counts()[0].failed == 1; })) << c.cause;
        // The line is read as soon as the failure count reaches 1, so the channel has to write it
        // before it counts the failure.
        EXPECT_EQ(console.lines(), std::vector<std::string>{k_off_line_start + c.cause + k_off_line_end});
        notifier->report({BidPlaced{"2", "Second", 2, 20}});
        notifier->report({BotStopped{StopCause::SessionLost, ""}});
        notifier->stop(std::chrono::seconds(10));
        // Later events are still tried and counted as failed, 1 + 2 = 3; only the console line is
        // held back.
        EXPECT_EQ(notifier->counts(), std::vector<host::ChannelCounts>{{.failed = 3}}) << c.cause;
        EXPECT_EQ(console.lines().size(), 1u) << c.cause;
    }
}

TEST_F(DesktopNotificationsTest, ABusWithoutTheServiceWritesOneLineAndAServiceThatStartsLaterGetsTheNextEvent) {
    CapturedConsole console;
    // The service still writes its address file, which start_bus waits for, but the bus has no
    // owner for the notification name.
    start_bus({"--without-name"});
    auto notifier = desktop_notifier();
    notifier->report({BidPlaced{"1", "Before the service", 2, 20}});
    ASSERT_TRUE(eventually([&] { return notifier->counts()[0].failed == 1; }));
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can only match at the start, so a result of 0 means that the line
    // begins with this text. The cause is checked only for the service's name.
    EXPECT_EQ(lines[0].rfind(k_off_line_start, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("org.freedesktop.Notifications"), std::string::npos) << lines[0];

    // The notifier is the one that has already failed once, so this shows that it recovers without
    // being made again.
    const auto service = start_service();
    notifier->report({BidPlaced{"2", "After the service", 2, 20}});
    ASSERT_TRUE(eventually([&] { return calls(service).size() == 1; }));
    EXPECT_EQ(calls(service)[0]["body"], "After the service\nPages: 2, price: 20");
    notifier->stop(std::chrono::seconds(10));
    EXPECT_EQ(notifier->counts(), (std::vector<host::ChannelCounts>{{.sent = 1, .failed = 1}}));
    // Coming back adds no line to the console; what was printed at the failure is still all there
    // is.
    EXPECT_EQ(console.lines(), lines);
}

TEST_F(DesktopNotificationsTest, AServiceThatNeverAnswersHoldsNoLaterEventBackAndEachCallEndsAtItsTimeOut) {
    CapturedConsole console;
    const auto service = start_bus({"--unanswered"});
    auto notifier = desktop_notifier(std::chrono::milliseconds(2000));
    for (int order = 1; order <= 5; ++order) {
        notifier->report({BidPlaced{std::to_string(order), "Essay " + std::to_string(order), 2, 20}});
    }
    // Each later call starts on a connection of its own beside the hung
    // ones, long before the first of them gives up.
    ASSERT_TRUE(eventually([&] { return calls(service).size() == 5; }));
    // All five calls must have arrived while none has timed out yet. Calls made one after another
    // would need 2000 ms each, so the fifth could not arrive before the first had failed.
    EXPECT_EQ(notifier->counts()[0].failed, 0u);
    ASSERT_TRUE(eventually([&] { return notifier->counts()[0].failed == 5; }));
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{k_off_line_start + "no answer to Notify within 2000 ms" + k_off_line_end});
    std::vector<std::string> bodies;
    for (const auto& call : calls(service)) {
        bodies.push_back(call["body"]);
    }
    // The calls run side by side on separate connections, so their order of arrival is not fixed.
    // Sorting puts Essay 1 first and Essay 5 last.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies.front(), "Essay 1\nPages: 2, price: 20");
    EXPECT_EQ(bodies.back(), "Essay 5\nPages: 2, price: 20");
}

TEST_F(DesktopNotificationsTest, AStopCutsACallToAServiceThatNeverAnswersShort) {
    CapturedConsole console;
    const auto service = start_bus({"--unanswered"});
    // With a time-out of 60 seconds, the call cannot end by itself during the test, so only the
    // stop can cut it off.
    auto notifier = desktop_notifier(std::chrono::seconds(60));
    notifier->report({BidPlaced{"1", "Essay", 2, 20}});
    // Without this wait the stop might come before the call has reached the service, and the test
    // would not cover a call in progress.
    ASSERT_TRUE(eventually([&] { return calls(service).size() == 1; }));
    notifier->stop(std::chrono::milliseconds(50));
    // A call cut off by the stop counts as dropped, not failed, and so prints no "off" line
    // either.
    EXPECT_EQ(notifier->counts(), std::vector<host::ChannelCounts>{{.dropped = 1}});
    EXPECT_EQ(console.text(), "");
}

// Started from the desktop's menu, the program has no terminal; without a
// browser it has no window either, so the desktop is where it says why.
TEST_F(DesktopNotificationsTest, AProgramStartedWithoutABrowserSaysSoOnTheDesktopAndOnStandardErrorAndEnds) {
    const auto service = start_bus();
    const auto home = m_folder / "home";
    fs::create_directories(home / "bin");  // a PATH on which no browser is
    const auto errors = m_folder / "standard-error.txt";
    // env -i starts the program with an empty environment, so only what is listed here reaches it.
    // The bus address is dereferenced without a check, which relies on start_bus having set it.
    std::vector<std::string> arguments{"-i", "HOME=" + home.string(), "PATH=" + (home / "bin").string(),
                                       "DBUS_SESSION_BUS_ADDRESS=" + *environment("DBUS_SESSION_BUS_ADDRESS")};
    // The empty environment would also drop the sanitizers' settings, so they are handed on when
    // they are set.
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const auto value = environment(sanitizer)) {
            arguments.push_back(std::string(sanitizer) + "=" + *value);
        }
    }
    // In sh -c the first argument after the script is $0, here the probe, and the next is $1, the
    // file for standard error. The exec replaces the shell, so the exit status is the probe's own.
    // /bin/sh is given by its full path because the PATH holds only an empty folder.
    arguments.insert(arguments.end(), {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\" >/dev/null",
                                       TOLVANE_MISSING_BROWSER_PROBE, errors.string()});
    auto program = platform::spawn_process("/usr/bin/env", arguments);
    std::optional<int> exit_status;
    const bool ended = eventually([&] { return (exit_status = program.poll_exit()).has_value(); }, 60);
    // The program is ended before the assertion, since a failed ASSERT_TRUE returns from the test
    // at once.
    if (!ended) {
        program.end_group(std::chrono::milliseconds(0));
    }
    ASSERT_TRUE(ended) << "the program did not end";
    const int status = *exit_status;
    // The status is the raw one from wait, so it needs the macros: a program killed by a signal
    // must not pass as exit code 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;

    const std::string message =
        "No Chromium or Chrome was found to show the control panel in (looked for: no-such-browser, chromium, "
        "chromium-browser, google-chrome, google-chrome-stable); install Debian's chromium package, then start "
        "Tolvane again";
    std::ifstream written(errors);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), message + "\n");
    // There is no wait here: the call has to be recorded by the time the program has ended.
    const auto recorded = calls(service);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["app_name"], "Tolvane");
    EXPECT_EQ(recorded[0]["summary"], "Tolvane did not start");
    EXPECT_EQ(recorded[0]["body"], message);
}

TEST_F(DesktopNotificationsTest, ABotBiddingAtTheMarketplaceGivesOneNotifyCallPerBidThroughTheRunsWiring) {
    const auto service = start_bus();
    start_market({{"orders", numbered_orders(1, 1)}});
    host::Notifications notifications([]() -> std::unique_ptr<host::NotificationChannel> {
        return std::make_unique<host::DesktopNotificationChannel>();
    });
    core::ManualClock clock;
    host::JournalView view(nullptr, clock, std::nullopt, host::PageCall{});
    // The journal gets a plain pointer to notifications, which is declared earlier and so is
    // destroyed after runs.
    const auto runs = std::make_shared<host::RunJournal>(nullptr, view, &notifications);
    auto bot = std::make_shared<engine::Browser>(settings, clock, std::make_shared<const core::Json>(bot_record()));
    runs->run_started(*bot);
    bot->begin_polling(48213);
    bot->blacklist_initial_orders();
    std::thread loop([bot] { bot->check_orders(); });

    // The first pause shows that the loop is waiting on the manual clock. Orders added now are met
    // by the next poll, after blacklist_initial_orders has dealt with the one there from the
    // start.
    ASSERT_TRUE(clock.wait_for_pauses(1));
    // Two bids, an order the filter turns down and a bid the marketplace refuses, which the defaults leave out.
    market->add_order({{"order", market_order(10, {{"topic", "Care plan for a diabetic patient"}, {"pages", 4}})}});
    market->add_order({{"order", market_order(11, {{"subject", "History"}})}});
    market->add_order({{"order", market_order(12, {{"topic", "Leadership in nursing"}, {"pages", 3}})}});
    market->add_order({{"order", market_order(15)}, {"applied", false}});
    // Moving the clock by the length of the first pause releases the loop for one more poll. The
    // second pause then shows that this poll is over and its bids are made.
    clock.advance(clock.pauses().at(0));
    ASSERT_TRUE(clock.wait_for_pauses(2));
    // Polling is ended while the loop is still paused, so that it finds this out when the next
    // advance wakes it and does not wait for a third pause, which would block the join.
    bot->end_polling();
    clock.advance(clock.pauses().at(1));
    loop.join();
    runs->run_ended(*bot);
    runs->detach();

    ASSERT_TRUE(eventually([&] { return calls(service).size() == 2; }));
    notifications.stop(std::chrono::seconds(10));
    const auto recorded = calls(service);
    // The count is checked again after the stop, so a late third call, for the filtered or the
    // refused order, would fail the test.
    ASSERT_EQ(recorded.size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& call : recorded) {
        EXPECT_EQ(call["summary"], "Bid placed");
        bodies.push_back(call["body"]);
    }
    std::sort(bodies.begin(), bodies.end());
    // Both prices come to 12 a page: 4 pages give 48.0 and 3 give 36.0. The price keeps its ".0"
    // here, unlike the whole numbers the other tests pass in by hand.
    EXPECT_EQ(bodies, (std::vector<std::string>{"Care plan for a diabetic patient\nPages: 4, price: 48.0",
                                                "Leadership in nursing\nPages: 3, price: 36.0"}));
    EXPECT_EQ(bot->orders_bid, 2);
}

}  // namespace
}  // namespace tolvane::testing
