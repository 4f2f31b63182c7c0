// The sandbox marketplace driven over real HTTP with libcurl, as the bot's
// HTTP client will drive it.

#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace tolvane::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// gtest runs SetUp once before the first test and TearDown once after the last. Without it the
// first curl_easy_init would do the global setup itself, and some tests create handles on several
// threads at once.
class CurlEnvironment : public testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
// Registered from a static initializer, so the environment is in place before main runs the tests.
// gtest takes ownership of the pointer; deleting it here would free it twice.
const auto* const curl_environment = testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Goes through net::encode_form, so test bodies are built by the project's own encoder instead of
// a second one kept here.
std::string encode(const FormFields& fields) {
    return net::encode_form(net::Form(fields.begin(), fields.end()));
}

// The outcome of one transfer. `code` tells whether curl got a reply at all and `status` what the
// reply said: when the server closes without answering, `code` is an error and `status` stays 0,
// so tests of lost replies must look at `code`.
struct Response {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // How many connections curl had to open for this transfer; 0 means it reused one that was kept
    // alive.
    long new_connections = 0;
    // The reply's header lines as received, "Name: value" without the line end.
    std::vector<std::string> header_lines;

    // Throws when the body is not valid JSON, so tests that expect a broken body ask
    // Json::accept(body) instead.
    Json json() const { return Json::parse(body); }
    // The value of the header `name` (compared without case); nullopt when absent.
    std::optional<std::string> header(std::string_view name) const {
        // Returns the first match. The status line and the blank line that ends the headers are in
        // the list too, but neither yields a name that matches.
        for (const auto& line : header_lines) {
            const auto colon = line.find(':');
            // The length test comes first and keeps std::equal from reading past a short line. For
            // "Retry-After: 120" the colon is at 11, the length of the name, and the value then
            // starts at 13.
            if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    // The casts matter because std::tolower is undefined for negative values,
                    // which a plain char can hold.
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                // A header that is present with a blank value gives an empty string, which callers
                // can tell from the nullopt of an absent one.
                const auto start = line.find_first_not_of(' ', colon + 1);
                return start == std::string::npos ? std::string() : line.substr(start);
            }
        }
        return std::nullopt;
    }
};

// One easy handle, reused for every request like the bot's HTTP client.
class Client {
public:
    // Options set on the handle stay set between requests, so each method has to set or undo
    // whatever an earlier one may have left behind.
    explicit Client(std::uint16_t port)
        : m_curl(curl_easy_init()), m_base("http://127.0.0.1:" + std::to_string(port)) {}
    // Cleaning up the handle also closes the connection it kept alive.
    ~Client() { curl_easy_cleanup(m_curl); }
    // A copy would share the handle, and both destructors would clean it up.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Response post(const std::string& target, const std::string& body,
                  const char* content_type = "application/x-www-form-urlencoded") {
        // Replaces the form content type curl sends by default for a POST. curl does not copy the
        // list, so it has to live until the transfer is over.
        curl_slist* headers = curl_slist_append(nullptr, (std::string("Content-Type: ") + content_type).c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
        // Also switches the handle to POST. curl keeps just the pointer, which is enough here
        // because `body` outlives the call to perform.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        // The explicit size stops curl from measuring the body with strlen, which would cut it at
        // a NUL byte.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        auto response = perform(target);
        // Taken off the handle before the list is freed; otherwise the next get, which sets no
        // headers, would read freed memory.
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        return response;
    }
    // The encoded temporary lives until the end of the full expression, so it is still there while
    // curl sends it.
    Response post_form(const std::string& target, const FormFields& fields) { return post(target, encode(fields)); }
    Response get(const std::string& target) {
        // Undoes the POST mode a previous post left on the handle.
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        return perform(target);
    }
    // How long curl holds back a large body while it waits for "100 Continue"; after that it sends
    // the body anyway. The setting lasts for the life of the client.
    void set_expect_continue_timeout_ms(long ms) { curl_easy_setopt(m_curl, CURLOPT_EXPECT_100_TIMEOUT_MS, ms); }

private:
    // Runs the request that post or get has prepared. The write targets are members of a local, so
    // they are set again on every call: the pointers left on the handle mean nothing once this
    // returns.
    Response perform(const std::string& target) {
        Response response;
        const auto url = m_base + target;
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        // Caps the whole transfer at 30 seconds, so a server that hangs shows up as a curl error
        // instead of blocking the test run.
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Client::append);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &response.body);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &Client::append_header);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &response.header_lines);
        // A failure is stored, not raised, because several tests expect one. The queries below
        // work after a failed transfer as well.
        response.code = curl_easy_perform(m_curl);
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &response.status);
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &response.new_connections);
        return response;
    }
    // curl treats a return value other than the number of bytes it offered as an error and aborts
    // the transfer. Static, because curl calls a plain function pointer.
    static std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    // curl calls this once for each header line, including the status line and the closing blank
    // line. The data has no terminating NUL, hence the explicit length.
    static std::size_t append_header(char* data, std::size_t size, std::size_t count, void* out) {
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        static_cast<std::vector<std::string>*>(out)->push_back(std::move(line));
        return size * count;
    }

    CURL* m_curl;
    std::string m_base;
};

// Builds a raw order. `id` is Json so that tests can use both 1 and "2" as ids; dump() keeps the
// quotes of a text id in the topic. An empty `level` leaves the field out altogether instead of
// sending an empty one.
Json order(const Json& id, const std::string& level = "") {
    Json raw = {{"id", id}, {"pages", 2}, {"spacing", "2"}, {"writer_price", 30.0}, {"topic", "Order " + id.dump()}};
    if (!level.empty()) {
        raw["academic_level"] = level;
    }
    return raw;
}

