#include "net/http_client.h"

#include <curl/curl.h>
#include <algorithm>

#include <optional>
#include <sstream>

#include "core/number_format.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/curl_handle.h"
#include "platform/connection_errors.h"

namespace tolvane::net {

namespace {

std::string scheme_of(const std::string& url) {
    auto colon = url.find("://");
    return colon == std::string::npos ? "" : core::ascii_lower(std::string_view(url).substr(0, colon));
}

// One line of the Netscape cookie file format, which libcurl's jar reads.
std::string netscape_line(const Cookie& c) {
    std::string domain = c.domain;
    bool subdomains = !domain.empty() && domain.front() == '.';
    std::ostringstream line;
    line << (c.http_only ? "#HttpOnly_" : "") << domain << '\t' << (subdomains ? "TRUE" : "FALSE") << '\t'
         << (c.path.empty() ? "/" : c.path) << '\t' << (c.secure ? "TRUE" : "FALSE") << '\t' << c.expiry << '\t'
         << c.name << '\t' << c.value;
    return line.str();
}

Cookie parse_netscape_line(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '\t')) {
        parts.push_back(part);
    }
    Cookie c;
    if (parts.size() < 7) {
        return c;
    }
    std::string domain = parts[0];
    const std::string http_only_prefix = "#HttpOnly_";
    if (domain.rfind(http_only_prefix, 0) == 0) {
        c.http_only = true;
        domain.erase(0, http_only_prefix.size());
    }
    c.domain = domain;
    c.path = parts[2];
    c.secure = parts[3] == "TRUE";
    c.expiry = std::stoll(parts[4]);
    c.name = parts[5];
    c.value = parts[6];
    return c;
}

struct Transfer {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->limit) {
        transfer->too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// One header line of the reply. A status line begins a new reply (a proxy's
// answer to CONNECT, or an interim 1xx comes first), so it forgets the headers
// gathered so far; the line ending and blank lines are dropped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(core::trimmed(line.substr(colon + 1))));
    }
    return bytes;
}

// Headers that libcurl adds by itself when the request names none of them.
constexpr std::string_view k_curl_own_headers[] = {"Accept", "Expect"};

// The value of the header `name` in `headers`, by case-blind name; nullptr when absent.
const std::string* header_value(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (core::ascii_iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

// A transfer that libcurl gave up, as this layer's error. The ways of getting
// no reply at all become NoReply with their cause in words, taken from the
// system's own error number where it gave one; `details` is libcurl's error
// buffer.
[[noreturn]] void throw_transfer_failure(CURL* curl, CURLcode code, const std::string& url, std::string_view details,
                                         double timeout_seconds) {
    const std::string message = "request to " + url + " failed: " + curl_easy_strerror(code) +
                                (details.empty() ? "" : " (" + std::string(details) + ")");
    long system_error = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &system_error);
    const std::string system_words = platform::connection_error_words(system_error);
    const auto words = [&](const char* otherwise) { return system_words.empty() ? otherwise : system_words; };
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            throw NoReply(message, "the host name does not resolve", false, false);
        case CURLE_COULDNT_CONNECT:
            throw NoReply(message, words("no connection could be made"), false, false);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            throw NoReply(message, "connection closed without a reply", true, false);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            throw NoReply(message, words("connection broken"), true, false);
        case CURLE_OPERATION_TIMEDOUT: {
            // Given up before the connection was made, the request never left.
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            throw NoReply(message, "no reply within " + core::format_seconds(timeout_seconds) + " s", pretransfer > 0,
                          true);
        }
        default:
            throw Error(message);
    }
}

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK) {
        throw Error(std::string(what) + ": " + curl_easy_strerror(code));
    }
}

}  // namespace

// The kept-alive connection lives as long as the session; CurlHandle makes
// sure no child started meanwhile holds it.
struct HttpClient::Handle {
    CurlHandle easy;
    CURL* curl = easy.get();
    Handle() {
        // An empty file name switches the cookie engine on without reading a file.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    }
};

std::string percent_encode(std::string_view text, std::string_view kept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char character : text) {
        const auto c = static_cast<unsigned char>(character);
        // ASCII letters and digits by their codes: std::isalnum follows the
        // locale and could keep a byte above 0x7F unescaped.
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || kept.find(character) != kept.npos) {
            out += character;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string url_encode(const std::string& text) {
    // A form writes its spaces as "+".
    std::string out = percent_encode(text, " ");
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
}

std::string encode_form(const Form& form) {
    std::string out;
    auto add = [&](const std::string& name, const std::string& value) {
        if (!out.empty()) {
            out += '&';
        }
        out += url_encode(name);
        out += '=';
        out += url_encode(value);
    };
    for (const auto& [name, value] : form) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            add(name, *text);
        } else {
            for (const auto& entry : std::get<std::vector<std::string>>(value)) {
                add(name, entry);
            }
        }
    }
    return out;
}

