/*
 * Reads the port and token files, posts once to the bridge on the loopback address and turns the
 * exact reply into the result. Any doubt on the way, from a missing file to a network error, ends
 * as None, on which run_program goes on with its own start.
 */
#include "host/running_copy.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "bridge/ui_bridge.h"
#include "host/startup.h"
#include "net/error.h"
#include "net/http_client.h"

namespace tolvane::host {

namespace {

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string, so
// callers check for that themselves.
std::optional<std::string> file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

RunningCopy show_running_copy(const std::filesystem::path& vendor_folder) {
    const auto port_text = file_text(vendor_folder / port_file_name);
    const auto token = file_text(vendor_folder / token_file_name);
    if (!port_text || !token || token->empty()) {
        return RunningCopy::None;
    }
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    // The whole text must be the number: "8123" passes, while "8123\n" leaves `end` short of the
    // end, "70000" is out of range and an empty file sets `error`.
    if (error != std::errc() || end != port_text->data() + port_text->size() || port == 0 || port > 65535) {
        return RunningCopy::None;
    }
    // A copy that runs answers at once; a port file that a killed copy left
    // finds nothing listening, or something else that does not answer so.
    net::ClientOptions options;
    options.connect_timeout_seconds = 1.0;
    options.total_timeout_seconds = 5.0;
    net::HttpClient client(options);
    client.set_headers({{"Authorization", "Bearer " + *token}});
    try {
        const auto reply =
            client.post_form("http://127.0.0.1:" + std::to_string(port) + std::string(bridge::kShowPath), {});
        // Status and body must both match, newline included, so an unrelated server on a reused
        // port counts as None.
        if (reply.status == 200 && reply.body == "shown\n") {
            return RunningCopy::Shown;
        }
        if (reply.status == 200 && reply.body == "not shown\n") {
            return RunningCopy::NotShown;
        }
    } catch (const net::Error&) {
        // Nothing listens there any more.
    }
    return RunningCopy::None;
}

}  // namespace tolvane::host
