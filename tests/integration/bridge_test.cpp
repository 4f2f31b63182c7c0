/*
 * Drives a running UiBridge over real loopback sockets, both as a page on a WebSocket and as a
 * plain HTTP client. The fixture builds a web folder and a bridge, then runs serve() on a thread
 * of its own while the test body connects, calls operations and reads replies. What happens on the
 * serving thread comes back through atomics, through Closes with its lock, or through plain
 * members read after the thread is joined. A page counts as open to a test once it has had one
 * reply, so tests make a round trip before they rely on it. Derived fixtures change the bridge's
 * limits before it is constructed.
 */
#include "bridge/ui_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/error.h"
#include "core/console.h"
#include "core/json.h"
#include "support/captured_console.h"
#include "support/open_sockets.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bridge::BridgeOptions;
using bridge::UiBridge;
using core::Json;

// A read that gets nothing for this long fails, so a fault in the bridge
// fails the test instead of hanging it.
constexpr int kReadLimitSeconds = 10;

void limit_reads(tcp::socket& socket) {
    timeval limit{kReadLimitSeconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string own_host(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::string own_origin(std::uint16_t port) {
    return "http://" + own_host(port);
}

// Holds copies, so it outlives the connection and the parser it was read from. content_type is
// empty when the reply has no such header.
struct HttpReply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// One request on a fresh connection; an empty `host` sends no Host header,
// an empty `authorization` no Authorization header.
HttpReply http_request(std::uint16_t port, const std::string& target, const std::string& host,
                       http::verb method = http::verb::get, const std::string& authorization = "") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    limit_reads(socket);
    // 11 is Beast's way to write HTTP/1.1.
    http::request<http::empty_body> request{method, target, 11};
    if (!host.empty()) {
        request.set(http::field::host, host);
    }
    if (!authorization.empty()) {
        request.set(http::field::authorization, authorization);
    }
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A reply body above 64 MiB makes the read fail instead of growing the string further.
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may announce a Content-Length yet carries no body. Without the skip the
    // parser would go on waiting for bytes that are not coming.
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    const auto& response = parser.get();
    return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

// The socket's target as bridge.js makes it.
std::string socket_target(const std::string& token, const std::string& page = "index.html") {
    return "/bridge?page=" + page + "&token=" + token;
}

// One WebSocket text frame from a page, masked as a page must mask it
// (https://www.rfc-editor.org/rfc/rfc6455#section-5.2); `text` under 126 bytes.
std::string page_frame(const std::string& text) {
    const std::string mask = "\x12\x34\x56\x78";
    // The first byte marks a final text frame; the second holds the mask bit and the length, so 40
    // bytes of text give 0x80 | 40 = 0xA8. In that length field 126 and 127 announce a longer
    // length to follow, hence the limit on `text`.
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size())};
    frame += mask;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The four mask bytes repeat over the text: byte 5 is combined with mask[1]. The receiver
        // applies the same XOR to get the text back.
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    }
    return frame;
}

// The status of an upgrade request to `target`, sent the way a browser sends
// one; "-" as `origin` sends none. 101 means the socket was accepted. `then`
// follows the request at once, as from a page that does not wait for the answer.
unsigned upgrade_status(std::uint16_t port, const std::string& host, const std::string& origin,
                        const std::string& target, const std::string& then = "") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    limit_reads(socket);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    // An empty `origin` would still send the header with no value, so leaving it out needs a mark
    // of its own.
    if (origin != "-") {
        request.set(http::field::origin, origin);
    }
    http::write(socket, request);
    // Written before the answer is read, so these bytes can already be waiting at the bridge while
    // it decides about the upgrade.
    if (!then.empty()) {
        asio::write(socket, asio::buffer(then));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(true);  // a 101 has no body, and the refusals' bodies do not matter
    // Returns at the end of the header. The socket closes when the function returns, so an
    // accepted connection ends without a WebSocket close frame.
    http::read_header(socket, buffer, parser);
    return parser.get().result_int();
}

// A page as the bridge sees it: one WebSocket, made the way bridge.js makes it.
class PageClient {
public:
    // Tests fill this by position, as in {"stalled.html", "", "", 4096}, so a change in the order
    // of the fields changes what those tests ask for.
    struct Handshake {
        std::string page = "index.html";
        std::string host;        // the bridge's own when empty
        std::string origin;      // the bridge's own when empty; "-" sends none
        int receive_buffer = 0;  // the socket's receive buffer in bytes; the system's when 0
    };

    // Connects to `bridge` with its token. Throws beast::system_error when
    // the bridge refuses the upgrade.
    PageClient(const UiBridge& bridge, Handshake handshake) : m_ws(m_io) {
        const std::uint16_t port = bridge.port();
        auto& socket = beast::get_lowest_layer(m_ws);
        // Opened by hand, not by connect, because the receive buffer has to be set before the
        // connection is made: TCP settles its window scaling then.
        socket.open(tcp::v4());
        if (handshake.receive_buffer > 0) {
            socket.set_option(asio::socket_base::receive_buffer_size(handshake.receive_buffer));
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        limit_reads(socket);
        const std::string host = handshake.host.empty() ? own_host(port) : handshake.host;
        const std::string origin = handshake.origin.empty() ? own_origin(port) : handshake.origin;
        // Beast sends no Origin by itself, so it is added to the upgrade request here. The stream
        // keeps the decorator, which is why `origin` is captured by value and not by reference to
        // a local.
        m_ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (origin != "-") {
                request.set(http::field::origin, origin);
            }
        }));
        // Applies to what the page receives; the bridge's own limit on what a page may send is set
        // through BridgeOptions.
        m_ws.read_message_max(256 * 1024 * 1024);
        m_ws.handshake(host, socket_target(bridge.token(), handshake.page));
    }

    explicit PageClient(const UiBridge& bridge, std::string page = "index.html")
        : PageClient(bridge, Handshake{std::move(page), "", "", 0}) {}

    // Sends one whole message. Beast's streams write text messages unless switched to binary.
    void send(const std::string& text) { m_ws.write(asio::buffer(text)); }

    // Returns one complete message, however many frames it came in. Control frames are handled
    // inside the read, and a closed connection shows up as a beast::system_error.
    std::string read_text() {
        beast::flat_buffer buffer;
        m_ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    Json read() { return Json::parse(read_text()); }

    // The reply to one call; program-to-page calls read on the way are kept.
    Json call(const std::string& name, Json args = Json::array()) {
        // Ids count up from 1 on each client, so two pages may use the same id at the same time; a
        // reply is matched within its own connection.
        const int id = m_next_id++;
        send(Json{{"id", id}, {"call", name}, {"args", std::move(args)}}.dump());
        return reply_to(id);
    }

    // Reads until the reply with this id arrives and moves whatever comes before it to page_calls.
    // That includes replies to other ids, so a test that sends several calls ahead reads their
    // replies with read() instead.
    Json reply_to(const Json& id) {
        while (true) {
            Json message = read();
            // The check for the member comes first because page calls carry no id.
            if (message.contains("id") && message["id"] == id) {
                return message;
            }
            page_calls.push_back(std::move(message));
        }
    }

    // The next program-to-page call.
    Json next_page_call() {
        // Messages that reply_to set aside are older than anything still on the socket, so they go
        // first to keep the arrival order. What read() returns below is not checked to be a page
        // call: a reply still due would come out here as well.
        if (!page_calls.empty()) {
            Json call = page_calls.front();
            page_calls.erase(page_calls.begin());
            return call;
        }
        return read();
    }

    // Performs the closing handshake: it sends a close frame and waits for the bridge's own.
    void close() { m_ws.close(websocket::close_code::normal); }
    // Closes the TCP socket beneath the WebSocket, so the bridge gets no close frame.
    void drop() { beast::get_lowest_layer(m_ws).close(); }

    // True when the bridge has closed the connection: the next read fails.
    bool closed_by_bridge() {
        try {
            while (true) {
                // Messages sent before the close may still be on their way; they are read and
                // thrown away until a read fails.
                read();
            }
        } catch (const beast::system_error& e) {
            // A read that merely ran out of time says nothing about the connection, so those three
            // errors give false. Any other read error, such as a close frame or an end of stream,
            // counts as closed.
            return e.code() != beast::error::timeout &&
                   e.code() != boost::system::errc::resource_unavailable_try_again &&
                   e.code() != boost::system::errc::operation_would_block;
        }
    }

    // Oldest first. reply_to appends here and next_page_call takes from the front; a test may also
    // look at it directly to see what came ahead of a reply.
    std::vector<Json> page_calls;

private:
    // Declared before m_ws, which is built on it and must be destroyed first. It is never run,
    // since the client uses blocking calls throughout.
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    int m_next_id = 1;
};

