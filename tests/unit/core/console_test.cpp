/*
 * Checks what print and write pass to the console sink: the pieces they send, their order under
 * many threads, and where text goes once the sink is put back. The tests swap in a sink that
 * records each piece in a vector, then read the vector after the printing is over.
 */
#include "core/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane::core {
namespace {

// The sink holds this object's address, so the object must stay where it was built until its
// destructor puts the previous sink back.
struct CapturedConsole {
    std::vector<std::string> writes;
    ConsoleSink previous;
    CapturedConsole() {
        previous = set_console_sink([this](std::string_view text) { writes.emplace_back(text); });
    }
    ~CapturedConsole() { set_console_sink(previous); }
};

TEST(Console, PrintIsTheTextThenASeparateLineEnd) {
    CapturedConsole captured;
    print("abc");
    write("raw");
    EXPECT_EQ(captured.writes, (std::vector<std::string>{"abc", "\n", "raw"}));
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
    CapturedConsole captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                print("thread " + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 8 threads of 200 lines, two pieces a line, make 3200 writes. The recording sink takes no
    // lock, so this relies on the console running sink calls one at a time and keeping a line's
    // two pieces together.
    ASSERT_EQ(captured.writes.size(), 8u * 200u * 2u);
    for (size_t i = 0; i < captured.writes.size(); i += 2) {
        EXPECT_EQ(captured.writes[i].rfind("thread ", 0), 0u);
        EXPECT_EQ(captured.writes[i + 1], "\n");
    }
}

TEST(Console, RestoringTheSinkStopsTheRouting) {
    std::vector<std::string> writes;
    auto previous = set_console_sink([&](std::string_view text) { writes.emplace_back(text); });
    print("routed");
    set_console_sink(previous);
    testing::internal::CaptureStdout();
    print("to stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    EXPECT_EQ(writes, (std::vector<std::string>{"routed", "\n"}));
}

}  // namespace
}  // namespace tolvane::core
