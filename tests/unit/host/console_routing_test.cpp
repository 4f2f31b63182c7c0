/*
 * Checks how console text is led to the page: before write_output it goes to the console that was
 * there already, afterwards each write becomes one report_output call. The routing tests set up
 * the captured console first, then the page recorder, then the routing, so the routing is torn
 * down before both. The last test needs no page and reads the captured console directly.
 */
#include "host/console_routing.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/captured_console.h"
#include "support/page_recorder.h"

namespace tolvane::testing {
namespace {

using core::Json;

// The routed console's page text: the argument of every report_output call.
std::vector<std::string> reported(PageRecorder& recorder) {
    std::vector<std::string> texts;
    for (const auto& args : recorder.calls_of("report_output")) {
        EXPECT_EQ(args.size(), 1u);
        texts.push_back(args.at(0).get<std::string>());
    }
    return texts;
}

TEST(ConsoleRoutingTest, OnlyWritesAfterWriteOutputReachThePageOneCallPerWrite) {
    CapturedConsole before;  // stands for standard output
    PageRecorder recorder;
    {
        host::ConsoleRouting routing(recorder.page());
        core::print("early line");
        EXPECT_TRUE(recorder.calls().empty());

        routing.write_output();
        host::print_for_js("abc");
        core::write("two\nlines");
        // print_for_js makes two writes, the text and then its line end, while core::write passes
        // on its text in one piece even with a line break inside: 2 + 1 = 3 calls.
        EXPECT_EQ(reported(recorder), (std::vector<std::string>{"abc", "\n", "two\nlines"}));
        EXPECT_EQ(recorder.calls().size(), 3u) << "nothing but report_output is called";
    }
    EXPECT_EQ(before.text(), "early line\n") << "routed writes reach nothing else";
}

TEST(ConsoleRoutingTest, ASecondWriteOutputChangesNothing) {
    CapturedConsole before;
    PageRecorder recorder;
    host::ConsoleRouting routing(recorder.page());
    routing.write_output();
    routing.write_output();
    core::print("once");
    // A second route added by the second call would show here as four texts.
    EXPECT_EQ(reported(recorder), (std::vector<std::string>{"once", "\n"}));
}

TEST(ConsoleRoutingTest, EveryThreadsLinesArriveWholeAndInThatThreadsOrder) {
    CapturedConsole before;
    PageRecorder recorder;
    host::ConsoleRouting routing(recorder.page());
    routing.write_output();
    constexpr int kLines = 200;
    auto writer = [](char name) {
        for (int i = 0; i < kLines; ++i) {
            core::print(std::string(1, name) + std::to_string(i));
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const auto texts = reported(recorder);
    // Two threads, 200 lines each, two writes a line: 800 texts. A wrong count must end the test
    // here, because the loop reads in pairs.
    ASSERT_EQ(texts.size(), 4u * kLines);
    int next_a = 0;
    int next_b = 0;
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        EXPECT_EQ(texts[i + 1], "\n") << "a line's end follows its text at once";
        // The threads' lines may mix, so each thread has its own counter.
        int& next = texts[i][0] == 'a' ? next_a : next_b;
        EXPECT_EQ(texts[i].substr(1), std::to_string(next++));
    }
}

TEST(ConsoleRoutingTest, PrintForJsWritesTheTextFormOfAnyValue) {
    struct Case {
        Json value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"", ""},
        {12, "12"},
        {2.5, "2.5"},
        {true, "true"},
        {nullptr, "null"},
        {Json::array({1, "x"}), R"([1,"x"])"},
        {{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})"},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        host::print_for_js(c.value);
        EXPECT_EQ(console.text(), c.line + "\n") << c.value.dump();
    }
}

}  // namespace
}  // namespace tolvane::testing
