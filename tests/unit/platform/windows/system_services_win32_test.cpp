// The small services of the Windows forms: the operating system's name and
// release, the screen, the file opener's refusals, sockets kept from
// children, the console's end requests.
// Winsock's header first: windows.h would bring the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "platform/file_opener.h"
#include "platform/operating_system.h"
#include "platform/screen.h"
#include "platform/sockets.h"
#include "platform/termination_signals.h"
#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// Apart from the release, which may be either of two, the answers are fixed values or are compared
// with what Windows itself reports.
TEST(OperatingSystemOnWindows, ThePlatformIsWin32AndTheReleaseAWholeNumberFromTen) {
    EXPECT_EQ(platform_identifier(), "win32");
    const std::string release = platform_release();
    // Wine plays Windows 10 unless told otherwise.
    EXPECT_TRUE(release == "10" || release == "11") << release;
    EXPECT_FALSE(runs_as_root());
    EXPECT_EQ(browser_updates(), BrowserUpdates::ThroughItsHelpMenu);
    EXPECT_FALSE(host_name().empty());
    wchar_t own[MAX_PATH];
    ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    // Compares the folders themselves and not their text, so letter case or a short name makes no
    // difference.
    EXPECT_TRUE(std::filesystem::equivalent(program_folder(), std::filesystem::path(own).parent_path()));
}

TEST(ScreenOnWindows, ThePrimaryScreenHasASize) {
    const ScreenSize size = primary_screen_size();
    EXPECT_GT(size.width, 0);
    EXPECT_GT(size.height, 0);
}

TEST(FileOpenerOnWindows, AnEmptyOrMissingFileIsRefusedWithoutADialogue) {
    test::TemporaryFolder folder;
    ShellFileOpener opener;
    // An empty path must be refused too, not passed on to the shell.
    EXPECT_THROW(opener.open({}), std::system_error);
    EXPECT_THROW(opener.open(folder / "missing.txt"), std::system_error);
}

TEST(SocketsOnWindows, SocketsAreNotInheritedAndAFreePortTakesAConnection) {
    const NativeSocket socket = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD flags = 0;
    // A socket is a system handle on Windows, so the general call can read its inheritance flag.
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // The port is just a number at this point; the bind below shows that it can really be taken.
    const std::uint16_t port = free_tcp_port("localhost");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Must come before the connect: the system completes a connection for a listening socket by
    // itself, so one thread can connect first and accept afterwards.
    ASSERT_EQ(::listen(socket, 1), 0);
    // A point in time, not a duration: the calls that are given it share the same five seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto connected = TcpConnection::connect("127.0.0.1", std::to_string(port), deadline);
    ASSERT_TRUE(std::holds_alternative<TcpConnection>(connected));
    const SOCKET accepted = ::accept(socket, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    auto& connection = std::get<TcpConnection>(connected);
    EXPECT_EQ(connection.send_all("ping", deadline), Transfer::Done);
    char buffer[8] = {};
    // The buffer has room for eight bytes, but the call returns with the four that arrived.
    EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, 0), 4);
    ::send(accepted, "pong", 4, 0);
    std::string received;
    EXPECT_EQ(connection.receive_some(received, 100, deadline), Transfer::Done);
    EXPECT_EQ(received, "pong");
    // The peer has sent nothing more and is still open, so a short deadline of its own runs out
    // here.
    EXPECT_EQ(connection.receive_some(received, 100, std::chrono::steady_clock::now() + 100ms), Transfer::TimedOut);
    ::closesocket(accepted);
    // With the peer closed and its data read, the end of the connection is told apart from a
    // timeout.
    EXPECT_EQ(connection.receive_some(received, 100, deadline), Transfer::Closed);
    // Ends the listening, which the refusal below depends on.
    close_socket(socket);

    // Nothing listens there any more.
    auto refused = TcpConnection::connect("127.0.0.1", std::to_string(port), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(std::holds_alternative<ConnectFailure>(refused));
    EXPECT_EQ(std::get<ConnectFailure>(refused), ConnectFailure::Refused);
    // Names under "invalid" are reserved and do not resolve, so this fails at the lookup, before
    // the port matters.
    auto unknown = TcpConnection::connect("no-such-host.invalid", "80", std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(std::holds_alternative<ConnectFailure>(unknown));
    EXPECT_EQ(std::get<ConnectFailure>(unknown), ConnectFailure::UnknownHost);
}

TEST(TerminationSignalsOnWindows, ACtrlBreakReachesTheHandlerOnTheWatchersThread) {
    // Atomic because the watcher's thread raises it while this one polls. The name and the thread
    // id are plain variables: the handler writes them before it raises the count, and they are
    // read after the count.
    std::atomic<int> calls{0};
    std::string request;
    std::thread::id ran_on;
    {
        // Comes before the watcher is made, and the watcher before the event is sent: with no
        // handler in place, a Ctrl+Break ends the process.
        block_termination_signals();
        TerminationSignalWatcher watcher([&](std::string_view name) {
            request = name;
            ran_on = std::this_thread::get_id();
            ++calls;
        });
        // A second watcher would take the events from the first.
        EXPECT_THROW(TerminationSignalWatcher([](std::string_view) {}), std::system_error);
        // Group 0 addresses the processes that share this console, the test itself among them.
        if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
            GTEST_SKIP() << "this process has no console to send the event through";
        }
        // Waits up to five seconds, 250 times 20 ms.
        for (int i = 0; i < 250 && calls == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
    }
    // Checked after the watcher is gone, so no handler of it can still change the values.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(request, "CTRL_BREAK_EVENT");
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tolvane::platform
