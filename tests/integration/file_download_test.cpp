// The file downloader against real servers on 127.0.0.1: the sandbox's HTTP
// server for well-formed replies, and a raw socket peer of this file for the
// replies that server never sends (no Content-Length, a body cut off midway,
// a redirect, a stall).

#include "net/file_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sandbox/http_server.h"
#include "sandbox/router.h"
#include "support/open_sockets.h"
#include "support/temporary_folder.h"

namespace tolvane::net {
namespace {

// Answers each connection with fixed bytes chosen by the request's path, then
// closes it, or keeps it open without a word until the peer stops.
class RawPeer {
public:
    // The bytes go out exactly as written, status line and headers included, so a test can send
    // replies that break off or lack a length. Nothing is added or checked here.
    struct Answer {
        std::string bytes;
        bool hold_open = false;
    };

    // The port in the address stays zero, so the kernel picks a free one and getsockname reads it
    // back for url(). The socket already listens when the constructor returns, so a client may
    // connect before the thread first polls; its connection waits in the backlog.
    explicit RawPeer(std::map<std::string, Answer> answers) : m_answers(std::move(answers)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(m_wake, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "raw peer");
        }
        m_port = ntohs(address.sin_port);
        // Started last, because run() uses the listener, the wake pipe and the answers from its
        // first step.
        m_thread = std::thread([this] { run(); });
    }

    // The byte written to the pipe is never read, so the pipe stays readable and every wait from
    // then on reports a stop, whichever wait the thread is in. The join comes before the closes:
    // until then the thread may still poll these descriptors or add to m_held.
    ~RawPeer() {
        [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1);
        m_thread.join();
        for (int fd : m_held) {
            ::close(fd);
        }
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    // Waits for `fd` to be readable; false when the peer is stopping.
    bool wait_readable(int fd) {
        // Polling the pipe along with the socket lets a wait without a timeout still end when the
        // destructor runs.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        // A stop wins even when `fd` has data too. A hang-up or error on `fd` also returns true,
        // and the read that follows then reports it.
        return (fds[1].revents & POLLIN) == 0;
    }

    // Serves one connection at a time on the single thread. A held connection is only stored, so
    // it does not keep later ones from being answered.
    void run() {
        while (wait_readable(m_listener)) {
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            // The request may arrive in several pieces, so reading goes on until the blank line
            // that ends the headers. A request body is not waited for, which is enough for the GET
            // requests answered here.
            while (request.find("\r\n\r\n") == std::string::npos && wait_readable(connection)) {
                ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // "GET /path HTTP/1.1"
            auto start = request.find(' ');
            // For "GET /cut HTTP/1.1" start is 3 and end is 8, so the path is the 4 characters
            // from position 4: "/cut". With no space at all, as when the client closed at once,
            // start is npos and the lookup is skipped.
            auto end = request.find(' ', start + 1);
            auto found = start == std::string::npos ? m_answers.end()
                                                    : m_answers.find(request.substr(start + 1, end - start - 1));
            // A path without an answer gets its connection closed with no reply at all, not a 404.
            if (found == m_answers.end()) {
                ::close(connection);
                continue;
            }
            const std::string& bytes = found->second.bytes;
            std::size_t written = 0;
            while (written < bytes.size()) {
                // A client may hang up before it has taken everything, as a download over its size
                // limit can. MSG_NOSIGNAL turns that into a failed send; without it SIGPIPE would
                // end the whole test process.
                ssize_t n = ::send(connection, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                written += static_cast<std::size_t>(n);
            }
            if (found->second.hold_open) {
                // Closing here would look like a cut-off body. Left open until the destructor, the
                // connection shows the client silence instead.
                m_held.push_back(connection);
            } else {
                ::close(connection);
            }
        }
    }

    std::map<std::string, Answer> m_answers;
    int m_listener = -1;
    // The thread polls the read end, [0]; the destructor writes to the write end, [1].
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::vector<int> m_held;
    std::thread m_thread;
};

// Gives the same bytes for the same size and seed. With seed 1 the first three are 1, 132 and 7
// (263 & 0xFF). The i / 977 term shifts the 256-byte cycle by one every 977 bytes, so lost or
// misplaced blocks are likelier to show in a comparison.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xFF);
    }
    return bytes;
}

// Encodes a body as HTTP chunks: size in hex, data, and a chunk of size zero as the end mark.
// 409603 bytes in pieces of 50000 give eight chunks headed c350 and one headed 2583. `piece` must
// be above zero, or the loop would not advance.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A file that cannot be opened reads as an empty string, not as an error, so comparing with ""
// does not prove that the file exists.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The arguments of one progress call; total is zero when the server announced no size.
struct Report {
    std::uint64_t received;
    std::uint64_t total;
};

// Member order matters here: m_target is built from m_folder, and m_server is declared after
// m_router, so the server is destroyed before the routes its handler uses.
class FileDownloadTest : public testing::Test {
protected:
    void SetUp() override {
        m_router.add("", "GET", "/files/runtime.7z", [this](const sandbox::Request&) {
            sandbox::Reply reply;
            reply.content_type = "application/octet-stream";
            reply.body = m_runtime;
            return reply;
        });
        m_router.add("", "GET", "/files/empty", [](const sandbox::Request&) {
            sandbox::Reply reply;
            reply.body.clear();
            return reply;
        });
        // With no body to look at, the status is all that tells this reply from an empty file.
        m_router.add("", "GET", "/files/unavailable", [](const sandbox::Request&) {
            sandbox::Reply reply;
            reply.status = 503;
            reply.body.clear();
            return reply;
        });
        m_router.add("", "GET", "/files/dropped", [](const sandbox::Request&) {
            sandbox::Reply reply;
            reply.delivery = sandbox::Reply::Delivery::Drop;
            return reply;
        });
        m_server = std::make_unique<sandbox::HttpServer>(
            [this](const sandbox::Request& request) { return m_router.dispatch(request); }, [] { return 0.0; });
        // The server starts before the host map is filled in, since the map needs the port that
        // this call returns.
        m_port = m_server->start("127.0.0.1", 0);
        // The update service is reached under its own name, as in the program.
        m_options.client.host_map = {"updates.sandbox-market.com:80:127.0.0.1:" + std::to_string(m_port)};
        m_options.client.connect_timeout_seconds = 5;
        // Long enough for the ordinary cases; the stall case lowers it to one second in its own
        // copy of the options.
        m_options.stall_seconds = 10;
    }

