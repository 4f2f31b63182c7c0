/*
 * Sends one HTTP request through a fresh connection to the proxy and turns the outcome into a
 * verdict, then a verdict into a line for the user. A single deadline fixed at the start is handed
 * to connecting, sending and receiving, so the stages share the time instead of getting it anew.
 * Failing to connect or to send in time counts against the proxy. Once the request is sent, just a
 * 401 or 407 does, and silence or a hang-up reads as usable.
 */
#include "toolkit/proxy_probe.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <variant>

#include "platform/sockets.h"

namespace tolvane::toolkit {

namespace {

constexpr const char* kProbeHost = "proxy-check.invalid";

// https://www.rfc-editor.org/rfc/rfc4648#section-4
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // The cast keeps a byte above 0x7f from being sign-extended, which would set the high
            // bits and overwrite the bytes already shifted in.
            value = value << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // A group of n bytes fills n + 1 digits, and the rest is padding. For "a:" n is 2 and
            // the value 0x613a00, whose digits 24, 19 and 40 give "YTo", then "=".
            out += k <= n ? alphabet[(value >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return out;
}

}  // namespace

ProxyAnswer probe_proxy(const ProxyRecord& proxy, double timeout_seconds) {
    const platform::Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_seconds));
    auto connected = platform::TcpConnection::connect(proxy.proxy, proxy.http_port, deadline);
    if (const auto* failure = std::get_if<platform::ConnectFailure>(&connected)) {
        switch (*failure) {
            case platform::ConnectFailure::UnknownHost:
                return {ProxyVerdict::UnknownHost};
            case platform::ConnectFailure::Refused:
                return {ProxyVerdict::Refused};
            case platform::ConnectFailure::NoAnswer:
                return {ProxyVerdict::NoAnswer};
        }
    }
    // The listed failures have all returned above; were the variant still to hold a failure here,
    // std::get would throw.
    auto& connection = std::get<platform::TcpConnection>(connected);

    // https://www.rfc-editor.org/rfc/rfc9110#section-11.7.2
    // A record without credentials sends none, as the browser then does.
    const bool credentials = !proxy.usename.empty() || !proxy.password.empty();
    const std::string request =
        std::string("GET http://") + kProbeHost + "/ HTTP/1.1\r\nHost: " + kProbeHost + "\r\n" +
        (credentials ? "Proxy-Authorization: Basic " + base64(proxy.usename + ":" + proxy.password) + "\r\n" : "") +
        "Connection: close\r\n\r\n";
    switch (connection.send_all(request, deadline)) {
        case platform::Transfer::Done:
            break;
        case platform::Transfer::Closed:
            return {ProxyVerdict::Usable};  // it hung up: nothing said against the credentials
        case platform::Transfer::TimedOut:
            return {ProxyVerdict::NoAnswer};
    }

    // The status line is all that counts: "HTTP/1.1 407 ...".
    std::string reply;
    // Reading stops at the first line end, or once 256 bytes are held, so a peer that never ends
    // its line cannot make the reply grow without limit.
    while (reply.find("\r\n") == std::string::npos && reply.size() < 256) {
        const auto received = connection.receive_some(reply, 256, deadline);
        if (received == platform::Transfer::TimedOut) {
            // A refusal comes at once; a proxy still busy with the request
            // has taken the credentials (its name service may be slow).
            return {ProxyVerdict::Usable};
        }
        // What came before the close is still parsed below; an empty reply leaves the status 0 and
        // so the verdict Usable.
        if (received == platform::Transfer::Closed) {
            break;
        }
    }
    int status = 0;
    const auto space = reply.find(' ');
    if (reply.starts_with("HTTP/") && space != std::string::npos) {
        // For "HTTP/1.1 407 Denied" the space is at index 8, so parsing starts at 9 and stops
        // after 407. Without digits there, from_chars leaves the status at 0.
        std::from_chars(reply.data() + space + 1, reply.data() + reply.size(), status);
    }
    const bool refused_credentials = status == 407 || status == 401;
    return {refused_credentials ? ProxyVerdict::CredentialsRefused : ProxyVerdict::Usable, status};
}

std::optional<std::string> proxy_fault_line(const ProxyRecord& proxy, const ProxyAnswer& answer) {
    const std::string address = proxy.proxy + ":" + proxy.http_port;
    switch (answer.verdict) {
        case ProxyVerdict::Usable:
            return std::nullopt;
        case ProxyVerdict::UnknownHost:
            return "The proxy host " + proxy.proxy + " was not found; check the proxy's address on the Proxies tab";
        case ProxyVerdict::Refused:
            return "The proxy " + address +
                   " refused the connection; check the proxy's address and port on the Proxies tab";
        case ProxyVerdict::NoAnswer:
            return "The proxy " + address + " did not answer; check the proxy's address and port on the Proxies tab";
        case ProxyVerdict::CredentialsRefused:
            return "The proxy " + address + " refused the user name or password (" + std::to_string(answer.status) +
                   "); correct them on the Proxies tab";
    }
    return std::nullopt;
}

}  // namespace tolvane::toolkit