// What the close callback saw, with a wait for it.
class Closes {
public:
    // Called from the bridge's close callback, so on another thread than the test that waits. The
    // lock is released before the notify so that the woken test need not wait for it again.
    void record(const std::string& page, const std::vector<std::string>& still_open) {
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({page, still_open});
            m_thread = std::this_thread::get_id();
        }
        m_changed.notify_all();
    }

    // The `n`th close (from 1), waiting for it at most kReadLimitSeconds.
    std::optional<std::pair<std::string, std::vector<std::string>>> wait_for(std::size_t n) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before waiting, so a close recorded earlier is found at once.
        // Closes are never removed: wait_for(1) keeps returning the first one after more have
        // come.
        if (!m_changed.wait_for(lock, std::chrono::seconds(kReadLimitSeconds), [&] { return m_seen.size() >= n; })) {
            return std::nullopt;
        }
        // Returned by value while the lock is held, because a later record() may move the vector's
        // elements.
        return m_seen[n - 1];
    }

    // A snapshot that does not wait: 0 means no close has been recorded yet.
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }

    // The thread of the latest close, or a default id that matches no running thread before the
    // first one.
    std::thread::id thread() {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_seen;
    std::thread::id m_thread;
};

// Creates the parent folders as needed and writes in binary mode, so the bytes are kept as given.
// The temporary stream closes at the end of its statement, so the file is complete on return.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A bridge on a web folder of its own, serving on a thread of the test.
class BridgeTest : public ::testing::Test {
protected:
    // The serving thread starts last, when the bridge and port it and the tests use are already
    // set.
    void SetUp() override {
        const auto web = folder / "web";
        write_file(web / "index.html", "<!doctype html><title>panel</title>");
        write_file(web / "app.js", "export const x = 1;");
        write_file(web / "style.css", "body { margin: 0 }");
        write_file(web / "data.json", "{\"a\": 1}");
        write_file(web / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        write_file(web / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
        // The length is needed because the content starts with a null byte; built from the literal
        // alone the string would be empty.
        write_file(web / "favicon.ico", std::string("\0\0\1\0", 4));
        write_file(web / "sub" / "index.html", "sub index");
        write_file(web / "sub" / "page.html", "sub page");
        // Lies beside the web folder, not in it. The path tests try to reach it and check that its
        // content never appears in a reply.
        write_file(folder / "secret.txt", "secret");
        // The two links form a pair: this one leads out of the web folder and must be refused, the
        // next one stays inside and must be served.
        std::filesystem::create_symlink(folder / "secret.txt", web / "link-out.txt");
        std::filesystem::create_symlink(web / "app.js", web / "link-in.js");

        // Asked for here and not in a constructor, where a virtual call would not reach the
        // derived fixture's version.
        BridgeOptions options = bridge_options();
        // Set after the hook, so a derived fixture states only the limits it changes.
        options.web_folder = web;
        bridge = std::make_unique<UiBridge>(options);
        port = bridge->port();
        // The 2 is the number of arguments the bridge requires, so the lambda can index both.
        // get<int> throws on a text, and the caller gets that as an error reply.
        bridge->expose("add", 2, [](const Json& args) { return args[0].get<int>() + args[1].get<int>(); });
        bridge->expose("echo", 1, [](const Json& args) { return args[0]; });
        bridge->expose("fail", 0, [](const Json&) -> Json { throw std::runtime_error("disk full"); });
        // Throws something that is not a std::exception, so it has no message to pass on; the page
        // is told "operation failed".
        bridge->expose("fail_oddly", 0, [](const Json&) -> Json { throw 42; });
        bridge->on_close([this](const std::string& page, const std::vector<std::string>& still_open) {
            closes.record(page, still_open);
        });
        start_serving();
    }

    // stop() has to come first, because join() waits for serve() to return. Some tests join the
    // thread themselves, hence the check; a std::thread still joinable when destroyed would end
    // the process.
    void TearDown() override {
        bridge->stop();
        if (server.joinable()) {
            server.join();
        }
    }

    // Overridden by fixtures that need other limits. The web folder is filled in by SetUp
    // afterwards.
    virtual BridgeOptions bridge_options() { return {}; }

    void start_serving() {
        server = std::thread([this] {
            // Stored before serve() begins, so an operation or callback that compares its own
            // thread with this one finds it set.
            serve_thread = std::this_thread::get_id();
            try {
                bridge->serve();
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole test program, so its
                // message is kept here. The string has no lock: read it only after joining
                // `server`.
                serve_failure = e.what();
            }
        });
    }

    // A page that has made one round trip, so the bridge counts it as open.
    std::unique_ptr<PageClient> connect(const std::string& page = "index.html") {
        auto client = std::make_unique<PageClient>(*bridge, page);
        // An EXPECT because the fatal ASSERT macros return without a value and so cannot be used
        // in a function that returns one.
        EXPECT_EQ(client->call("echo", {"hello"})["result"], "hello");
        return client;
    }

    // Members are destroyed in reverse order, so the folder outlives the bridge that serves from
    // it.
    test::TemporaryFolder folder;
    std::unique_ptr<UiBridge> bridge;
    std::uint16_t port = 0;
    std::thread server;
    // Written by the serving thread and read by the test and by operations, hence atomic.
    std::atomic<std::thread::id> serve_thread;
    std::string serve_failure;
    Closes closes;
};

TEST_F(BridgeTest, ACallByNameReturnsTheOperationsValue) {
    auto page = connect();
    EXPECT_EQ(page->call("add", {2, 40})["result"], 42);
    // Covers a text, an integer, a fraction, a list and a null in one value, so a loss in either
    // direction shows up in the comparison.
    const Json record = {{"name", "Ada"}, {"pages", 3}, {"cpp", 12.5}, {"tags", {"a", "b"}}, {"none", nullptr}};
    EXPECT_EQ(page->call("echo", {record})["result"], record);
    EXPECT_EQ(page->call("echo", {record})["result"].dump(), record.dump()) << "key order is kept";
}

TEST_F(BridgeTest, FailedCallsGetAnErrorReplyAndNothingElse) {
    auto page = connect();
    // Captures from here to the end of the test, so anything the bridge printed about the failures
    // below would be found by the last check.
    CapturedConsole console;
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    // An empty `error` means that only the presence of an error is checked, because that text
    // comes from the JSON code and not from the bridge.
    const std::vector<Case> cases = {
        {"no_such_operation", Json::array(), "unknown operation: no_such_operation"},
        {"add", {1}, "add takes 2 arguments, got 1"},
        {"add", {1, 2, 3}, "add takes 2 arguments, got 3"},
        {"echo", Json::array(), "echo takes 1 arguments, got 0"},
        {"fail", Json::array(), "disk full"},
        {"fail_oddly", Json::array(), "operation failed"},
        // A wrong argument type fails inside the operation, as a JSON type error.
        {"add", {"two", 2}, ""},
    };
    for (const auto& c : cases) {
        const Json reply = page->call(c.name, c.args);
        ASSERT_TRUE(reply.contains("error")) << c.name << " " << reply;
        EXPECT_FALSE(reply.contains("result")) << reply;
        if (!c.error.empty()) {
            EXPECT_EQ(reply["error"], c.error);
        }
    }
    // The same connection still answers after the whole list of failures.
    EXPECT_EQ(page->call("add", {1, 2})["result"], 3);
    EXPECT_EQ(console.text(), "") << "the failure belongs to the page alone";
}

TEST_F(BridgeTest, BadMessagesGetAnErrorReplyWithoutEndingTheConnection) {
    auto page = connect();
    struct Case {
        std::string text;
        Json id;
        std::string error;
    };
    // An id that is a number or a text comes back in the error reply; a missing one, or a list,
    // gives null. The last case is well-formed JSON, 100000 lists inside one another, and is
    // refused for its depth alone.
    const std::vector<Case> cases = {
        {"not json", nullptr, "message is not JSON"},
        {"", nullptr, "message is not JSON"},
        {"[1, 2]", nullptr, "message is not an object"},
        {R"({"call": "add", "args": [1, 2]})", nullptr, "message has no id"},
        {R"({"id": [1], "call": "add", "args": [1, 2]})", nullptr, "message has no id"},
        {R"({"id": 5})", 5, "message names no operation"},
        {R"({"id": 6, "call": 7})", 6, "message names no operation"},
        {R"({"id": "x", "call": "add", "args": {"a": 1}})", "x", "arguments are not a list"},
        {std::string(100000, '[') + std::string(100000, ']'), nullptr, "message nested too deeply"},
    };
    for (const auto& c : cases) {
        page->send(c.text);
        // read() and not reply_to(), since several of these replies carry a null id and must be
        // the very next message.
        const Json reply = page->read();
        // Compares the whole object, so an extra member such as a result would fail it. The
        // failure text is cut to 80 characters because one case is 200000 long.
        EXPECT_EQ(reply, (Json{{"id", c.id}, {"error", c.error}})) << c.text.substr(0, 80);
    }
    // Arguments may be left out when there are none, and an id may be a text.
    page->send(R"({"id": "t", "call": "fail"})");
    EXPECT_EQ(page->reply_to("t")["error"], "disk full");
    EXPECT_EQ(page->call("add", {1, 2})["result"], 3);
}

TEST_F(BridgeTest, OperationsRunOnTheServingThreadOneAtATimeInArrivalOrder) {
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<bool> on_serve_thread{true};
    // Refers to locals of this test, so the calls have to be finished before it returns; reading
    // all the replies below sees to that.
    bridge->expose("note", 1, [&](const Json& args) {
        // If two calls overlapped, the second would see 2 here and most_running would keep it.
        // With calls one at a time it stays at 1.
        const int now = ++running;
        most_running = std::max(most_running.load(), now);
        on_serve_thread = on_serve_thread && std::this_thread::get_id() == serve_thread.load();
        // Long enough for the other page's calls to pile up behind this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard lock(mutex);
            order.push_back(args[0].get<std::string>());
        }
        --running;
        return nullptr;
    });
    auto first = connect("first.html");
    auto second = connect("second.html");
    constexpr int kCalls = 50;
    // Both pages send every call before reading any reply.
    for (int i = 0; i < kCalls; ++i) {
        // Both pages use the same ids on purpose; each must get its own replies back.
        first->send(Json{{"id", i}, {"call", "note"}, {"args", {"a" + std::to_string(i)}}}.dump());
        second->send(Json{{"id", i}, {"call", "note"}, {"args", {"b" + std::to_string(i)}}}.dump());
    }
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(first->read(), (Json{{"id", i}, {"result", nullptr}}));
        EXPECT_EQ(second->read(), (Json{{"id", i}, {"result", nullptr}}));
    }
    EXPECT_EQ(most_running, 1);
    EXPECT_TRUE(on_serve_thread);
    // Holds the number expected next for each page. For an order of a0, b0, a1 it goes a:1, b:1,
    // a:2; how the two pages interleave is left open.
    std::map<char, int> next = {{'a', 0}, {'b', 0}};
    ASSERT_EQ(order.size(), 2u * kCalls);
    for (const auto& entry : order) {
        EXPECT_EQ(entry.substr(1), std::to_string(next[entry[0]]++)) << "each page's calls run in its order";
    }
}

