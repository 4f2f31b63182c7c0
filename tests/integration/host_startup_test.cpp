// The program's start-up on a temporary home: the folder tree, the port file,
// the window options and mode, and then the real bridge serving the page's
// calls to the host's operations, the console routed into the page, and the
// page's close ending the program.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "host/control_panel.h"
#include "host/running_copy.h"
#include "platform/code_signature.h"
#include "support/captured_console.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::Json;

// Bytes come back unchanged, so a stray newline in a port or token file would fail the comparisons
// below. A file that is missing or cannot be opened gives an empty string, not an error.
std::string content_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A page's WebSocket, made as the page's bridge script makes it.
class PageClient {
public:
    // Connects and shakes hands before it returns, so a page that the bridge refuses shows as a
    // beast::system_error out of this constructor.
    PageClient(std::uint16_t port, const std::string& token, std::string origin = "") : m_ws(m_io) {
        auto& socket = beast::get_lowest_layer(m_ws);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        // A read that gets nothing for this long fails rather than hangs.
        timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string host = "localhost:" + std::to_string(port);
        if (origin.empty()) {
            origin = "http://" + host;
        }
        // Beast sends no Origin of its own. The decorator has to be set before the handshake,
        // because it edits the upgrade request while that is being built.
        m_ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
        m_ws.handshake(host, "/bridge?page=index.html&token=" + token);
    }

    // The reply to one call; the page calls that arrive first are kept.
    Json call(const std::string& name, Json args = Json::array()) {
        const int id = m_next_id++;
        const std::string text = Json{{"id", id}, {"call", name}, {"args", std::move(args)}}.dump();
        m_ws.write(asio::buffer(text));
        // Replies and the host's own calls share one socket. Whatever does not carry this call's
        // id is put aside in order of arrival, and reading goes on until the reply comes.
        while (true) {
            beast::flat_buffer buffer;
            m_ws.read(buffer);
            Json message = Json::parse(beast::buffers_to_string(buffer.data()));
            // The contains check comes first because operator[] on a non-const Json object would
            // insert a null "id" into a message that has none, and page_calls would then hold
            // altered messages.
            if (message.contains("id") && message["id"] == id) {
                return message;
            }
            page_calls.push_back(std::move(message));
        }
    }

    // Performs the closing handshake with the normal code, the orderly end that the serving test
    // expects the host to answer with its exit.
    void close() { m_ws.close(websocket::close_code::normal); }

    // Filled only while call() waits for a reply. A page call that comes later stays unread until
    // the next call().
    std::vector<Json> page_calls;

private:
    // Declared before m_ws, which is constructed on it and must be destroyed first.
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    int m_next_id = 1;
};

// An empty process table: it lists nothing and ignores every kill, so a panel that ends during a
// test cannot reach a real process through it.
class RecordingProcessTable final : public platform::ProcessTable {
public:
    std::vector<platform::ProcessInfo> list() const override { return {}; }
    void kill(platform::ProcessId) override {}
    platform::ProcessId own_pid() const override { return 1; }
    std::vector<std::string> command_line(platform::ProcessId) const override { return {}; }
    void stop_new_children() override {}
};

// Opens no window and notes what it was asked to open. The notes go to a vector of the fixture,
// since the launcher itself is handed over to the panel and may be gone when the test looks.
class RecordingLauncher final : public host::WindowLauncher {
public:
    struct Launch {
        host::LaunchMode mode;
        host::WindowOptions options;
    };
    explicit RecordingLauncher(std::vector<Launch>& launches) : m_launches(launches) {}
    void launch(host::LaunchMode mode, const host::WindowOptions& options) override {
        m_launches.push_back({mode, options});
    }
    // Counts the request and reports success. The counter is atomic because the panel serves on
    // another thread while the test reads it.
    bool bring_to_front() override {
        ++brought_forward;
        return true;
    }
    // Shared by every launcher of a test, for the test to read.
    static inline std::atomic<int> brought_forward = 0;

private:
    std::vector<Launch>& m_launches;
};