    // These URLs name no port and so mean port 80, which is what the host map entry redirects to
    // the sandbox server.
    static std::string service(const std::string& path) { return "http://updates.sandbox-market.com" + path; }

    std::vector<std::string> folder_entries() const { return test::names_in(m_folder.path()); }

    // Reports are appended, so a test that downloads more than once must clear m_reports to judge
    // each download alone.
    DownloadProgress recorder() {
        return [this](std::uint64_t received, std::uint64_t total) { m_reports.push_back({received, total}); };
    }

    // 3145745 bytes, enough for the data to arrive in several pieces and give more than one
    // progress report.
    const std::string m_runtime = pattern_bytes(3 * 1024 * 1024 + 17, 1);
    sandbox::Router m_router;
    std::unique_ptr<sandbox::HttpServer> m_server;
    std::uint16_t m_port = 0;
    test::TemporaryFolder m_folder;
    std::filesystem::path m_target = m_folder / "runtime.7z";
    DownloadOptions m_options;
    std::vector<Report> m_reports;
};

TEST_F(FileDownloadTest, ACompleteDownloadAppearsUnderTheTargetNameOnlyAtTheEnd) {
    // The folder is listed inside the progress callback, the one moment when the test can see it
    // while the download is still under way.
    std::vector<std::vector<std::string>> entries_during;
    download_file(
        service("/files/runtime.7z"), m_target,
        [&](std::uint64_t received, std::uint64_t total) {
            m_reports.push_back({received, total});
            entries_during.push_back(folder_entries());
        },
        m_options);

    EXPECT_EQ(read_file(m_target), m_runtime);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime.7z"});
    // Two reports at least, or the check for growth below would compare nothing. The growth is
    // strict: a report that repeats the previous count fails the test.
    ASSERT_GE(m_reports.size(), 2u);
    for (std::size_t i = 0; i < m_reports.size(); ++i) {
        EXPECT_EQ(m_reports[i].total, m_runtime.size());
        if (i > 0) {
            EXPECT_GT(m_reports[i].received, m_reports[i - 1].received);
        }
    }
    EXPECT_EQ(m_reports.back().received, m_runtime.size());
    for (const auto& entries : entries_during) {
        ASSERT_EQ(entries.size(), 1u) << "only the partial file while the data arrives";
        EXPECT_TRUE(entries[0].starts_with("runtime.7z.") && entries[0].ends_with(".tmp")) << entries[0];
    }
}

TEST_F(FileDownloadTest, TheConnectionIsClosedOnExecWhileTheDataArrives) {
    // A child started during a download must not inherit its connection.
    std::vector<std::vector<bool>> seen;
    download_file(
        service("/files/runtime.7z"), m_target,
        [&](std::uint64_t, std::uint64_t) {
            std::vector<bool> close_on_exec;
            for (int fd : test::sockets_connected_to(m_port)) {
                close_on_exec.push_back(test::is_close_on_exec(fd));
            }
            seen.push_back(close_on_exec);
        },
        m_options);
    // Without a single callback the loop below would pass having checked nothing.
    ASSERT_FALSE(seen.empty());
    for (const auto& connections : seen) {
        // Comparing the whole list checks the number of connections as well as the flag: none, or
        // a second one, fails too.
        EXPECT_EQ(connections, std::vector<bool>{true}) << "one connection, closed on exec";
    }
}

// Neither reply has a Content-Length. The first body ends when the peer closes the connection, the
// second at its zero-size chunk. The second download also writes over the first one's file.
TEST_F(FileDownloadTest, WithoutAnAnnouncedSizeTheTotalIsZero) {
    const std::string body = pattern_bytes(400 * 1024 + 3, 2);
    RawPeer peer({
        {"/until-close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}},
        {"/chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 50000)}},
    });
    for (const std::string path : {"/until-close", "/chunked"}) {
        m_reports.clear();
        download_file(peer.url(path), m_target, recorder(), m_options);
        EXPECT_EQ(read_file(m_target), body) << path;
        // all_of is true for an empty list, so the check on the totals means something only once a
        // report is known to exist.
        ASSERT_FALSE(m_reports.empty()) << path;
        EXPECT_EQ(m_reports.back().received, body.size()) << path;
        EXPECT_TRUE(std::all_of(m_reports.begin(), m_reports.end(), [](const Report& r) { return r.total == 0; }))
            << path;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime.7z"}) << path;
    }
}

TEST_F(FileDownloadTest, AFailedDownloadLeavesNoFileAndKeepsAnOldTarget) {
    // The size must agree with the Content-Length in `head`: /cut and /stall fail because they
    // send fewer bytes than it promises.
    const std::string body = pattern_bytes(300000, 3);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
    // Each full chunk takes 6 + 50000 + 2 = 50008 bytes, so the cut at 120000 falls inside the
    // third chunk, after two complete ones.
    RawPeer peer({
        {"/cut", {head + body.substr(0, 100000)}},
        {"/chunked-cut",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 50000).substr(0, 120000)}},
        {"/stall", {head + body.substr(0, 1000), true}},
        {"/loop", {"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"}},
        {"/to-local-file", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n"}},
        {"/big", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}},
    });
    // libcurl measures the speed over the last few seconds, so the limit is
    // set far above the thousand bytes sent for the stall to show after one second.
    auto stall_after_a_second = m_options;
    stall_after_a_second.stall_seconds = 1;
    stall_after_a_second.stall_bytes_per_second = 1000000;
    auto small_limit = m_options;
    // Below both bodies it is used with. The runtime's size is announced in advance, while /big
    // gives no length, so there the limit can only be noticed as the data arrives.
    small_limit.max_bytes = 100000;

    struct Case {
        std::string what;
        std::string url;
        DownloadOptions options;
    };
    // Where /etc/hostname exists, the two cases that name it would succeed if the downloader
    // accepted file URLs, so they test the refusal of the scheme and not a missing file.
    const std::vector<Case> cases = {
        {"not found", service("/files/missing.7z"), m_options},
        {"503 without a body", service("/files/unavailable"), m_options},
        {"connection closed before a reply", service("/files/dropped"), m_options},
        {"body cut short of its length", peer.url("/cut"), m_options},
        {"chunked body cut off", peer.url("/chunked-cut"), m_options},
        {"server stalls", peer.url("/stall"), stall_after_a_second},
        {"endless redirects", peer.url("/loop"), m_options},
        {"redirect to a local file", peer.url("/to-local-file"), m_options},
        {"announced size past the limit", service("/files/runtime.7z"), small_limit},
        {"unannounced size past the limit", peer.url("/big"), small_limit},
        {"not http", "file:///etc/hostname", m_options},
        {"no host", "http://", m_options},
        {"empty URL", "", m_options},
    };
    for (const auto& c : cases) {
        // Clears the old target left by the previous case. On the first round there is nothing to
        // remove, which is not an error.
        std::filesystem::remove(m_target);
        EXPECT_THROW(download_file(c.url, m_target, recorder(), c.options), Error) << c.what;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{}) << c.what;

        // The temporary stream closes at the end of the statement, so the old content is on disk
        // before the download starts.
        std::ofstream(m_target) << "old runtime";
        EXPECT_THROW(download_file(c.url, m_target, recorder(), c.options), Error) << c.what;
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime.7z"}) << c.what;
        EXPECT_EQ(read_file(m_target), "old runtime") << c.what;
    }
}

TEST_F(FileDownloadTest, ASuccessfulDownloadReplacesAnOldTarget) {
    std::ofstream(m_target) << "old runtime";
    // A null callback is allowed: the download runs without reporting progress.
    download_file(service("/files/runtime.7z"), m_target, nullptr, m_options);
    EXPECT_EQ(read_file(m_target), m_runtime);

    download_file(service("/files/empty"), m_target, recorder(), m_options);
    // file_size throws for a missing file, whereas read_file would return the same empty string
    // for a missing file and an empty one.
    EXPECT_EQ(std::filesystem::file_size(m_target), 0u) << "an empty body is a complete download too";
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime.7z"});
}

// The redirect carries 11 bytes of its own. Were they counted or written, the last report would
// say 5011 and the file would begin with "moved here".
TEST_F(FileDownloadTest, ARedirectIsFollowedAndItsOwnBodyIsNotPartOfTheFile) {
    const std::string body = pattern_bytes(5000, 4);
    RawPeer peer({
        {"/moved", {"HTTP/1.1 302 Found\r\nLocation: /here\r\nContent-Length: 11\r\n\r\nmoved here\n"}},
        {"/here", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body}},
    });
    download_file(peer.url("/moved"), m_target, recorder(), m_options);
    EXPECT_EQ(read_file(m_target), body);
    ASSERT_FALSE(m_reports.empty());
    EXPECT_EQ(m_reports.back().received, 5000u);
    EXPECT_EQ(m_reports.back().total, 5000u);
}