TEST_F(BridgeTest, AnOperationCallsThePageWithoutDeadlockAndItsCallsArriveBeforeItsReply) {
    // Runs on the serving thread and calls back into the bridge from there, which would hang if
    // call_page waited for that same thread.
    bridge->expose("announce", 1, [&](const Json& args) {
        bridge->call_page("set_version", {args[0]});
        // Without arguments the page still gets an empty list, as the second read checks.
        bridge->call_page("refreshProxyList");
        return "done";
    });
    auto page = connect();
    // Sent and read by hand, because call() would set the page calls aside and hide where the
    // reply came among them.
    page->send(R"({"id": 9, "call": "announce", "args": [2.14]})");
    EXPECT_EQ(page->read(), (Json{{"call", "set_version"}, {"args", {2.14}}}));
    EXPECT_EQ(page->read(), (Json{{"call", "refreshProxyList"}, {"args", Json::array()}}));
    EXPECT_EQ(page->read(), (Json{{"id", 9}, {"result", "done"}}));
}

TEST_F(BridgeTest, PageCallsFromManyThreadsReachEveryPageEachThreadInOrder) {
    auto first = connect("first.html");
    auto second = connect("second.html");
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 300;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCallsEach; ++i) {
                bridge->call_page("report_output", {t, i});
            }
        });
    }
    // The threads finish before either page reads, so 4 * 300 = 1200 calls per page have to be
    // taken without a reader.
    for (auto& caller : callers) {
        caller.join();
    }
    for (auto* page : {first.get(), second.get()}) {
        std::vector<int> next(kThreads, 0);
        for (int n = 0; n < kThreads * kCallsEach; ++n) {
            const Json call = page->next_page_call();
            ASSERT_EQ(call["call"], "report_output");
            const int t = call["args"][0];
            // Each thread numbers its calls from 0, so next[t] is the number due from thread t.
            // How the threads mix is not checked.
            EXPECT_EQ(call["args"][1], next[t]++) << "thread " << t;
        }
        // Each counter must end at 300, so nothing was lost or sent twice.
        EXPECT_EQ(next, std::vector<int>(kThreads, kCallsEach));
    }
}

