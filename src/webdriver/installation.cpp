#include "webdriver/installation.h"

#include <cctype>
#include <charconv>

#include "platform/process_spawn.h"
#include "platform/program_search.h"
#include "webdriver/chrome_driver.h"

namespace tolvane::webdriver {

namespace {

// Long enough for a browser's first start on a slow disk; a program that takes
// longer is not telling its version.
constexpr double kVersionTimeout = 10.0;

std::string joined(const std::vector<std::filesystem::path>& paths) {
    std::string text;
    for (const auto& path : paths) {
        text += (text.empty() ? "" : ", ") + path.string();
    }
    return text;
}

}  // namespace

std::optional<int> major_version_in(std::string_view version_text) {
    std::size_t start = 0;
    while (start < version_text.size()) {
        const auto end = std::min(version_text.find_first_of(" \t\r\n", start), version_text.size());
        const std::string_view word = version_text.substr(start, end - start);
        const auto dot = word.find('.');
        int major = 0;
        if (dot != std::string_view::npos && dot > 0 && dot + 1 < word.size() &&
            std::isdigit(static_cast<unsigned char>(word[dot + 1]))) {
            const auto [stop, failure] = std::from_chars(word.data(), word.data() + dot, major);
            if (failure == std::errc() && stop == word.data() + dot) {
                return major;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<int> major_version(const std::filesystem::path& program, double timeout_seconds) {
    const auto output = platform::program_output(program, {"--version"}, timeout_seconds);
    return output ? major_version_in(*output) : std::nullopt;
}

std::optional<std::string> installation_fault(const ChromeDriverOptions& options) {
    const auto driver = platform::find_program(options.chromedriver_binary);
    if (!driver) {
        return "chromedriver was not found (looked for: " +
               joined(platform::program_candidates(options.chromedriver_binary)) +
               "); install Debian's chromium-driver package";
    }
    if (options.chrome_binary.empty()) {
        return std::nullopt;
    }
    const auto browser = platform::find_program(options.chrome_binary);
    if (!browser) {
        return "The browser was not found (looked for: " + joined(platform::program_candidates(options.chrome_binary)) +
               "); install Debian's chromium package";
    }
    const auto driver_version = major_version(*driver, kVersionTimeout);
    const auto browser_version = major_version(*browser, kVersionTimeout);
    if (driver_version && browser_version && *driver_version != *browser_version) {
        return "chromedriver " + std::to_string(*driver_version) + " does not match the browser " +
               std::to_string(*browser_version) +
               ": install the chromedriver of the same version (Debian's chromium-driver matches Debian's chromium)";
    }
    return std::nullopt;
}

}  // namespace tolvane::webdriver
