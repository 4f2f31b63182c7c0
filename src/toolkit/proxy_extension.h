// The proxy extension: an unpacked Chrome extension in a private temporary
// folder (0700, since it holds a password) that routes the browser through one
// fixed HTTP proxy and answers its authentication challenges. The folder exists
// from the end of construction until destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::toolkit {

class ProxyExtension {
public:
    // The manifest, the same for every proxy (Manifest V3: Chromium ignores a
    // version 2 extension given by --load-extension).
    static const std::string_view manifest_json;
    // The background script with the placeholders {host}, {port}, {user} and {password}.
    static const std::string_view background_js;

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

    // The background script for these values: host, user and password as JSON
    // string literals, the port as a bare number.
    static std::string render_background_js(const std::string& host, int port, const std::string& user,
                                            const std::string& password);
    // `port` as a whole number from 1 to 65535; throws toolkit::Error otherwise.
    static int parse_port(const std::string& port);

private:
    std::filesystem::path m_directory;
};

}  // namespace tolvane::toolkit