TEST_F(BridgeTest, AReplyBringsAlongThePageCallsMadeBeforeIt) {
    auto page = connect();
    // Made on this thread, with no reply of its own to carry it.
    bridge->call_page("set_version", {2.14});
    EXPECT_EQ(page->call("echo", {"after"})["result"], "after");
    // call() stops reading at its reply, so a page call sent after the reply would not be in this
    // list.
    ASSERT_EQ(page->page_calls.size(), 1u) << "the page call came before the reply";
    EXPECT_EQ(page->page_calls[0], (Json{{"call", "set_version"}, {"args", {2.14}}}));
}

// Routes the console into the bridge as write_output does, for as long as it lives.
class ConsoleToPages {
public:
    // set_console_sink returns the sink it replaces, which is kept for the destructor. The new
    // sink refers to the bridge, so the bridge must outlive this object.
    explicit ConsoleToPages(UiBridge& bridge)
        : m_previous(core::set_console_sink([&bridge](std::string_view text) {
              // The text arrives as a view, so it is copied into a string that the call can own.
              bridge.call_page("report_output", Json::array({std::string(text)}));
          })) {}
    ~ConsoleToPages() { core::set_console_sink(std::move(m_previous)); }
    // A copy would put the previous sink back a second time, so copying is ruled out.
    ConsoleToPages(const ConsoleToPages&) = delete;
    ConsoleToPages& operator=(const ConsoleToPages&) = delete;

private:
    core::ConsoleSink m_previous;
};

TEST_F(BridgeTest, ConsoleWritersNeverWaitForPagesAndAReadingPageGetsEveryLineWholeAndInOrder) {
    // A tiny receive buffer: what is sent to this page soon waits in the bridge.
    auto stalled = std::make_unique<PageClient>(*bridge, PageClient::Handshake{"stalled.html", "", "", 4096});
    // The round trip makes sure the bridge counts this page as open, so the lines below are queued
    // for it too.
    ASSERT_EQ(stalled->call("echo", {1})["result"], 1);
    auto reader = connect("reader.html");

    // 8 MB of lines, more than the kernel's socket buffers hold for a page,
    // written while neither page reads: every print must come back all the same.
    constexpr int kWriters = 2;
    constexpr int kLinesEach = 1000;
    const std::string payload(4096, 'z');
    {
        // The scope limits the redirection to the writers. They are joined inside it, so none
        // prints after the previous sink is back.
        ConsoleToPages console(*bridge);
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    core::print(std::to_string(t) + " " + std::to_string(i) + " " + payload);
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
    }

    // Each line arrives as its text and then its line end, each writer's lines in its order.
    std::vector<int> next(kWriters, 0);
    // One print makes two page calls, its text and then a line end, so 2000 lines are read as 4000
    // calls. If two prints could mix, another text would turn up where the "\n" is due.
    for (int n = 0; n < kWriters * kLinesEach; ++n) {
        const Json text = reader->next_page_call();
        const Json end = reader->next_page_call();
        ASSERT_EQ(text["call"], "report_output");
        ASSERT_EQ(end, (Json{{"call", "report_output"}, {"args", {"\n"}}})) << "after line " << n;
        const std::string line = text["args"][0];
        const auto space = line.find(' ');
        const int writer = std::stoi(line.substr(0, space));
        // Fatal, because the number is used as an index into `next` just below.
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << line.substr(0, 16);
        // For "1 37 zzz..." the writer is 1 and next[1] must be 37. Comparing the whole line also
        // shows that no part of the payload was cut or mixed in.
        EXPECT_EQ(line, std::to_string(writer) + " " + std::to_string(next[writer]) + " " + payload);
        ++next[writer];
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kLinesEach));
    // A flush takes in every open page, so one that does not read keeps it from succeeding
    // although the reader has everything.
    EXPECT_FALSE(bridge->flush(std::chrono::milliseconds(50))) << "lines still wait for the stalled page";
}

TEST_F(BridgeTest, CallsFlushedBeforeTheBridgeStopsAllReachThePage) {
    auto page = connect();
    constexpr int kCalls = 500;
    for (int i = 0; i < kCalls; ++i) {
        bridge->call_page("report_output", {i});
    }
    // Must succeed before stop(): it tells that the 500 calls have left the bridge's queue.
    ASSERT_TRUE(bridge->flush(std::chrono::seconds(kReadLimitSeconds)));
    // As an exit would: nothing that is still queued gets out after this.
    bridge->stop();
    for (int i = 0; i < kCalls; ++i) {
        // The page reads only now, after the stop; what was already handed to the kernel can still
        // be received.
        ASSERT_EQ(page->next_page_call()["args"][0], i);
    }
}