// Wraps a raw order in the form scenarios and add_order take. Settings such as "appear_at" and
// "applied" stand beside "order", not inside it.
Json entry(const Json& raw) {
    return Json{{"order", raw}};
}

// A complete, valid list request. Tests vary it through with(), which works on a copy.
const FormFields list_form = {
    {"wind", "48213"}, {"query_string", ""}, {"academic_level[]", "any"}, {"limit_from", "0"}};

// Replaces the first field called `name`, or appends one if there is none. A replaced field keeps
// its place, and with(list_form, "wind", "") leaves "wind" present but empty, which is a different
// case from leaving it out.
FormFields with(FormFields fields, const std::string& name, const std::string& value) {
    for (auto& [n, v] : fields) {
        if (n == name) {
            v = value;
            return fields;
        }
    }
    fields.emplace_back(name, value);
    return fields;
}

// [[name, value], ...], as the sandbox records fields.
Json field_list(const FormFields& fields) {
    // Starts as an explicit array so that no fields give [] and not null.
    auto out = Json::array();
    for (const auto& [name, value] : fields) {
        // Json::array is spelled out because a braced list of string pairs would otherwise be
        // turned into an object, losing order and repeated names.
        out.push_back(Json::array({name, value}));
    }
    return out;
}

// Ids stay Json, so a comparison also checks their type: 2 and "2" are different. Throws if the
// reply has no "orders", as an error body does.
std::vector<Json> ids_of(const Json& reply) {
    std::vector<Json> ids;
    for (const auto& raw : reply.at("orders")) {
        ids.push_back(raw.at("id"));
    }
    return ids;
}

// gtest builds a new fixture for each test, so every test gets its own sandbox with its own
// orders, faults and records. Derived fixtures pass in a scenario; the default is an empty one.
class SandboxTest : public testing::Test {
protected:
    explicit SandboxTest(Json scenario = Json::object()) : m_sandbox(std::move(scenario)) {}

    void SetUp() override {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The client can be built only once the real port is known.
        m_port = m_sandbox.start(0, "127.0.0.1");
        m_client = std::make_unique<Client>(m_port);
    }
    void TearDown() override {
        // The client goes first, which closes its kept-alive connection before the sandbox stops.
        m_client.reset();
        m_sandbox.stop();
    }

    Client& client() { return *m_client; }
    Response list(const FormFields& fields = list_form) {
        return client().post_form("/available_orders?ajax=listOrders", fields);
    }
    // Sends a complete bid; the id travels as text, as everything in a form does, even when the
    // order's own id is a number.
    Response bid(const std::string& id) {
        return client().post_form(
            "/orders_available?ajax=apply",
            {{"order", id}, {"has_resources_access", "1"}, {"reason", "Ready to start"}, {"bid", "12.5"}});
    }
    // Waits on the sandbox's clock, the one "appear_at" and "disappear_at" are measured on. It may
    // overshoot by a poll of 5 ms or more but does not return early.
    void sleep_until(double sandbox_seconds) {
        while (m_sandbox.now() < sandbox_seconds) {
            std::this_thread::sleep_for(5ms);
        }
    }

    Sandbox m_sandbox;
    std::uint16_t m_port = 0;

private:
    std::unique_ptr<Client> m_client;
};

// Orders with the ids 1 to `count` in ascending order, so a test can work out which id belongs at
// any position.
Json numbered_orders(int count) {
    auto entries = Json::array();
    for (int id = 1; id <= count; ++id) {
        entries.push_back(entry(order(id)));
    }
    return Json{{"orders", entries}};
}

// Sends `request` on a fresh connection and returns everything the server
// writes until it closes the connection.
std::string exchange_raw(std::uint16_t port, const std::string& request) {
    // Uses a plain socket because libcurl would not send requests this malformed. If connecting or
    // sending fails, the result is an empty string, which the caller's checks then reject.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Five seconds for each recv. If the server keeps the connection open, recv fails after that
    // and the loop ends with whatever has arrived.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n = 0;
        // Zero means the server closed the connection and a negative value means an error or the
        // timeout; both end the reply.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

class SandboxPagingTest : public SandboxTest {
protected:
    SandboxPagingTest() : SandboxTest(numbered_orders(45)) {}
};

// With 45 orders, offsets 0 and 20 give full pages of 20, offset 40 the remaining 5 and offset 45
// an empty page. The total stays 45 throughout, so it cannot be taken for the size of the page.
TEST_F(SandboxPagingTest, ListsTwentyOrdersAPageFromLimitFromAndCountsEveryVisibleOrder) {
    struct Case {
        std::string limit_from;
        int first_id;
        std::size_t size;
    };
    // The first id of the last case is a placeholder: its page is empty, so the loop that would
    // use it does not run.
    for (const auto& c : {Case{"0", 1, 20}, Case{"20", 21, 20}, Case{"40", 41, 5}, Case{"45", 0, 0}}) {
        SCOPED_TRACE("limit_from " + c.limit_from);
        const auto reply = list(with(list_form, "limit_from", c.limit_from)).json();
        EXPECT_EQ(reply.at("all_orders_count"), 45);
        const auto ids = ids_of(reply);
        ASSERT_EQ(ids.size(), c.size);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ids[i], c.first_id + static_cast<int>(i));
        }
    }
    EXPECT_EQ(ids_of(list({{"wind", "48213"}}).json()).front(), 1) << "limit_from defaults to 0";
    EXPECT_EQ(list(with(list_form, "limit_from", "twenty")).status, 400);
}

