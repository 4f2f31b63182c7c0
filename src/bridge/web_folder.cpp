#include "bridge/web_folder.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "bridge/error.h"
#include "core/text.h"

namespace tolvane::bridge {

namespace {

// True when `path` is `root` or lies below it; both are canonical.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

}  // namespace

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = core::hex_digit_value(text[i + 1]);
        const int low = core::hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (decoded.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return decoded;
}

WebFolder::WebFolder(const std::filesystem::path& root) {
    std::error_code error;
    m_root = std::filesystem::canonical(std::filesystem::absolute(root, error), error);
    if (error || !std::filesystem::is_directory(m_root, error)) {
        throw Error("web folder " + root.string() + " is not a folder");
    }
}

WebFile WebFolder::find(std::string_view target) const {
    // 1. Only the origin form of a target ("/path?query") names a file here.
    if (!target.starts_with('/')) {
        return {400, {}, {}};
    }
    target = target.substr(0, target.find_first_of("?#"));
    auto decoded = percent_decoded(target);
    if (!decoded) {
        return {400, {}, {}};
    }
    if (decoded->ends_with('/')) {
        *decoded += "index.html";
    }

    // 2. Walk the segments after decoding, so "%2e%2e" and "%2f" are seen for
    // what they are. A backslash or a colon is refused too: on Windows they
    // separate folders and drives, and the rule should not change with the port.
    std::filesystem::path candidate = m_root;
    std::size_t start = 1;
    while (start <= decoded->size()) {
        const std::size_t end = std::min(decoded->find('/', start), decoded->size());
        const std::string_view segment = std::string_view(*decoded).substr(start, end - start);
        if (segment == "." || segment == ".." || segment.find_first_of("\\:") != std::string_view::npos) {
            return {403, {}, {}};
        }
        if (segment.empty()) {
            return {404, {}, {}};
        }
        candidate /= segment;
        start = end + 1;
    }

    // 3. Resolve links and make sure the file is still inside the folder.
    std::error_code error;
    const auto resolved = std::filesystem::canonical(candidate, error);
    if (error) {
        return {404, {}, {}};
    }
    if (!is_within(m_root, resolved)) {
        return {403, {}, {}};
    }
    if (!std::filesystem::is_regular_file(resolved, error)) {
        return {404, {}, {}};
    }
    return {200, resolved, content_type(resolved)};
}

std::string WebFolder::content_type(const std::filesystem::path& file) {
    const std::string extension = core::ascii_lower(file.extension().string());
    static const std::vector<std::pair<std::string_view, std::string_view>> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [known, type] : types) {
        if (extension == known) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

}  // namespace tolvane::bridge