TEST_F(BridgeTest, NoProgramItStartsInheritsTheListenerOrAPagesConnection) {
    auto page = connect();
    // An accepted connection has the same local port as its listener, so one port number finds
    // both.
    const auto own = test::sockets_bound_to(port);
    ASSERT_GE(own.size(), 2u) << "the listener and the page's connection";
    for (const int fd : own) {
        // The flag makes the system close the descriptor when the process starts another program;
        // without it a child could keep the port or the page's connection open.
        EXPECT_TRUE(test::is_close_on_exec(fd)) << "descriptor " << fd;
    }
}

TEST_F(BridgeTest, PageCallsWhileNoPageIsOpenAreDropped) {
    bridge->call_page("set_version", {1.0});
    auto page = connect();
    bridge->call_page("set_version", {2.0});
    // Had the first call been kept for later pages, 1.0 would arrive here instead.
    EXPECT_EQ(page->next_page_call()["args"], Json({2.0}));
    // These braces make an object with the key "not", and page arguments have to be a list. The
    // error is thrown to the caller, not sent to the page.
    EXPECT_THROW(bridge->call_page("set_version", {{"not", "a list"}}), bridge::Error);
}

TEST_F(BridgeTest, TheCloseCallbackGetsThePageAndTheConnectionsStillOpen) {
    auto panel = connect("index.html");
    auto second = connect("second.html");
    // The escape is part of the request target; the callback is expected to get the name with a
    // plain space.
    auto third = connect("third%20page.html");

    second->close();
    // Waiting for each close before causing the next fixes their order, so the nth record belongs
    // to the nth page closed here.
    const auto first_close = closes.wait_for(1);
    ASSERT_TRUE(first_close);
    EXPECT_EQ(first_close->first, "second.html");
    // The list leaves out the page that has just closed.
    EXPECT_EQ(first_close->second, (std::vector<std::string>{"index.html", "third page.html"}));
    EXPECT_EQ(closes.thread(), serve_thread.load()) << "the callback runs on the serving thread";

    // A socket dropped without a close frame counts the same.
    third->drop();
    const auto second_close = closes.wait_for(2);
    ASSERT_TRUE(second_close);
    EXPECT_EQ(second_close->first, "third page.html");
    EXPECT_EQ(second_close->second, (std::vector<std::string>{"index.html"}));

    panel->close();
    const auto last_close = closes.wait_for(3);
    ASSERT_TRUE(last_close);
    EXPECT_EQ(last_close->first, "index.html");
    EXPECT_TRUE(last_close->second.empty());
}

TEST_F(BridgeTest, TheCloseCallbackCanWaitForAReloadedPageToConnectAgain) {
    EXPECT_FALSE(bridge->wait_for_page(std::chrono::milliseconds(50))) << "no page yet";
    // Shared with the callback, which the reloaded page's own close at the
    // test's end calls once more.
    auto returned = std::make_shared<std::promise<bool>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    bridge->on_close([this, returned, answered](const std::string&, const std::vector<std::string>&) {
        // exchange returns the old value, so only the first close goes on. A second set_value on
        // the same promise would throw, and on the serving thread that would end serving.
        if (answered->exchange(true)) {
            return;
        }
        // The dispatcher waits here while the reloaded page connects on the network thread.
        returned->set_value(bridge->wait_for_page(std::chrono::seconds(kReadLimitSeconds)));
    });
    auto page = connect();
    // With no time to wait, this is true only because a page is already open.
    EXPECT_TRUE(bridge->wait_for_page(std::chrono::milliseconds(0)));
    page->close();
    auto reloaded = std::make_unique<PageClient>(*bridge, "index.html");
    auto answer = returned->get_future();
    // The wait has a limit so that get() below is reached only with an answer ready and cannot
    // block.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(kReadLimitSeconds)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    // Its calls, held while the callback waited, are answered after it.
    EXPECT_EQ(reloaded->call("add", {1, 2})["result"], 3);
}

TEST_F(BridgeTest, WaitingForAPageEndsWhenTheBridgeStops) {
    // Gives the main thread time to be inside wait_for_page when the stop comes.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bridge->stop();
    });
    // The limit is 100 seconds, so a wait that ignored the stop would show as a very long test.
    EXPECT_FALSE(bridge->wait_for_page(std::chrono::seconds(kReadLimitSeconds * 10)));
    stopper.join();
}

TEST_F(BridgeTest, RefusedUpgradesReachNoOperationAndTellNoClose) {
    std::atomic<int> calls{0};
    bridge->expose("count", 0, [&](const Json&) { return ++calls; });
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        std::string origin;
    };
    // An empty field stands for the bridge's own name. The rows try a foreign, missing, "null",
    // wrong-port, wrong-scheme and merely similar origin, then a foreign host even with a matching
    // origin, and at last the right address without its port.
    const std::vector<Case> refused = {
        {"", "http://evil.example"},
        {"", "-"},
        {"", "null"},
        {"", "http://127.0.0.1:1"},
        {"", "https://127.0.0.1:" + p},
        {"", "http://127.0.0.1:" + p + ".evil.example"},
        {"evil.example:" + p, "http://127.0.0.1:" + p},
        {"evil.example:" + p, "http://evil.example:" + p},
        {"127.0.0.1", ""},
    };
    // With this run's token, so that the names alone are refused.
    for (const auto& c : refused) {
        const std::string host = c.host.empty() ? own_host(port) : c.host;
        EXPECT_EQ(
            upgrade_status(port, host, c.origin.empty() ? own_origin(port) : c.origin, socket_target(bridge->token())),
            403u)
            << host << " " << c.origin;
    }
    EXPECT_THROW(PageClient(*bridge, {"index.html", "", "http://evil.example", 0}), beast::system_error);
    EXPECT_EQ(closes.count(), 0u) << "a refused connection was never a page";
    // The bridge's own names in either spelling, in any letter case.
    const std::vector<Case> accepted = {
        {"localhost:" + p, "http://localhost:" + p},
        {"LOCALHOST:" + p, "http://127.0.0.1:" + p},
        {"127.0.0.1:" + p, "http://Localhost:" + p},
    };
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        PageClient page(*bridge, {"index.html", accepted[i].host, accepted[i].origin, 0});
        // The counter starts at 0, so the three accepted pages must see 1, 2 and 3.
        EXPECT_EQ(page.call("count")["result"], i + 1);
    }
}