// Covers both a missing "wind" and an empty one. The status is 200 either way, so a client has to
// look into the body to notice the error.
TEST_F(SandboxTest, OrderListWithoutWindAnswersAnErrorBodyWithoutOrders) {
    m_sandbox.add_order(entry(order(1)));
    for (const auto& form : {FormFields{{"limit_from", "0"}}, with(list_form, "wind", "")}) {
        SCOPED_TRACE(form.front().first);
        const auto reply = list(form);
        EXPECT_EQ(reply.status, 200);
        const auto body = reply.json();
        EXPECT_EQ(body.value("error", ""), "wind is required");
        EXPECT_FALSE(body.contains("orders"));
    }
}

// An order matches if its level equals one of those asked for, whatever the case. Asking for
// "MASTER" and "phd" gives 2 and 4 by their levels, plus 3, which has none.
TEST_F(SandboxTest, AcademicLevelsNarrowTheListCaselessly) {
    m_sandbox.add_order(entry(order(1, "Bachelor")));
    m_sandbox.add_order(entry(order(2, "Master")));
    m_sandbox.add_order(entry(order(3)));  // no level: always listed
    m_sandbox.add_order(entry(order(4, "PhD")));
    struct Case {
        std::vector<std::string> levels;
        std::vector<Json> ids;
    };
    const std::vector<Case> cases = {
        {{}, {1, 2, 3, 4}},     {{"any"}, {1, 2, 3, 4}}, {{"master"}, {2, 3}}, {{"MASTER", "phd"}, {2, 3, 4}},
        {{"high school"}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.levels));
        // Starts without a level field, so the first case tests a request that does not mention
        // levels at all.
        FormFields form = {{"wind", "48213"}};
        for (const auto& level : c.levels) {
            form.emplace_back("academic_level[]", level);
        }
        const auto reply = list(form).json();
        EXPECT_EQ(ids_of(reply), c.ids);
        // The total counts the orders left after filtering, not all orders the sandbox holds.
        EXPECT_EQ(reply.at("all_orders_count"), c.ids.size());
    }
}

// The id comes back with the type the scenario gave it: a number by default, text for "w-77".
TEST(SandboxUserIdTest, AnswersTheScenarioUserIdOrTheDefault) {
    const std::vector<std::pair<Json, Json>> cases = {
        {Json::object(), 48213},
        {Json{{"user_id", "w-77"}}, "w-77"},
    };
    for (const auto& [scenario, expected] : cases) {
        SCOPED_TRACE(scenario.dump());
        Sandbox sandbox(scenario);
        Client client(sandbox.start());
        const auto reply = client.post_form("/available_orders", {{"ajax_load_page", "true"}});
        // The inner parentheses keep the macro from splitting the braced value at its commas.
        EXPECT_EQ(reply.json(), (Json{{"variables", {{"current_user", {{"id", expected}}}}}}));
        EXPECT_EQ(client.post_form("/available_orders", {{"ajax_load_page", "no"}}).status, 400);
    }
}

// One order for each way a bid can go: 101 is listed and takes bids, "202" carries its own
// refusal, and 303 appears at 1000 seconds, long after the test is over.
class SandboxBidTest : public SandboxTest {
protected:
    SandboxBidTest()
        : SandboxTest(Json{{"orders",
                            {entry(order(101)),
                             {{"order", order("202")}, {"applied", false}},
                             {{"order", order(303)}, {"appear_at", 1000}}}}}) {}
};

TEST_F(SandboxBidTest, RecordsEveryBidWithItsFieldsAndAnswersWhetherItWasApplied) {
    // Read before and after the bids, so that received_at can be checked against a range on the
    // sandbox's own clock.
    const double before = m_sandbox.now();
    const Json not_available = {{"applied", false}, {"error", "Order is not available"}};
    const std::vector<std::pair<std::string, Json>> cases = {
        {"101", {{"applied", true}}},   // numeric id, form text
        {"202", {{"applied", false}}},  // the entry's own answer
        {"303", not_available},         // not listed yet
        {"999", not_available},         // unknown
    };
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(bid(id).json(), expected);
    }
    const double after = m_sandbox.now();

    const auto bids = m_sandbox.bids();
    // Refused bids are recorded too, in the order they came: four bids give four records, the
    // first of them applied.
    ASSERT_EQ(bids.size(), cases.size());
    const auto& first = bids[0];
    EXPECT_EQ(first.at("order"), "101");
    EXPECT_EQ(first.at("has_resources_access"), "1");
    EXPECT_EQ(first.at("reason"), "Ready to start");
    EXPECT_EQ(first.at("bid"), "12.5");
    // "fields" holds the form as it was sent, in order, next to the named values checked above.
    EXPECT_EQ(
        first.at("fields"),
        field_list({{"order", "101"}, {"has_resources_access", "1"}, {"reason", "Ready to start"}, {"bid", "12.5"}}));
    EXPECT_GE(first.at("received_at").get<double>(), before);
    EXPECT_LE(first.at("received_at").get<double>(), after);
    std::vector<bool> applied;
    for (const auto& b : bids) {
        applied.push_back(b.at("applied").get<bool>());
    }
    EXPECT_EQ(applied, (std::vector<bool>{true, false, false, false}));
}

