#include "webdriver/bidi_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "webdriver/error.h"

namespace tolvane::webdriver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::Json;

// A BiDi endpoint on 127.0.0.1 for one connection, which sends one event and
// then answers each command by its method: "echo" at once; "hold" only after
// the next command it answers; "fail" with an error; "hang" never; "drop" by
// closing the connection.
class FakeBidiEndpoint {
public:
    FakeBidiEndpoint() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            try {
                serve();
            } catch (...) {
                // The client went away; the test sees what it saw.
            }
        });
    }
    // The client's socket goes first, which ends the serving.
    ~FakeBidiEndpoint() { m_thread.join(); }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/session/abc";
    }
    bool holding() const { return m_holding; }

private:
    void serve() {
        tcp::socket socket(m_io);
        m_acceptor.accept(socket);
        m_stream.emplace(std::move(socket));
        m_stream->accept();
        m_stream->text(true);
        send({{"type", "event"}, {"method", "goog:cdp.Network.requestWillBeSent"}, {"params", {{"n", 1}}}});
        std::optional<Json> held;
        while (true) {
            beast::flat_buffer buffer;
            m_stream->read(buffer);
            const Json command = Json::parse(beast::buffers_to_string(buffer.data()));
            const std::string method = command["method"];
            if (method == "hold") {
                held = command;
                m_holding = true;
            } else if (method == "echo") {
                send(answer(command));
                if (held) {
                    send(answer(*held));
                    held.reset();
                }
            } else if (method == "fail") {
                send({{"type", "error"}, {"id", command["id"]}, {"error", "invalid argument"}, {"message", "bad"}});
            } else if (method == "drop") {
                beast::get_lowest_layer(*m_stream).close();
                return;
            }
        }
    }
    static Json answer(const Json& command) {
        return {{"type", "success"},
                {"id", command["id"]},
                {"result", {{"method", command["method"]}, {"params", command["params"]}}}};
    }
    void send(const Json& message) { m_stream->write(asio::buffer(message.dump())); }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::optional<websocket::stream<tcp::socket>> m_stream;
    std::atomic<bool> m_holding{false};
    std::thread m_thread;
};

// The W3C error code of what `action` throws; empty when it throws nothing.
template <typename Action>
std::string error_code_of(Action action) {
    try {
        action();
    } catch (const Error& e) {
        return e.code();
    }
    return {};
}

TEST(BidiSocket, AnswersReachTheirOwnCallersInWhateverOrderTheyComeAndEventsReachTheHandler) {
    FakeBidiEndpoint endpoint;
    std::promise<Json> first_event;
    std::atomic<int> events{0};
    BidiSocket socket(endpoint.url(), 5, [&](const Json& event) {
        if (events++ == 0) {
            first_event.set_value(event);
        }
    });
    auto held = std::async(std::launch::async, [&] { return socket.call("hold", {{"n", 1}}, 10); });
    while (!endpoint.holding()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Answered first, while the held call still waits.
    EXPECT_EQ(socket.call("echo", {{"n", 2}}, 10), (Json{{"method", "echo"}, {"params", {{"n", 2}}}}));
    EXPECT_EQ(held.get(), (Json{{"method", "hold"}, {"params", {{"n", 1}}}}));

    auto event = first_event.get_future();
    ASSERT_EQ(event.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(event.get(), (Json{{"method", "goog:cdp.Network.requestWillBeSent"}, {"params", {{"n", 1}}}}));
}

TEST(BidiSocket, AnErrorAnswerNoAnswerAndADroppedConnectionEachFailTheCallWithTheirOwnCode) {
    FakeBidiEndpoint endpoint;
    BidiSocket socket(endpoint.url(), 5, [](const Json&) {});
    try {
        socket.call("fail", Json::object(), 10);
        ADD_FAILURE() << "an error answer gave a result";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "invalid argument");
        EXPECT_EQ(e.message(), "fail: bad");
    }
    EXPECT_EQ(error_code_of([&] { socket.call("hang", Json::object(), 0.3); }), "timeout");
    // The socket goes on after a call that timed out.
    EXPECT_EQ(socket.call("echo", Json::object(), 10)["method"], "echo");

    // A call under way when the connection drops fails then, not at its
    // time-out, and so does every later one.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_code_of([&] { socket.call("drop", Json::object(), 30); }), "unknown error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(error_code_of([&] { socket.call("echo", Json::object(), 30); }), "unknown error");
    socket.close();
    EXPECT_NO_THROW(socket.close());
}

TEST(BidiSocket, AnEndpointThatRefusesTheConnectionIsAnError) {
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = closed.local_endpoint().port();
    }
    EXPECT_EQ(error_code_of([&] { BidiSocket("ws://127.0.0.1:" + std::to_string(port) + "/session/x", 5, {}); }),
              "unknown error");
    EXPECT_EQ(error_code_of([&] { BidiSocket("http://127.0.0.1:1/session/x", 5, {}); }), "unknown error");
}

}  // namespace
}  // namespace tolvane::webdriver