TEST_F(BridgeTest, AnUpgradeWithoutThisRunsTokenIsRefusedAndReachesNothing) {
    std::atomic<int> calls{0};
    bridge->expose("count", 0, [&](const Json&) { return ++calls; });
    const std::string token = bridge->token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    const UiBridge other({folder.path()});
    EXPECT_NE(other.token(), token) << "every bridge makes its own";

    std::string changed = token;
    // Changes one digit in the middle and leaves the length and the alphabet right, so nothing but
    // the value is wrong.
    changed[40] = changed[40] == '0' ? '1' : '0';
    std::string capitals = token;
    // Goes through unsigned char because toupper is undefined for negative values other than EOF,
    // and a plain char may be negative.
    std::transform(capitals.begin(), capitals.end(), capitals.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string page = "/bridge?page=index.html";
    // Covers a token that is absent, empty, altered, one digit short or long, in capitals, from
    // another bridge, followed by a null byte, behind a broken escape, under another name, or
    // given twice with the wrong one first. The last two rows carry the right token where it does
    // not count.
    const std::vector<std::string> refused = {
        page,
        "/bridge",
        page + "&token=",
        page + "&token=" + changed,
        page + "&token=" + token.substr(0, 63),
        page + "&token=" + token + "0",
        page + "&token=" + capitals,
        page + "&token=" + other.token(),
        page + "&token=" + token + "%00",
        page + "&token=%zz" + token,
        page + "&tokens=" + token,
        page + "&token=" + changed + "&token=" + token,
        "/bridge?page=" + token,
        "/bridge?" + token,
    };
    // Right behind each request, a call from a page that does not wait for
    // the answer.
    const std::string call = page_frame(R"({"id": 1, "call": "count", "args": []})");
    for (const auto& target : refused) {
        EXPECT_EQ(upgrade_status(port, own_host(port), own_origin(port), target, call), 403u) << target;
    }
    // Checked before the upgrades below, whose sockets are accepted and then dropped and so may be
    // recorded as closes.
    EXPECT_EQ(closes.count(), 0u) << "a refused connection was never a page";

    EXPECT_EQ(upgrade_status(port, own_host(port), own_origin(port), socket_target(token)), 101u);
    EXPECT_EQ(upgrade_status(port, own_host(port), own_origin(port), "/bridge?token=" + token + "&page=index.html"),
              101u)
        << "in any order";
    PageClient accepted(*bridge);
    // The operation returns the raised counter, so 1 here means that none of the calls sent behind
    // the refused requests had run.
    EXPECT_EQ(accepted.call("count")["result"], 1) << "no refused upgrade reached the operation";
    EXPECT_EQ(calls, 1);
}

TEST_F(BridgeTest, AShowRequestWithTheTokenIsAnsweredOnTheServingThreadAndEveryOtherIsRefused) {
    std::atomic<int> asked = 0;
    std::atomic<bool> answer = true;
    std::atomic<std::thread::id> asked_on;
    const std::string token = bridge->token();
    // Sends a request that should be accepted unless told otherwise: a POST to the bridge's own
    // host. An empty authorization sends no such header.
    const auto show = [&](const std::string& authorization, http::verb method = http::verb::post,
                          const std::string& host = "") {
        return http_request(port, std::string(bridge::kShowPath), host.empty() ? own_host(port) : host, method,
                            authorization);
    };
    // Before a callback is set, the window is not shown.
    EXPECT_EQ(show("Bearer " + token).body, "not shown\n");

    // Runs on the serving thread while the test thread changes `answer` and reads the rest, hence
    // the atomics.
    bridge->on_show([&] {
        asked_on = std::this_thread::get_id();
        ++asked;
        return answer.load();
    });
    const HttpReply shown = show("Bearer " + token);
    EXPECT_EQ(shown.status, 200u);
    EXPECT_EQ(shown.body, "shown\n");
    EXPECT_EQ(asked_on.load(), serve_thread.load()) << "the callback runs where the operations run";
    answer = false;
    EXPECT_EQ(show("Bearer " + token).body, "not shown\n");
    // Two, one for each request since the callback was set; the one before it did not count.
    EXPECT_EQ(asked, 2);

    std::string upper = token;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // An empty host again means the bridge's own. The 64 zeros have the length of a real token,
    // and the GET carries the right token, so its 405 comes from the method alone.
    const struct {
        const char* why;
        std::string authorization;
        http::verb method;
        std::string host;
        unsigned status;
    } refused[] = {
        {"no token", "", http::verb::post, "", 403},
        {"another token", "Bearer " + std::string(64, '0'), http::verb::post, "", 403},
        {"the token cut short", "Bearer " + token.substr(0, 63), http::verb::post, "", 403},
        {"the token in capitals", "Bearer " + upper, http::verb::post, "", 403},
        {"the token without its scheme", token, http::verb::post, "", 403},
        {"a GET", "Bearer " + token, http::verb::get, "", 405},
        {"a foreign host", "Bearer " + token, http::verb::post, "evil.example:" + std::to_string(port), 403},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(show(c.authorization, c.method, c.host).status, c.status) << c.why;
    }
    EXPECT_EQ(asked, 2) << "no refused request reaches the callback";
}

TEST_F(BridgeTest, ServesTheWebFolderToItsOwnHostOnly) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string target;
        unsigned status;
        std::string content_type;
        std::string body;
    };
    // Type and body are compared only for a 200. The 403 rows write the same climb out of the
    // folder plainly, with %2e for the dot and with %2f or %5c for the separator, and
    // "/./index.html" is refused too although it would stay inside. The 400 rows are targets that
    // are malformed or not a plain path.
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>panel</title>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>panel</title>"},
        {"/app.js?v=2", 200, "text/javascript; charset=utf-8", "export const x = 1;"},
        {"/style.css", 200, "text/css; charset=utf-8", "body { margin: 0 }"},
        {"/data.json", 200, "application/json", "{\"a\": 1}"},
        {"/icon.svg", 200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/logo.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0", 4)},
        {"/sub/page.html", 200, "text/html; charset=utf-8", "sub page"},
        {"/sub/", 200, "text/html; charset=utf-8", "sub index"},
        {"/%61pp.js", 200, "text/javascript; charset=utf-8", "export const x = 1;"},
        {"/link-in.js", 200, "text/javascript; charset=utf-8", "export const x = 1;"},
        {"/missing.html", 404, "", ""},
        {"/sub", 404, "", ""},
        {"//etc/passwd", 404, "", ""},
        {"/../secret.txt", 403, "", ""},
        {"/sub/../../secret.txt", 403, "", ""},
        {"/%2e%2e/secret.txt", 403, "", ""},
        {"/sub/%2E%2E/%2e%2E/secret.txt", 403, "", ""},
        {"/%2e%2e%2fsecret.txt", 403, "", ""},
        {"/.%2e/secret.txt", 403, "", ""},
        {"/..%5csecret.txt", 403, "", ""},
        {"/./index.html", 403, "", ""},
        {"/link-out.txt", 403, "", ""},
        {"/%zz", 400, "", ""},
        {"/a%00.html", 400, "", ""},
        {"http://127.0.0.1:" + p + "/index.html", 400, "", ""},
        {"*", 400, "", ""},
    };
    for (const auto& c : cases) {
        const HttpReply reply = http_request(port, c.target, own_host(port));
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.content_type, c.content_type) << c.target;
            EXPECT_EQ(reply.body, c.body) << c.target;
        } else {
            // Also fails when a refusal repeats the requested path, since "secret.txt" contains
            // the word.
            EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
        }
    }

    EXPECT_EQ(http_request(port, "/index.html", "localhost:" + p).status, 200u);
    // The empty entry sends no Host header at all, as http_request leaves it out.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + p, "evil.example", "127.0.0.1:1", ""}) {
        const HttpReply reply = http_request(port, "/index.html", host);
        EXPECT_EQ(reply.status, 403u) << host;
        // "panel" is in the title of index.html, so finding it would mean that the page was
        // served.
        EXPECT_EQ(reply.body.find("panel"), std::string::npos) << host;
    }
    EXPECT_EQ(http_request(port, "/index.html", own_host(port), http::verb::post).status, 405u);
    const HttpReply head = http_request(port, "/index.html", own_host(port), http::verb::head);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // The socket's path is no file, and an upgrade elsewhere is no socket.
    EXPECT_EQ(http_request(port, "/bridge", own_host(port)).status, 404u);
}