// The body is written by hand because an encoder would not produce its odd parts: "+" and "%20"
// both become a space, "%C3%A9" becomes two UTF-8 bytes, and the unfinished "%2" is kept as it
// stands.
TEST_F(SandboxBidTest, DecodesTheFormKeepsRepeatedFieldsAndRejectsAMissingField) {
    client().post("/orders_available?ajax=apply",
                  "order=101&has_resources_access=1&reason=Hello+world%21%20%C3%A9%2"
                  "&bid=12.5&note=a&note=b");
    const auto bids = m_sandbox.bids();
    ASSERT_EQ(bids.size(), 1u);
    EXPECT_EQ(bids[0].at("reason"), "Hello world! \xC3\xA9%2");
    // Six fields were sent, so the two notes sit at 4 and 5. Both must survive, in order, which a
    // map keyed by name would not manage.
    EXPECT_EQ(bids[0].at("fields").back(), (Json{"note", "b"}));
    EXPECT_EQ(bids[0].at("fields").at(4), (Json{"note", "a"}));

    const auto missing = client().post_form("/orders_available?ajax=apply", {{"order", "101"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.json().contains("error"));
    // The incomplete bid got a 400 and left no record, so the count is still that of the first
    // one.
    EXPECT_EQ(m_sandbox.bids().size(), 1u);
}

TEST_F(SandboxBidTest, TakesABodyOfSeveralMegabytesWithoutMakingTheClientWait) {
    // curl announces a large body with "Expect: 100-continue" and holds it back
    // until the server says to go on, or until this timeout runs out.
    client().set_expect_continue_timeout_ms(20000);
    // 3 MiB. A server that did not answer the Expect header would cost the full 20 seconds set
    // above and break the 10 second limit below; with curl's short default wait the delay would go
    // unnoticed.
    const std::string reason(3 * 1024 * 1024, 'r');
    const auto started = Clock::now();
    const auto reply =
        client().post_form("/orders_available?ajax=apply",
                           {{"order", "101"}, {"has_resources_access", "1"}, {"reason", reason}, {"bid", "9"}});
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(reply.json().at("applied"), true);
    ASSERT_EQ(m_sandbox.bids().size(), 1u);
    EXPECT_EQ(m_sandbox.bids()[0].at("reason").get<std::string>().size(), reason.size());
}

// Order 1 is listed from 0.3 to 0.9 seconds on the sandbox's clock, while order 2 has no times and
// is there from the start.
class SandboxTimedOrdersTest : public SandboxTest {
protected:
    SandboxTimedOrdersTest()
        : SandboxTest(
              Json{{"orders", {{{"order", order(1)}, {"appear_at", 0.3}, {"disappear_at", 0.9}}, entry(order(2))}}}) {}
};

// The timing is tight: the first list must arrive before 0.3 seconds, and the list and bid after
// the first wait before 0.9. Slow steps added in between would make the test fail at random. Bids
// follow the same window as the list.
TEST_F(SandboxTimedOrdersTest, OrdersAppearAndDisappearOnTheScenarioClock) {
    EXPECT_EQ(ids_of(list().json()), (std::vector<Json>{2}));
    sleep_until(0.4);
    EXPECT_EQ(ids_of(list().json()), (std::vector<Json>{1, 2}));
    EXPECT_EQ(bid("1").json().at("applied"), true);
    sleep_until(1.0);
    EXPECT_EQ(ids_of(list().json()), (std::vector<Json>{2}));
    EXPECT_EQ(bid("1").json().value("error", ""), "Order is not available");

    m_sandbox.remove_order("2");  // the id's text names the numeric id too
    const auto reply = list().json();
    EXPECT_TRUE(reply.at("orders").empty());
    EXPECT_EQ(reply.at("all_orders_count"), 0);
}

TEST_F(SandboxTest, EachFaultModeHitsTheMarketplaceEndpointsForItsCount) {
    m_sandbox.add_order(entry(order(1)));
    // Checks Json::accept before parsing, so a broken body gives false and not an exception.
    const auto is_normal = [](const Response& r) {
        return r.code == CURLE_OK && r.status == 200 && Json::accept(r.body) && Json::parse(r.body).contains("orders");
    };
    // `check` gets the reply and the time it took, because a slow fault shows in the time alone.
    struct Case {
        const char* name;
        Fault fault;
        std::function<void(const Response&, Clock::duration)> check;
    };
    const std::vector<Case> cases = {
        {"status 500",
         {FaultMode::Status500, 1},
         [](const Response& r, auto) {
             EXPECT_EQ(r.status, 500);
             EXPECT_FALSE(Json::accept(r.body));
         }},
        {"not json",
         {FaultMode::NotJson, 1},
         [](const Response& r, auto) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body.rfind("<html>", 0), 0u) << r.body;
             EXPECT_FALSE(Json::accept(r.body));
         }},
        {"slow",
         {FaultMode::Slow, 1, 0.4},
         [&](const Response& r, Clock::duration took) {
             EXPECT_TRUE(is_normal(r));
             EXPECT_GE(took, 400ms);
         }},
        {"drop", {FaultMode::Drop, 1}, [](const Response& r, auto) { EXPECT_EQ(r.code, CURLE_GOT_NOTHING); }},
        {"oversized",
         {FaultMode::Oversized, 1, 0, 1024 * 1024},
         [](const Response& r, auto) {
             EXPECT_EQ(r.status, 200);
             // The fault's fourth value is the exact body size, 1 MiB here. The body opens like an
             // order list but is not valid JSON, so a client cannot detect it from its first
             // bytes.
             EXPECT_EQ(r.body.size(), 1024u * 1024);
             EXPECT_EQ(r.body.rfind(R"({"orders":[)", 0), 0u);
             EXPECT_FALSE(Json::accept(r.body));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_sandbox.set_fault(c.fault);
        const auto started = Clock::now();
        // A fresh connection: on a reused one curl resends a request that got
        // no reply at all, which would hide a single drop.
        const auto hit = Client(m_port).post_form("/available_orders?ajax=listOrders", list_form);
        c.check(hit, Clock::now() - started);
        // Sent through the fixture's client after each fault; it also shows that the count of 1
        // was used up before the next case sets its own.
        EXPECT_TRUE(is_normal(list())) << "a fault with count 1 hits once";
    }

    // Of the two hits the bid takes one and the list the other. The control request in between
    // takes none, so the list after them is normal again.
    m_sandbox.set_fault({FaultMode::Status500, 2});
    EXPECT_EQ(bid("1").status, 500) << "the bid endpoint suffers faults too";
    EXPECT_EQ(client().get("/_control/bids").status, 200) << "control endpoints never do";
    EXPECT_EQ(list().status, 500);
    EXPECT_TRUE(is_normal(list()));
    EXPECT_TRUE(m_sandbox.bids().empty()) << "a failed marketplace takes no bid";

    m_sandbox.set_fault({FaultMode::NotJson, -1});
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(is_normal(list())) << "a negative count lasts until cleared";
    }
    // A default Fault clears the one in force, which a negative count would otherwise keep going.
    m_sandbox.set_fault({});
    EXPECT_TRUE(is_normal(list()));
}

// Compares optionals, so a case without retry_after demands that the header be absent, not merely
// empty. The value is passed on as given, whether seconds or a date.
TEST_F(SandboxTest, RateLimitFaultsAnswerTheirStatusWithTheRetryAfterGiven) {
    m_sandbox.add_order(entry(order(1)));
    struct Case {
        FaultMode mode;
        std::optional<std::string> retry_after;
        long status;
    };
    const std::vector<Case> cases = {
        {FaultMode::Status429, std::nullopt, 429},
        {FaultMode::Status429, "120", 429},
        {FaultMode::Status429, "Wed, 21 Oct 2015 07:28:00 GMT", 429},
        {FaultMode::Status403, std::nullopt, 403},
        {FaultMode::Status503, "30", 503},
        {FaultMode::Status503, std::nullopt, 503},
        {FaultMode::Status500, "5", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after.value_or("(no Retry-After)"));
        Fault fault{c.mode, 1};
        fault.retry_after = c.retry_after;
        m_sandbox.set_fault(fault);
        const auto hit = list();
        EXPECT_EQ(hit.status, c.status);
        EXPECT_EQ(hit.header("Retry-After"), c.retry_after);
        EXPECT_FALSE(Json::accept(hit.body));
        // A refusal must not pass for the login page, which means a lost session.
        EXPECT_EQ(hit.body.find('<'), std::string::npos) << hit.body;
        EXPECT_EQ(hit.body.find("login"), std::string::npos) << hit.body;
        const auto after = list();
        EXPECT_EQ(after.status, 200) << "a fault with count 1 hits once";
        // The header must go away with the fault and not stick to later replies.
        EXPECT_EQ(after.header("Retry-After"), std::nullopt);
    }
    EXPECT_TRUE(m_sandbox.bids().empty());
}

TEST_F(SandboxTest, AFaultAimedAtOneEndpointLeavesTheOthersAndItsCountAlone) {
    m_sandbox.add_order(entry(order(1)));
    // Posts to the same path as the order list but without "ajax=listOrders", which is what makes
    // it a different endpoint for faults.
    const auto user_id = [&] { return client().post_form("/available_orders", {{"ajax_load_page", "true"}}); };

    // Only bids count against this fault: the lists and the user id request leave both hits in
    // place, so the first two bids get 429 and the third is applied.
    Fault bids_refused{FaultMode::Status429, 2};
    bids_refused.endpoint = FaultEndpoint::Bid;
    bids_refused.retry_after = "60";
    m_sandbox.set_fault(bids_refused);
    EXPECT_EQ(list().status, 200);
    EXPECT_EQ(user_id().status, 200);
    const auto first = bid("1");
    EXPECT_EQ(first.status, 429);
    EXPECT_EQ(first.header("Retry-After"), "60");
    EXPECT_EQ(list().status, 200) << "the order list does not use up the bid fault's count";
    EXPECT_EQ(bid("1").status, 429);
    EXPECT_EQ(bid("1").json().at("applied"), true) << "two hits, then the bid goes through";
    EXPECT_EQ(m_sandbox.bids().size(), 1u) << "a refused bid is not taken";

    Fault polls_refused{FaultMode::Status403, -1};
    polls_refused.endpoint = FaultEndpoint::OrderList;
    m_sandbox.set_fault(polls_refused);
    EXPECT_EQ(user_id().status, 200) << "the user id request is not the order list";
    EXPECT_EQ(bid("1").status, 200);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list().status, 403);
    }
    m_sandbox.set_fault({});
    EXPECT_EQ(list().status, 200);

    // A fault with no endpoint set hits them all and shares one count: the user id request and the
    // bid use up the two, and the list is answered.
    m_sandbox.set_fault({FaultMode::Status503, 2});
    EXPECT_EQ(user_id().status, 503) << "a fault aimed at every endpoint hits the user id too";
    EXPECT_EQ(bid("1").status, 503);
    EXPECT_EQ(list().status, 200);
}

