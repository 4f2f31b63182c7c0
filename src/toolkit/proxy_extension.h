// The proxy extension: an unpacked Chrome extension in a private temporary
// folder (0700) that routes the browser through one fixed HTTP proxy and
// answers its authentication challenges. The folder exists from the end of
// construction until destruction. Its files carry no credentials: the
// browser caches an extension's scripts in its profile, so the user name and
// password are handed to the running extension over DevTools and live in the
// browser's memory only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::webdriver {
class DriverHandle;
}

namespace tolvane::toolkit {

class ProxyExtension {
public:
    // The manifest, the same for every proxy (Manifest V3: Chromium ignores a
    // version 2 extension given by --load-extension).
    static const std::string_view manifest_json;
    // The background script with the placeholders {host} and {port}.
    static const std::string_view background_js;

    // Keeps `user` and `password` in memory for hand_over_credentials().
    // Throws toolkit::Error when `port` is not a whole number from 1 to 65535
    // or a value is not valid UTF-8, and std::filesystem::filesystem_error when
    // the folder or a file cannot be written; no folder is left behind then.
    ProxyExtension(const std::string& host, const std::string& port, const std::string& user,
                   const std::string& password);
    ~ProxyExtension();  // removes the folder; never fails

    ProxyExtension(const ProxyExtension&) = delete;
    ProxyExtension& operator=(const ProxyExtension&) = delete;

    // The folder to put behind "--load-extension=".
    const std::filesystem::path& directory() const { return m_directory; }

    // Hands the user name and password to the extension once its worker runs
    // in `driver`'s browser, and returns when the worker has set the proxy
    // and holds them. False when no worker ran within `timeout_seconds`;
    // webdriver::Error when the hand-over fails.
    bool hand_over_credentials(webdriver::DriverHandle& driver, double timeout_seconds) const;

    // The background script for this proxy: the host as a JSON string
    // literal, the port as a bare number.
    static std::string render_background_js(const std::string& host, int port);
    // `port` as a whole number from 1 to 65535; throws toolkit::Error otherwise.
    static int parse_port(const std::string& port);

private:
    std::filesystem::path m_directory;
    std::string m_user;
    std::string m_password;
};

}  // namespace tolvane::toolkit