TEST_F(BridgeTest, AnUpgradeOnAnotherPathIsRefused) {
    // The token is the right one, so it is the path that decides in each of these requests.
    const std::string token = "?token=" + bridge->token();
    EXPECT_EQ(upgrade_status(port, own_host(port), own_origin(port), "/index.html" + token), 404u);
    EXPECT_EQ(upgrade_status(port, own_host(port), own_origin(port), "/bridge/x" + token), 404u);
    EXPECT_EQ(upgrade_status(port, own_host(port), own_origin(port), "/bridge" + token), 101u)
        << "a page may leave out its name";
}

TEST_F(BridgeTest, StopFromInsideAnOperationEndsServingAndClosesThePages) {
    // Stops the bridge from the thread that is running serve(), so stop() must not wait for that
    // thread to finish.
    bridge->expose("quit", 0, [&](const Json&) {
        bridge->stop();
        return nullptr;
    });
    auto page = connect();
    auto other = connect("other.html");
    // send() and not call(), because the test does not count on a reply once the operation has
    // stopped the bridge.
    page->send(R"({"id": 1, "call": "quit", "args": []})");
    // Returns only if serve() has ended. It also gives the test a settled serve_failure to read,
    // and TearDown then finds nothing to join.
    server.join();
    EXPECT_EQ(serve_failure, "");
    EXPECT_TRUE(other->closed_by_bridge());
    EXPECT_EQ(closes.count(), 0u) << "the bridge's own stop calls no close callback";
    // A program may go on calling pages after the stop; such a call is dropped without an error.
    EXPECT_NO_THROW(bridge->call_page("set_version", {1.0}));
    EXPECT_THROW(PageClient(*bridge, "index.html"), boost::system::system_error) << "nothing listens any more";
}

TEST_F(BridgeTest, AFailingCloseCallbackEndsServingWithItsError) {
    bridge->on_close(
        [](const std::string&, const std::vector<std::string>&) { throw std::runtime_error("callback failed"); });
    // The page closes straight after its round trip, so the failing callback runs for a page that
    // was counted as open.
    connect()->close();
    // Nobody calls stop() here: serve() has to end because of the exception, or this join would
    // not return.
    server.join();
    EXPECT_EQ(serve_failure, "callback failed");
}

// A bridge with a small message limit, so the test need not build and parse
// the default's 16 MiB.
class MessageLimitTest : public BridgeTest {
protected:
    // 256 KiB, or 262144 bytes.
    static constexpr std::size_t kLimit = 256 * 1024;

    BridgeOptions bridge_options() override {
        BridgeOptions options;
        options.max_message_bytes = kLimit;
        return options;
    }
};

TEST_F(MessageLimitTest, AMessageOverTheLimitClosesOnlyThatConnection) {
    auto other = connect("other.html");
    auto page = connect();
    try {
        // The text fills the limit and the two quotes go past it, so the message is 262146 bytes
        // long.
        page->send("\"" + std::string(kLimit, 'x') + "\"");
    } catch (const beast::system_error&) {
        // The bridge may close the socket before the whole message is written.
    }
    EXPECT_TRUE(page->closed_by_bridge());
    const auto closed = closes.wait_for(1);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, "index.html");
    EXPECT_EQ(closed->second, (std::vector<std::string>{"other.html"}));
    // A message just under the limit still passes.
    const std::string big(kLimit - 64, 'y');
    // The 64 bytes held back leave room for the JSON around the text, about 34 bytes here for the
    // id, the name and the brackets.
    EXPECT_EQ(other->call("echo", {big})["result"], big);
}

// A page that has stopped reading, next to one that reads.
class SlowReaderTest : public BridgeTest {
protected:
    // With 64 calls of 8 KiB a round adds a little over 512 KiB per page, so a page that reads
    // nothing can pass this limit after two rounds at the earliest.
    static constexpr std::size_t kMaxQueued = 1024 * 1024;
    static constexpr int kCallsPerRound = 64;
    static constexpr std::size_t kPayloadBytes = 8 * 1024;  // half of kMaxQueued a round

    BridgeOptions bridge_options() override {
        BridgeOptions options;
        options.max_queued_bytes = kMaxQueued;
        return options;
    }