TEST_F(SandboxTest, TheRequestRecordShowsTheGapAClientLeftAfterARetryAfter) {
    Fault fault{FaultMode::Status429, 1};
    fault.endpoint = FaultEndpoint::OrderList;
    fault.retry_after = "1";
    m_sandbox.set_fault(fault);
    const auto refused = list();
    ASSERT_EQ(refused.status, 429);
    // The client does as asked.
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(*refused.header("Retry-After"))));
    ASSERT_EQ(list().status, 200);

    // A reply's record is completed once its last byte is written, which
    // the client may see before the sandbox does.
    Json requests = m_sandbox.requests();
    // Polls for at most 200 x 10 ms, about 2 seconds, until the second record has its status. It
    // also stops if the number of records is not 2, which the assertion below then reports.
    for (int wait = 0; wait < 200 && requests.size() == 2u && requests[1].at("status").is_null(); ++wait) {
        std::this_thread::sleep_for(10ms);
        requests = m_sandbox.requests();
    }
    ASSERT_EQ(requests.size(), 2u) << requests.dump(1);
    EXPECT_EQ(requests[0].at("status"), 429);
    EXPECT_EQ(requests[1].at("status"), 200);
    // The refusal's time is taken once its last byte is out, which the
    // client may read, and start its wait on, a moment before.
    const double gap = requests[1].at("received_at").get<double>() - requests[0].at("replied_at").get<double>();
    // The client waited a full second; 0.95 allows 50 ms for the refusal's time being taken a
    // little late.
    EXPECT_GT(gap, 0.95);
}