// Each test builds its panels with start(), and all panels of one test share the home, the
// settings, the launches and the recorded exits. That lets two start() calls play two runs on the
// same files. The shared members belong to the fixture, so they outlive the panels, which are
// local to the tests.
class HostStartupTest : public ::testing::Test {
protected:
    // The page lies in the program's folder, and the working folder holds
    // none: the bridge refuses to start on a web folder that is not there.
    HostStartupTest() {
        fs::create_directories(root / "program" / "UI_compiled");
        std::ofstream(root / "program" / "UI_compiled" / "index.html") << "<!doctype html>";
    }

    // Builds a panel whose paths lie in the temporary folder and whose exit, launcher and process
    // table are the recorders above. What a test changes in settings, such as the vendor key, has
    // to be set before this call.
    std::unique_ptr<host::ControlPanel> start() {
        host::HostEnvironment environment{
            .settings = settings,
            .clock = core::real_clock(),
            .user = {(root / "home").string(), (root / "data").string(), (root / "config").string()},
            .program_folder = root / "program",
            .processes = processes,
            .screen_size =
                [] {
                    return platform::ScreenSize{1366, 765};
                },
            .platform_identifier = "linux",
            .platform_release = "6.1.0",
            .exit =
                [this](int status) {
                    // Unlike a real exit this one returns, so the code after it runs on and the
                    // test can inspect what the end left behind. The lock is needed because the
                    // call may come from the serving thread while the test polls.
                    std::lock_guard lock(mutex);
                    exits.push_back(status);
                },
            .make_launcher = [this](const toolkit::HostFolders&) -> std::unique_ptr<host::WindowLauncher> {
                return std::make_unique<RecordingLauncher>(launches);
            },
            .make_bot_factory = {},
            .opener = {},
            // The update check's thread never runs here: it would ask a
            // service these tests do not play.
            .start_update_thread = [](std::function<void()>) {},
        };
        return std::make_unique<host::ControlPanel>(std::move(environment));
    }

    fs::path vendor() const { return root / "data" / "Corvalis Technologies"; }

    // Returns a copy taken under the lock, so the caller can look at it while another thread adds
    // a status.
    std::vector<int> exits_so_far() {
        std::lock_guard lock(mutex);
        return exits;
    }

    CapturedConsole console;
    test::TemporaryFolder root;
    core::Settings settings;
    RecordingProcessTable processes;
    std::vector<RecordingLauncher::Launch> launches;
    std::mutex mutex;
    std::vector<int> exits;
};