core::Json Response::json() const {
    try {
        return core::Json::parse(body);
    } catch (const core::Json::exception&) {
        throw Error("reply is not JSON (status " + std::to_string(status) + ")");
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    if (const auto* value = header_value(headers, name)) {
        return *value;
    }
    return std::nullopt;
}

ClientOptions ClientOptions::from(const core::Settings& settings) {
    ClientOptions options;
    options.host_map = settings.host_map;
    options.connect_timeout_seconds = settings.http_connect_timeout_seconds;
    options.total_timeout_seconds = settings.http_total_timeout_seconds;
    return options;
}

HttpClient::HttpClient(ClientOptions options)
    : m_options(std::move(options)), m_headers(default_headers()), m_handle(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

Headers HttpClient::default_headers() {
    return {{"User-Agent", "Tolvane/2"}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
}

void HttpClient::set_headers(Headers headers) {
    std::lock_guard lock(m_mutex);
    m_headers = std::move(headers);
}

void HttpClient::set_proxies(ProxyMap proxies) {
    std::lock_guard lock(m_mutex);
    m_proxies = std::move(proxies);
}

void HttpClient::add_cookie(const Cookie& cookie) {
    std::lock_guard lock(m_mutex);
    m_pending_cookies.push_back(netscape_line(cookie));
}

std::vector<Cookie> HttpClient::cookies() {
    std::lock_guard transfer_lock(m_transfer_mutex);
    {
        std::lock_guard lock(m_mutex);
        for (const auto& line : m_pending_cookies) {
            curl_easy_setopt(m_handle->curl, CURLOPT_COOKIELIST, line.c_str());
        }
        m_pending_cookies.clear();
    }
    curl_slist* list = nullptr;
    check(curl_easy_getinfo(m_handle->curl, CURLINFO_COOKIELIST, &list), "reading the cookie jar");
    std::vector<Cookie> result;
    for (auto* item = list; item != nullptr; item = item->next) {
        result.push_back(parse_netscape_line(item->data));
    }
    curl_slist_free_all(list);
    return result;
}

long HttpClient::connections_opened() const {
    return m_connections_opened;
}

Response HttpClient::get(const std::string& url) {
    return perform(url, nullptr);
}

Response HttpClient::post_form(const std::string& url, const Form& form) {
    std::string body = encode_form(form);
    return perform(url, &body);
}

Response HttpClient::perform(const std::string& url, const std::string* body) {
    std::lock_guard transfer_lock(m_transfer_mutex);
    CURL* curl = m_handle->curl;

    CurlList header_list;
    CurlList connect_to;
    std::optional<std::string> accept_encoding;
    std::string proxy_url;
    std::string proxy_user;
    std::string proxy_password;
    {
        // Build the request from one consistent view of headers, proxy and jar.
        std::lock_guard lock(m_mutex);
        for (const auto& [name, value] : m_headers) {
            // libcurl drops a header written with nothing after its colon; one
            // written with a semicolon instead goes out with an empty value.
            header_list.append(value.empty() ? name + ";" : name + ": " + value);
        }
        // The set replaces libcurl's own headers too: one that it would add and
        // the set lacks is named without a value, which keeps it out.
        for (const auto name : k_curl_own_headers) {
            if (header_value(m_headers, name) == nullptr) {
                header_list.append(std::string(name) + ":");
            }
        }
        if (const auto* value = header_value(m_headers, "Accept-Encoding")) {
            accept_encoding = *value;
        }
        auto proxy = m_proxies.find(scheme_of(url));
        if (proxy != m_proxies.end()) {
            proxy_url = proxy->second.url;
            proxy_user = proxy->second.username;
            proxy_password = proxy->second.password;
        }
        for (const auto& line : m_pending_cookies) {
            curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
        }
        m_pending_cookies.clear();
    }
    // The host map stands in for name resolution on direct connections. Through
    // a proxy the proxy resolves names, and libcurl would tunnel instead.
    if (proxy_url.empty()) {
        for (const auto& entry : m_options.host_map) {
            connect_to.append(entry);
        }
    }

    Transfer transfer;
    transfer.limit = m_options.max_body_bytes;
    char details[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout_seconds * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.total_timeout_seconds * 1000));
    // With the set's own Accept-Encoding named here, libcurl sends that header
    // once, as the set has it, and decodes a reply in the encodings it asked
    // for. Without one nothing is asked and nothing is decoded.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, accept_encoding ? accept_encoding->c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, details);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    Headers reply_headers;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply_headers);
    // An empty proxy text also stops libcurl from reading proxies from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_user.empty() ? nullptr : proxy_user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy_password.empty() ? nullptr : proxy_password.c_str());
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code = curl_easy_perform(curl);
    // The lists die with this call; the handle must not keep pointers to them.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (transfer.too_large) {
        throw Error("reply from " + url + " is larger than " + std::to_string(m_options.max_body_bytes) + " bytes");
    }
    if (code != CURLE_OK) {
        throw_transfer_failure(curl, code, url, details, m_options.total_timeout_seconds);
    }
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    m_connections_opened += connects;
    Response response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    const char* redirect = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
        response.redirect_url = redirect;
    }
    response.body = std::move(transfer.body);
    response.headers = std::move(reply_headers);
    return response;
}

}  // namespace tolvane::net