TEST_F(FileDownloadTest, AProgressCallbackThatThrowsCancelsTheDownload) {
    // A type of this test's own, unrelated to what the downloader throws, so the check shows that
    // the callback's exception comes out unchanged and not wrapped in an Error.
    struct Cancelled : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    auto cancel = [](std::uint64_t received, std::uint64_t) {
        // Lets reports of zero bytes pass, so the cancellation comes only after data has arrived.
        if (received > 0) {
            throw Cancelled("user cancelled");
        }
    };
    EXPECT_THROW(download_file(service("/files/runtime.7z"), m_target, cancel, m_options), Cancelled);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{});
}

TEST_F(FileDownloadTest, ATargetThatCannotBeWrittenIsAnError) {
    EXPECT_THROW(download_file(service("/files/runtime.7z"), m_folder / "absent" / "runtime.7z", nullptr, m_options),
                 Error);
    // Appending "" leaves a path that ends in a separator and so has no file name.
    EXPECT_THROW(download_file(service("/files/runtime.7z"), m_folder.path() / "", nullptr, m_options), Error);

    // A folder in the target's place stays, and no partial file is left beside it.
    std::filesystem::create_directory(m_target);
    // The file inside makes the folder non-empty, so it also reveals a download that clears the
    // folder away to make room for its own file.
    std::ofstream(m_target / "inside") << "kept";
    EXPECT_THROW(download_file(service("/files/runtime.7z"), m_target, nullptr, m_options), Error);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime.7z"});
    EXPECT_EQ(read_file(m_target / "inside"), "kept");
}

}  // namespace
}  // namespace tolvane::net
