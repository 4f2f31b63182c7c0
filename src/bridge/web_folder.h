// The folder of page files that the bridge serves. It maps an HTTP request
// target to one regular file inside the folder and refuses every target that
// would reach outside it: dot segments, encoded or not, and links that lead out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::bridge {

struct WebFile {
    unsigned status = 404;  // 200 with `path` set, else 400, 403 or 404
    std::filesystem::path path;
    std::string content_type;
};

// Decodes the %XX escapes of `text`; nothing when an escape is malformed or
// decodes to a NUL byte, which no file or page name can hold.
std::optional<std::string> percent_decoded(std::string_view text);

class WebFolder {
public:
    // A relative `root` is taken from the current working folder, now. Throws
    // Error when `root` is not a folder.
    explicit WebFolder(const std::filesystem::path& root);

    // `target` is the request target as sent ("/", "/app.js?v=2"); "/" and
    // any target ending in "/" mean that folder's "index.html".
    WebFile find(std::string_view target) const;

    const std::filesystem::path& root() const { return m_root; }

    // The Content-Type for a file name, by its extension.
    static std::string content_type(const std::filesystem::path& file);

private:
    std::filesystem::path m_root;  // canonical
};

}  // namespace tolvane::bridge