    // Sends one round of page calls while `reader` reads them on a thread of
    // its own, and checks that the reader gets every one in order. A round is
    // less than may wait for a page, so the reader, however far it falls
    // behind within a round, is never cut off.
    void round(PageClient& reader, int first) {
        std::vector<std::string> received;
        // Reads beside the calls, so the reader's queue drains while it is filled. `received`
        // belongs to this thread until the join.
        std::thread reading([&] {
            for (int i = 0; i < kCallsPerRound; ++i) {
                received.push_back(reader.read_text());
            }
        });
        const std::string payload(kPayloadBytes, 'z');
        for (int i = 0; i < kCallsPerRound; ++i) {
            // Numbers run on across rounds: with `first` at 128, the third round sends 128 to 191,
            // so a message left over from an earlier round would be noticed.
            bridge->call_page("report_output", {first + i, payload});
        }
        reading.join();
        // A fatal failure leaves only this helper, so a caller has to ask HasFatalFailure() before
        // it goes on.
        ASSERT_EQ(received.size(), static_cast<std::size_t>(kCallsPerRound));
        for (int i = 0; i < kCallsPerRound; ++i) {
            // Only the head is compared: parsing every payload would cost more than the bridge's work.
            const std::string head = R"({"call":"report_output","args":[)" + std::to_string(first + i) + ",";
            ASSERT_EQ(received[i].substr(0, head.size()), head);
        }
    }
};

TEST_F(SlowReaderTest, AFlushGivesUpOnAPageThatNeverReadsAndOnAStoppedBridge) {
    EXPECT_TRUE(bridge->flush(std::chrono::milliseconds(0))) << "nothing waits";
    auto stuck = std::make_unique<PageClient>(*bridge, PageClient::Handshake{"stuck.html", "", "", 4096});
    ASSERT_EQ(stuck->call("echo", {1})["result"], 1);
    // Calls until the kernel's buffers are full and some wait in the bridge,
    // which is long before so much waits that the page is cut off.
    const std::string payload(kPayloadBytes, 'z');
    bool flushed = true;
    for (int i = 0; flushed && i < 10000; ++i) {
        bridge->call_page("report_output", {i, payload});
        // A flush that succeeds means nothing waits, so the loop sends more; the first that runs
        // out of its 20 ms ends it. The bound of 10000 keeps the loop finite if no flush ever
        // fails.
        flushed = bridge->flush(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(flushed) << "what waits for the page is not sent";
    bridge->stop();
    // The limit is 100 seconds, so a flush that waited for a stopped bridge would hold up the test
    // visibly.
    EXPECT_FALSE(bridge->flush(std::chrono::seconds(kReadLimitSeconds * 10))) << "nor is it ever, once stopped";
}

TEST_F(SlowReaderTest, APageThatNeverReadsNeitherBlocksCallersNorOtherPagesAndIsCutOff) {
    // A tiny receive buffer, so that what is sent to this page soon waits in the bridge.
    auto stuck = std::make_unique<PageClient>(*bridge, PageClient::Handshake{"stuck.html", "", "", 4096});
    ASSERT_EQ(stuck->call("echo", {1})["result"], 1);
    auto reader = connect("reader.html");

    // Rounds until the stuck page is cut off, which takes what may wait for
    // it plus whatever the kernel's socket buffers hold. Every call_page must
    // come back meanwhile, and the reader must get everything.
    constexpr int kMaxRounds = 40;
    int rounds = 0;
    // Ends at the first close or after 40 rounds, about 20 MiB for each page. The close is then
    // checked below to be the stuck page's.
    while (closes.count() == 0 && rounds < kMaxRounds) {
        round(*reader, rounds * kCallsPerRound);
        if (HasFatalFailure()) {
            return;
        }
        ++rounds;
    }
    // One round is about half of what may wait, so a cut-off during the first would mean that the
    // limit was applied too early.
    EXPECT_GE(rounds, 2) << "cut off before more than may wait was sent";
    const auto closed = closes.wait_for(1);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, "stuck.html");
    EXPECT_EQ(closed->second, (std::vector<std::string>{"reader.html"}));
    // The page first reads what its socket still holds, then meets the end of the connection.
    EXPECT_TRUE(stuck->closed_by_bridge());
    // The reader's connection is still in use after the other was cut off.
    EXPECT_EQ(reader->call("add", {1, 2})["result"], 3);
}

TEST(UiBridge, StartsAndStopsCleanlyManyTimes) {
    test::TemporaryFolder folder;
    for (int i = 0; i < 20; ++i) {
        UiBridge bridge({folder.path()});
        bridge.expose("add", 2, [](const Json& args) { return args[0].get<int>() + args[1].get<int>(); });
        std::thread server([&] { bridge.serve(); });
        // On odd turns no page connects, so stop() may come before the new thread has entered
        // serve().
        if (i % 2 == 0) {
            PageClient page(bridge);
            EXPECT_EQ(page.call("add", {i, 1})["result"], i + 1);
        }
        bridge.stop();
        server.join();
    }
    // Made and dropped without serving; stopped before serving; served twice.
    { UiBridge unused({folder.path()}); }
    UiBridge bridge({folder.path()});
    bridge.stop();
    // After a stop, serve() has to return at once, and a second time as well; otherwise this test
    // would hang here.
    bridge.serve();
    bridge.serve();
}

TEST(UiBridge, DestroyingABridgeWhileItServesStopsItAndClosesItsPages) {
    test::TemporaryFolder folder;
    auto bridge = std::make_unique<UiBridge>(BridgeOptions{folder.path()});
    std::thread server([&] { bridge->serve(); });
    PageClient page(*bridge);
    // The reply shows that the other thread is already inside serve(). Without this wait, reset()
    // below could empty the pointer before that thread had used it.
    EXPECT_EQ(page.call("missing")["error"], "unknown operation: missing");
    bridge.reset();
    EXPECT_TRUE(page.closed_by_bridge());
    // Joined only after the bridge is gone, since it is the destructor that must make serve()
    // return.
    server.join();
}

TEST(UiBridge, RefusesWhatItCannotServe) {
    test::TemporaryFolder folder;
    EXPECT_THROW(UiBridge({folder / "missing"}), bridge::Error);
    std::ofstream(folder / "file.txt") << "x";
    // The path exists but is a file, which is refused just like a missing folder.
    EXPECT_THROW(UiBridge({folder / "file.txt"}), bridge::Error);

    UiBridge first({folder.path()});
    EXPECT_NE(first.port(), 0);
    // The second field is the port to listen on; `first` still holds it.
    EXPECT_THROW(UiBridge({folder.path(), first.port()}), bridge::Error) << "the port is taken";

    first.expose("name", 0, [](const Json&) { return nullptr; });
    // The name alone must be unique: a different number of arguments does not make it another
    // operation.
    EXPECT_THROW(first.expose("name", 1, [](const Json&) { return nullptr; }), bridge::Error);
    // An empty handler is refused when it is registered, not when a page first calls it.
    EXPECT_THROW(first.expose("empty", 0, nullptr), bridge::Error);
}

}  // namespace
}  // namespace tolvane::testing