TEST_F(SandboxTest, ControlEndpointsDriveTheMarketplaceOverHttp) {
    // Checks for 200 on every control call, so a rejected setup step is reported where it happens
    // and not as a puzzling failure further on.
    const auto post = [&](const std::string& path, const Json& body) {
        const auto reply = client().post(path, body.dump(), "application/json");
        EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
        return reply.json();
    };
    EXPECT_EQ(post("/_control/orders", Json::array({entry(order(1)), entry(order("2"))})), (Json{{"added", 2}}));
    EXPECT_EQ(post("/_control/orders", entry(order(3))), (Json{{"added", 1}}));
    EXPECT_EQ(ids_of(list().json()), (std::vector<Json>{1, "2", 3}));
    // The number 2 removes the order whose id is the text "2": ids are matched by their text,
    // whatever their type.
    EXPECT_EQ(post("/_control/orders/remove", {{"id", 2}}), (Json{{"removed", 1}}));
    EXPECT_EQ(ids_of(list().json()), (std::vector<Json>{1, 3}));

    post("/_control/fault", {{"mode", "slow"}, {"count", 1}, {"delay", 0.3}});
    const auto started = Clock::now();
    EXPECT_EQ(list().status, 200);
    EXPECT_GE(Clock::now() - started, 300ms);
    post("/_control/fault", {{"mode", "status_500"}, {"count", -1}});
    EXPECT_EQ(list().status, 500);
    // Setting a fault replaces the one before it, so the endless status_500 ends here and the list
    // works again while bids are refused.
    post("/_control/fault",
         {{"mode", "status_429"}, {"count", 1}, {"endpoint", "bid"}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
    EXPECT_EQ(list().status, 200);
    const auto refused = bid("3");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "Wed, 21 Oct 2015 07:28:00 GMT");
    post("/_control/fault", {{"mode", "status_403"}, {"count", 1}, {"endpoint", "order_list"}});
    EXPECT_EQ(list().status, 403);
    post("/_control/fault", {{"mode", "status_503"}, {"count", 1}, {"endpoint", "all"}, {"retry_after", "30"}});
    EXPECT_EQ(list().header("Retry-After"), "30");
    post("/_control/fault", {{"mode", "none"}});
    EXPECT_EQ(bid("3").json().at("applied"), true);

    const auto bids = client().get("/_control/bids").json();
    // Two bids were sent, but the one answered with 429 was not taken.
    ASSERT_EQ(bids.size(), 1u);
    EXPECT_EQ(bids[0].at("order"), "3");
    const auto requests = client().get("/_control/requests").json();
    // Seven lists and two bids, counting the refused ones. The control calls made in between are
    // not recorded.
    ASSERT_EQ(requests.size(), 9u) << "marketplace requests only:\n" << requests.dump(1);
    EXPECT_EQ(requests.back().at("target"), "/orders_available?ajax=apply");

    post("/_control/reset", Json::object());
    EXPECT_EQ(client().get("/_control/bids").json(), Json::array());
    EXPECT_EQ(client().get("/_control/requests").json(), Json::array());
    EXPECT_EQ(ids_of(list().json()), (std::vector<Json>{1, 3})) << "reset keeps the orders";
}

TEST_F(SandboxTest, AnOutageAnswersNothingUntilItEndsWhetherRefusedOrShut) {
    // A connection kept alive from before the outage goes with it.
    ASSERT_EQ(list().status, 200);

    // Refuse stops listening altogether, so curl cannot connect. Shut, further down, still lets it
    // connect but closes without a reply, and spares the control endpoints.
    m_sandbox.begin_outage(OutageMode::Refuse);
    EXPECT_EQ(list().code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(client().get("/_control/bids").code, CURLE_COULDNT_CONNECT) << "nothing listens, the control neither";
    m_sandbox.end_outage();
    EXPECT_EQ(list().status, 200);
    EXPECT_EQ(m_sandbox.port(), m_port) << "the same port, for the same host mapping";

    m_sandbox.begin_outage(OutageMode::Shut);
    EXPECT_EQ(list().code, CURLE_GOT_NOTHING);
    EXPECT_EQ(client().get("/available_orders").code, CURLE_GOT_NOTHING) << "the pages too, not only the JSON";
    EXPECT_EQ(client().get("/_control/bids").status, 200) << "the control still answers";
    m_sandbox.end_outage();
    EXPECT_EQ(list().status, 200);

    // An outage of its own length ends by itself.
    for (const auto mode : {OutageMode::Refuse, OutageMode::Shut}) {
        m_sandbox.begin_outage(mode, 0.3);
        // Taken after begin_outage has returned, when part of the 0.3 seconds is already gone;
        // hence the lower bound of 250 ms below.
        const auto began = Clock::now();
        EXPECT_NE(list().code, CURLE_OK);
        while (list().code != CURLE_OK) {
            // Bounds the wait, so an outage that does not end fails the test instead of looping
            // forever.
            ASSERT_LT(Clock::now() - began, 5s) << "the outage never ended";
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GE(Clock::now() - began, 250ms);
    }
}

TEST_F(SandboxTest, AnOutageIsDrivenOverHttpToo) {
    const auto post = [&](const Json& body) {
        return client().post("/_control/outage", body.dump(), "application/json");
    };
    EXPECT_EQ(post({{"mode", "shut"}}).status, 200);
    EXPECT_EQ(list().code, CURLE_GOT_NOTHING);
    EXPECT_EQ(post({{"mode", "none"}}).status, 200);
    EXPECT_EQ(list().status, 200);

    // A refusal cuts the control off as well, so it must say when it ends.
    EXPECT_EQ(post({{"mode", "refuse"}}).status, 400);
    EXPECT_EQ(post({{"mode", "sideways"}, {"seconds", 1}}).status, 400);
    EXPECT_EQ(post({{"mode", "shut"}, {"seconds", -1}}).status, 400);
    // Shows that none of the three rejected requests above started an outage.
    EXPECT_EQ(list().status, 200) << "a refused outage changes nothing";
    EXPECT_EQ(post({{"mode", "refuse"}, {"seconds", 0.3}}).status, 200);
    const auto began = Clock::now();
    // The 200 reply can arrive before the refusal takes hold, so the test first waits to see it
    // begin. Going straight to the second loop could end it at once without any outage seen.
    while (list().code == CURLE_OK) {
        ASSERT_LT(Clock::now() - began, 2s) << "the refusal never began";
    }
    while (list().code != CURLE_OK) {
        ASSERT_LT(Clock::now() - began, 5s) << "the refusal never ended";
        std::this_thread::sleep_for(20ms);
    }
}

// The faulty inputs run against one sandbox and the state is checked at the end, so a case that
// had added an order or set a fault would show there.
TEST_F(SandboxTest, BadInputGetsAnErrorReplyAndChangesNothing) {
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        long status;
    };
    // The third case is a batch with a valid order before a bad one: nothing may be added, not
    // even the valid one. In the retry_after case the raw string leaves "\r\n" to the JSON parser,
    // which turns it into a real line break, not allowed in a header value.
    const std::vector<Case> cases = {
        {"POST", "/_control/orders", "{not json", 400},
        {"POST", "/_control/orders", R"({"appear_at": 1})", 400},
        {"POST", "/_control/orders", R"([{"order": {"id": 1}}, {"order": 5}])", 400},
        {"POST", "/_control/orders", R"({"order": {"id": 1}, "appear_at": "soon"})", 400},
        {"POST", "/_control/orders/remove", "{}", 400},
        {"POST", "/_control/fault", R"({"mode": "sideways"})", 400},
        {"POST", "/_control/fault", R"({"mode": "slow", "delay": -1})", 400},
        {"POST", "/_control/fault", R"({"mode": "oversized", "size": "big"})", 400},
        {"POST", "/_control/fault", R"({"mode": "status_429", "endpoint": "sideways"})", 400},
        {"POST", "/_control/fault", R"({"mode": "status_429", "endpoint": 2})", 400},
        {"POST", "/_control/fault", R"({"mode": "status_429", "retry_after": 120})", 400},
        {"POST", "/_control/fault", R"({"mode": "status_429", "retry_after": "1\r\nX-Evil: 1"})", 400},
        {"GET", "/_control/nothing", "", 404},
        {"GET", "/nowhere", "", 404},
        {"GET", "/orders_available", "", 405},
        {"POST", "/available_orders?ajax=deleteEverything", "wind=1", 400},
        {"POST", "/orders_available", "order=1&has_resources_access=1&reason=r&bid=1", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const auto reply = std::string(c.method) == "GET" ? client().get(c.target)
                                                          : client().post(c.target, c.body, "application/json");
        EXPECT_EQ(reply.status, c.status);
        // Asserted, because json() on the next line would throw on a body that is not JSON.
        ASSERT_TRUE(Json::accept(reply.body)) << reply.body;
        EXPECT_TRUE(reply.json().contains("error"));
    }
    EXPECT_EQ(list().json().at("all_orders_count"), 0) << "a rejected batch adds nothing";
    EXPECT_TRUE(m_sandbox.bids().empty());
    EXPECT_EQ(list().status, 200) << "no fault was set";
}

// In turn: a broken request line, a header line without a colon, and a Content-Length that is not
// a number.
TEST_F(SandboxTest, MalformedHttpGetsA400WithAJsonError) {
    for (const std::string request : {
             "NOT A REQUEST\r\n\r\n",
             "GET / HTTP/1.1\r\nHost: x\r\nBroken header\r\n\r\n",
             "POST /available_orders HTTP/1.1\r\nHost: x\r\nContent-Length: many\r\n\r\n",
         }) {
        SCOPED_TRACE(request);
        const auto reply = exchange_raw(m_port, request);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
        // The min keeps substr from throwing when the reply is empty. Without a blank line, npos +
        // 4 wraps round to 3, and what is left is not JSON, so the assertion below fails with the
        // text.
        const auto body = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
        ASSERT_TRUE(Json::accept(body)) << body;
        EXPECT_TRUE(Json::parse(body).contains("error"));
    }
    EXPECT_EQ(list().status, 200) << "the server survives";
}

// "%5B%5D" is decoded to "[]" and "a+b%2Fc" to "a b/c". Both levels are kept as separate fields,
// and the control request that follows leaves no record.
TEST_F(SandboxTest, RecordsEachMarketplaceRequestWithHeadersFieldsAndTimes) {
    const double before = m_sandbox.now();
    client().post("/available_orders?ajax=listOrders",
                  "wind=7&academic_level%5B%5D=master&academic_level%5B%5D=phd&query_string=a+b%2Fc");
    client().get("/_control/bids");
    const auto requests = m_sandbox.requests();
    ASSERT_EQ(requests.size(), 1u) << requests.dump(1);
    const auto& record = requests[0];
    EXPECT_EQ(record.at("method"), "POST");
    EXPECT_EQ(record.at("target"), "/available_orders?ajax=listOrders");
    EXPECT_EQ(record.at("headers").at("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(
        record.at("fields"),
        field_list(
            {{"wind", "7"}, {"academic_level[]", "master"}, {"academic_level[]", "phd"}, {"query_string", "a b/c"}}));
    const double received = record.at("received_at").get<double>();
    const double replied = record.at("replied_at").get<double>();
    // The four times come from the same clock, so they must stand in this order.
    EXPECT_LE(before, received);
    EXPECT_LE(received, replied);
    EXPECT_LE(replied, m_sandbox.now());

    m_sandbox.set_fault({FaultMode::Drop, 1});
    // Uses a client of its own: on a reused connection curl would resend the dropped request, and
    // the last record would be that second try, which has a reply.
    Client(m_port).post_form("/available_orders?ajax=listOrders", list_form);
    EXPECT_TRUE(m_sandbox.requests().back().at("replied_at").is_null()) << "no reply was written";
    m_sandbox.clear_records();
    EXPECT_TRUE(m_sandbox.requests().empty());
}

// The first request opens the connection and the rest reuse it, across lists, bids and control
// calls, POST and GET alike.
TEST_F(SandboxTest, ConsecutiveRequestsOnOneHandleReuseItsConnection) {
    m_sandbox.add_order(entry(order(1)));
    EXPECT_EQ(list().new_connections, 1);
    EXPECT_EQ(list().new_connections, 0);
    EXPECT_EQ(bid("1").new_connections, 0);
    EXPECT_EQ(client().get("/_control/requests").new_connections, 0);
}

TEST_F(SandboxTest, ServesManyConnectionsWhileTheTestChangesOrders) {
    constexpr int clients = 8;
    constexpr int polls = 25;
    std::vector<std::future<int>> done;
    for (int i = 0; i < clients; ++i) {
        // Each thread needs its own client, since an easy handle must not be used by two threads
        // at once. The port is copied so that the thread does not touch the fixture.
        done.push_back(std::async(std::launch::async, [port = m_port] {
            Client own(port);
            int good = 0;
            for (int n = 0; n < polls; ++n) {
                const auto reply = own.post_form("/available_orders?ajax=listOrders", {{"wind", "1"}});
                // Adds 1 when both conditions hold. The body is parsed only after a 200, so an
                // error reply lowers the count instead of throwing.
                good += reply.status == 200 && reply.json().contains("orders");
            }
            return good;
        }));
    }
    for (int id = 1; id <= 50; ++id) {
        m_sandbox.add_order(entry(order(id)));
        // The result is dropped on purpose: the call is there to read the bids while the clients
        // are polling.
        m_sandbox.bids();
    }
    for (auto& f : done) {
        // get() waits for its thread, so by the time the requests are counted below all 8 x 25 =
        // 200 polls are over.
        EXPECT_EQ(f.get(), polls);
    }
    EXPECT_EQ(m_sandbox.requests().size(), static_cast<std::size_t>(clients * polls));
}

TEST(SandboxStopTest, StopReturnsPromptlyWithASlowReplyAndAnIdleConnectionPending) {
    Sandbox sandbox;
    const auto port = sandbox.start();
    Client idle(port);
    ASSERT_EQ(idle.get("/_control/bids").status, 200);  // now kept alive, idle

    // A 30 second delay is far beyond the limits below, so stop has to cut the reply short to
    // pass.
    sandbox.set_fault({FaultMode::Slow, -1, 30.0});
    auto pending = std::async(std::launch::async, [port] {
        Client slow(port);
        return slow.post_form("/available_orders?ajax=listOrders", {{"wind", "1"}});
    });
    const auto deadline = Clock::now() + 5s;
    // Waits until the request is on record, so that stop really meets a reply in progress and not
    // a client that has yet to connect.
    while (sandbox.requests().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(sandbox.requests().size(), 1u);

    const auto started = Clock::now();
    sandbox.stop();
    EXPECT_LT(Clock::now() - started, 1s);
    // Checked before get(), which would otherwise block for as long as the client's own timeout
    // allows.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pending.get().code, CURLE_GOT_NOTHING);
    EXPECT_NE(idle.get("/_control/bids").code, CURLE_OK) << "nothing listens any more";
}

}  // namespace
}  // namespace tolvane::sandbox
