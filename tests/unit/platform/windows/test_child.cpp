// The child process of the Windows platform tests, which act on it:
//   test_child echo ARGUMENTS...    each argument on a line of its own
//   test_child folder               its working folder
//   test_child streams              "out" on its output, "err" on its error
//   test_child sleep MILLISECONDS
//   test_child family FILE          starts "test_child sleep 60000" in its own
//                                   group, writes its id to FILE, sleeps a minute
//   test_child grandchild FILE      starts "test_child sleep 60000" in a group
//                                   of its own, writes its id to FILE, then
//                                   ends at once, as a crash would
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process_spawn.h"
#include "platform/process_table.h"

int main(int argc, char** argv) {
    using namespace tolvane::platform;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") {
        // From the UTF-16 command line, as the C runtime's argv holds the
        // arguments in the ANSI code page.
        int count = 0;
        wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        for (int i = 2; i < count; ++i) {
            char text[4096];
            const int size = ::WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, text, sizeof text, nullptr, nullptr);
            std::printf("%s\n", size > 0 ? text : "");
        }
        return 0;
    }
    if (mode == "folder") {
        std::printf("%s", std::filesystem::current_path().string().c_str());
        return 0;
    }
    if (mode == "streams") {
        std::fputs("out\n", stdout);
        std::fflush(stdout);
        std::fputs("err\n", stderr);
        return 0;
    }
    if (mode == "sleep" && argc > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
        return 0;
    }
    if (mode == "family" && argc > 2) {
        ChildProcess grandchild = spawn_process(argv[0], {"sleep", "60000"});
        { std::ofstream(argv[2]) << grandchild.id(); }
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (mode == "grandchild" && argc > 2) {
        ChildProcess grandchild = spawn_process(argv[0], {"sleep", "60000"}, {.group = ProcessGroup::New});
        { std::ofstream(argv[2]) << grandchild.id(); }
        exit_immediately(3);
    }
    return 2;
}