// The folders and the port file are checked before open_window(), so the start alone has to make
// them. The token is looked at only after the window has opened.
TEST_F(HostStartupTest, TheStartMakesTheTreeWritesThePortAndOpensAnAppWindowWithoutARuntime) {
    auto panel = start();
    for (const auto& folder :
         {vendor() / "tolvane" / "customer_defaults", vendor() / "tolvane" / "profiles",
          vendor() / "tolvane" / "dynamic", vendor() / "electron", vendor() / "temp", vendor() / "assets"}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    EXPECT_EQ(panel->host_folders().exe_path, vendor() / "electron" / "electron.exe");
    EXPECT_EQ(content_of(vendor() / "last_port.txt"), std::to_string(panel->port()));

    ASSERT_EQ(panel->open_window(), host::LaunchOutcome::Launched);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].mode, host::LaunchMode::Chrome);
    // window_options() works from the screen size and the port alone, so the token is filled in
    // before the whole structures are compared.
    auto expected = host::window_options({1366, 765}, panel->port());
    expected.token = panel->bridge()->token();
    EXPECT_EQ(launches[0].options, expected) << "the window is handed the bridge's token";
    // 688.5 is nine tenths of the screen's 765; the fraction is kept, not rounded.
    EXPECT_EQ(launches[0].options.height, 688.5);
    EXPECT_EQ(panel->bridge()->port(), panel->port()) << "the bridge serves on the port of the port file";

    // The shell runtime's start script reads the token from its file, which
    // no other account may read.
    EXPECT_EQ(content_of(vendor() / "last_token.txt"), panel->bridge()->token());
    EXPECT_EQ(fs::status(vendor() / "last_token.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The first panel stays alive while the second starts, so the two hold different ports. The port
// file changes hands at the second start, and the token file is compared after the second window
// opens.
TEST_F(HostStartupTest, ASecondStartRewritesThePortAndTokenFilesWithItsOwn) {
    auto first = start();
    first->open_window();
    auto second = start();
    EXPECT_EQ(content_of(vendor() / "last_port.txt"), std::to_string(second->port()));
    second->open_window();
    EXPECT_EQ(content_of(vendor() / "last_token.txt"), second->bridge()->token());
    EXPECT_NE(first->bridge()->token(), second->bridge()->token());
}

TEST_F(HostStartupTest, ARuntimeSignedWithTheVendorKeyOpensTheShellWindow) {
    const auto keys = platform::generate_signing_keys();
    settings.vendor_public_key = keys.public_key_hex;
    // No panel has started yet, so the folder for the runtime has to be made here.
    fs::create_directories(vendor() / "electron");
    const fs::path runtime = vendor() / "electron" / "electron.exe";
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the file is checked or signed. Writing to it after signing would spoil the signature.
    std::ofstream(runtime) << "runtime";
    start()->open_window();
    platform::sign_file(runtime, keys.secret_key_hex);
    start()->open_window();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].mode, host::LaunchMode::Chrome) << "an unsigned runtime is never started";
    EXPECT_EQ(launches[1].mode, host::LaunchMode::Custom);
}

// serve() blocks, so it runs on a thread of its own while this thread plays the page. The order of
// the calls matters: the console goes to standard output until write_output routes it into the
// page.
TEST_F(HostStartupTest, ThePageCallsTheOperationsOverTheBridgeAndItsCloseEndsTheProgram) {
    auto panel = start();
    ASSERT_EQ(panel->open_window(), host::LaunchOutcome::Launched);
    std::thread serving([&] { panel->serve(); });
    {
        PageClient page(panel->port(), panel->bridge()->token());
        EXPECT_EQ(page.call("print_for_js", {"before"})["result"], nullptr);
        page.call("write_output");
        page.call("print_for_js", {"abc"});
        page.call("get_set_levels");
        // A failing operation answers with an "error" member and leaves the connection usable, as
        // the calls after it show.
        const Json refused = page.call("delete_proxy", {"not a number"});
        EXPECT_TRUE(refused.contains("error")) << refused.dump();
        EXPECT_EQ(page.call("check_set_version")["result"], nullptr);
        EXPECT_EQ(page.call("get_all_saved_proxies")["result"], Json::array());

        const std::vector<Json> expected = {
            {{"call", "report_output"}, {"args", {"abc"}}},
            {{"call", "report_output"}, {"args", {"\n"}}},
            {{"call", "set_levels"},
             {"args",
              {{{"Undergraduate", "undergraduate"}, {"Bachelor", "bachelor"}, {"Professional", "professional"}}}}},
            {{"call", "set_version"}, {"args", {2.14}}},
        };
        // One print_for_js("abc") arrives as two report_output calls, the text and then the
        // newline. The comparison also fixes the order, so it comes after the last call() has
        // gathered what was still under way.
        EXPECT_EQ(page.page_calls, expected);
        EXPECT_EQ(console.text(), "before\n") << "only the line before write_output reached standard output";
        page.close();
    }
    // The exit is recorded on another thread some time after the close, so the test looks every 10
    // ms and gives up after 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exits_so_far().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(exits_so_far(), std::vector<int>{1}) << "the close callback ends the program with status 1";
    // The recorded exit ended nothing, so the bridge is stopped by hand to let serve() return. A
    // std::thread destroyed while still joinable would terminate the test program.
    panel->bridge()->stop();
    serving.join();
}

