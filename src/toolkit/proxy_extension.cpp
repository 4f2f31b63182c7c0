#include "toolkit/proxy_extension.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "toolkit/error.h"

namespace tolvane::toolkit {

const std::string_view ProxyExtension::manifest_json = R"({
    "version": "1.0.0",
    "manifest_version": 3,
    "name": "Chrome Proxy",
    "permissions": [
        "proxy",
        "webRequest",
        "webRequestAuthProvider"
    ],
    "host_permissions": [
        "<all_urls>"
    ],
    "background": {
        "service_worker": "background.js"
    },
    "minimum_chrome_version": "108.0.0"
}
)";

const std::string_view ProxyExtension::background_js = R"(var config = {
    mode: "fixed_servers",
    rules: {
        singleProxy: {
            scheme: "http",
            host: {host},
            port: {port}
        },
        bypassList: ["localhost"]
    }
};

chrome.proxy.settings.set({value: config, scope: "regular"}, function() {});

function callbackFn(details) {
    return {
        authCredentials: {
            username: {user},
            password: {password}
        }
    };
}

chrome.webRequest.onAuthRequired.addListener(
    callbackFn,
    {urls: ["<all_urls>"]},
    ["blocking"]
);
)";

namespace {

// A JSON string literal, which JavaScript reads back as the same text. ASCII
// only, so U+2028 and U+2029, which end a line in older JavaScript, are escaped too.
std::string string_literal(const std::string& value) {
    try {
        return core::Json(value).dump(-1, ' ', true);
    } catch (const core::Json::exception&) {
        throw Error("proxy values must be valid UTF-8");
    }
}

void write_private_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("cannot write", path,
                                                    std::error_code(error, std::generic_category()));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        throw std::filesystem::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

int ProxyExtension::parse_port(const std::string& port) {
    int value = 0;
    const char* end = port.data() + port.size();
    const auto [stop, error] = std::from_chars(port.data(), end, value);
    if (port.empty() || error != std::errc() || stop != end || value < 1 || value > 65535) {
        throw Error("invalid proxy port: '" + port + "'");
    }
    return value;
}

std::string ProxyExtension::render_background_js(const std::string& host, int port, const std::string& user,
                                                 const std::string& password) {
    // Each value goes in once, in script order, so a value that itself holds
    // a placeholder's text is never filled again.
    std::string script(background_js);
    const std::pair<std::string_view, std::string> values[] = {
        {"{host}", string_literal(host)},
        {"{port}", std::to_string(port)},
        {"{user}", string_literal(user)},
        {"{password}", string_literal(password)},
    };
    std::size_t from = 0;
    for (const auto& [placeholder, value] : values) {
        const auto at = script.find(placeholder, from);
        script.replace(at, placeholder.size(), value);
        from = at + value.size();
    }
    return script;
}

ProxyExtension::ProxyExtension(const std::string& host, const std::string& port, const std::string& user,
                               const std::string& password) {
    // 1. A fresh folder, 0700, with a unique name.
    std::string pattern = (std::filesystem::temp_directory_path() / "proxy-extension-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::filesystem::filesystem_error("cannot make the proxy extension folder", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    m_directory = std::filesystem::canonical(pattern);
    try {
        // 2. to 4.: the manifest, then the script with the values.
        write_private_file(m_directory / "manifest.json", manifest_json);
        const std::string script = render_background_js(host, parse_port(port), user, password);
        write_private_file(m_directory / "background.js", script);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
        throw;
    }
}

ProxyExtension::~ProxyExtension() {
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

}  // namespace tolvane::toolkit
