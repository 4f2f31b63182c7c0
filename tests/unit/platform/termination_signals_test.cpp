#include "platform/termination_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::platform {
namespace {

struct Delivery {
    char request[16] = {};
    bool on_main_thread = false;
};

// `request` as a fixed-size record for a pipe.
void write_request(int fd, std::string_view request) {
    char record[16] = {};
    request.copy(record, sizeof record - 1);
    [[maybe_unused]] auto written = ::write(fd, record, sizeof record);
}

// Runs the program's own start-up in a child, so that this process's mask
// stays as it is: the signals blocked first, then a worker thread and the
// watcher, whose handler reports the signal on `report` and ends the child
// with status 7. Writes one byte on `ready` once all of it runs.
[[noreturn]] void run_child(int ready, int report) {
    // A safety net: a child the signal never reaches dies by SIGALRM, which
    // the test sees, instead of hanging it.
    ::alarm(20);
    block_termination_signals();
    const pid_t main_thread = ::gettid();
    std::thread worker([] {
        while (true) {
            ::pause();
        }
    });
    worker.detach();
    TerminationSignalWatcher watcher([report, main_thread](std::string_view request) {
        Delivery delivery{{}, ::gettid() == main_thread};
        request.copy(delivery.request, sizeof delivery.request - 1);
        [[maybe_unused]] auto written = ::write(report, &delivery, sizeof delivery);
        ::_exit(7);
    });
    [[maybe_unused]] auto written = ::write(ready, "r", 1);
    while (true) {
        ::pause();
    }
}

TEST(TerminationSignalsTest, EachTerminationSignalReachesTheHandlerByItsNameOnTheWatchersThread) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : cases) {
        int ready[2];
        int report[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            run_child(ready[1], report[1]);
        }
        ::close(ready[1]);
        ::close(report[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << ::strsignal(signal);

        ASSERT_EQ(::kill(child, signal), 0);
        Delivery delivery;
        EXPECT_EQ(::read(report[0], &delivery, sizeof delivery), static_cast<ssize_t>(sizeof delivery))
            << ::strsignal(signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ::close(report[0]);

        EXPECT_EQ(std::string(delivery.request), name);
        EXPECT_FALSE(delivery.on_main_thread) << ::strsignal(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
            << ::strsignal(signal) << ": the child ended with status " << status << " instead of the handler's";
    }
}

TEST(TerminationSignalsTest, AfterAHandlerThatReturnsTheWatcherTakesTheNextSignal) {
    int ready[2];
    int report[2];
    int quit[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(quit, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        block_termination_signals();
        {
            TerminationSignalWatcher watcher([&](std::string_view request) { write_request(report[1], request); });
            [[maybe_unused]] auto written = ::write(ready[1], "r", 1);
            // Until the parent closes its end; then the watcher is destroyed
            // with its thread waiting.
            char byte = 0;
            ::close(quit[1]);
            [[maybe_unused]] auto n = ::read(quit[0], &byte, 1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(quit[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::vector<std::string> delivered;
    for (const int signal : {SIGTERM, SIGINT}) {
        ASSERT_EQ(::kill(child, signal), 0);
        char record[16] = {};
        ASSERT_EQ(::read(report[0], record, sizeof record), static_cast<ssize_t>(sizeof record));
        delivered.emplace_back(record);
    }
    ::close(quit[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(report[0]);
    EXPECT_EQ(delivered, (std::vector<std::string>{"SIGTERM", "SIGINT"}));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(TerminationSignalsTest, AWatcherDestroyedWithoutASignalStopsItsThreadAndClosesItsDescriptors) {
    const auto before = open_descriptors();
    std::atomic<int> calls{0};
    for (int i = 0; i < 3; ++i) {
        TerminationSignalWatcher watcher([&](std::string_view) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tolvane::platform