TEST_F(HostStartupTest, TheBidJournalOpensInTheVendorFolderAndAnEndWritesWhatItStillHolds) {
    auto panel = start();
    ASSERT_NE(panel->journal(), nullptr);
    EXPECT_EQ(panel->journal()->path(), vendor() / "journal.db");
    toolkit::JudgedOrder order;
    order.order_id = "4711";
    order.title = "Recorded just before the end";
    ASSERT_TRUE(panel->journal()->record(order));
    panel->journal_view().recorded(order);

    // Returns here because the exit is only recorded. The journal can therefore be asked what was
    // written, and it still answers reads after it has stopped taking records.
    panel->end_on_signal("SIGTERM");
    EXPECT_EQ(exits_so_far(), std::vector<int>{1});
    EXPECT_EQ(panel->journal()->counts().kept, 1) << "written before the exit";
    EXPECT_FALSE(panel->journal()->record(order)) << "the journal is stopped by then";
    const auto rows = panel->journal()->latest({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].order.order_id, "4711");
}

// show_running_copy() is given the vendor folder and nothing else, so it has to find the copy
// through the port and token files in it.
TEST_F(HostStartupTest, AnotherStartFindsTheRunningCopyByItsFilesAndBringsItsWindowForward) {
    EXPECT_EQ(host::show_running_copy(vendor()), host::RunningCopy::None) << "no copy has run yet";
    auto panel = start();
    ASSERT_EQ(panel->open_window(), host::LaunchOutcome::Launched);
    std::thread serving([&] { panel->serve(); });
    // The counter is static and keeps its value from one test to the next in the same process, so
    // it starts from zero here.
    RecordingLauncher::brought_forward = 0;
    EXPECT_EQ(host::show_running_copy(vendor()), host::RunningCopy::Shown);
    EXPECT_EQ(RecordingLauncher::brought_forward, 1);

    // A token file that is not this run's (an older run's, say) reaches nothing.
    const std::string token = content_of(vendor() / "last_token.txt");
    // The reversed token has the same length and characters as the right one, so only a comparison
    // of the contents can tell them apart.
    std::ofstream(vendor() / "last_token.txt", std::ios::trunc) << std::string(token.rbegin(), token.rend());
    EXPECT_EQ(host::show_running_copy(vendor()), host::RunningCopy::None);
    EXPECT_EQ(RecordingLauncher::brought_forward, 1);
    std::ofstream(vendor() / "last_token.txt", std::ios::trunc) << token;

    panel->bridge()->stop();
    serving.join();
    EXPECT_EQ(host::show_running_copy(vendor()), host::RunningCopy::None) << "a copy that ended answers nothing";
    // A port file that holds no number counts as no running copy and raises no error.
    std::ofstream(vendor() / "last_port.txt", std::ios::trunc) << "not a port";
    EXPECT_EQ(host::show_running_copy(vendor()), host::RunningCopy::None);
    EXPECT_TRUE(exits_so_far().empty());
}

// The handshake in PageClient's constructor is where each refusal shows. The first page has the
// right token and a foreign origin; the other two have the right origin and an empty or reversed
// token.
TEST_F(HostStartupTest, APageFromAnotherOriginOrWithoutTheTokenIsRefused) {
    auto panel = start();
    ASSERT_EQ(panel->open_window(), host::LaunchOutcome::Launched);
    std::thread serving([&] { panel->serve(); });
    const std::string token = panel->bridge()->token();
    EXPECT_THROW(PageClient(panel->port(), token, "http://evil.example"), beast::system_error);
    EXPECT_THROW(PageClient(panel->port(), ""), beast::system_error);
    EXPECT_THROW(PageClient(panel->port(), std::string(token.rbegin(), token.rend())), beast::system_error);
    panel->bridge()->stop();
    serving.join();
    // A refused page never counts as the page that closed, so the program goes on.
    EXPECT_TRUE(exits_so_far().empty());
}

}  // namespace
}  // namespace tolvane::testing
