// What keeps the pages the browser visits from telling that it is automated:
// the Chrome switches and options the driver adds to every start, and the
// driver binary with its page-visible marker names rewritten.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"

namespace tolvane::webdriver {

// Appended to the caller's arguments. Blink itself then reports
// navigator.webdriver as false, with no script a page could detect.
std::vector<std::string> stealth_arguments();

// The "goog:chromeOptions" entries that go with them: the "enable-automation"
// switch, which chromedriver adds by default, excluded.
core::Json stealth_chrome_options();

// Rewrites every "cdc_" marker name in `binary` (the names chromedriver's
// injected scripts put on the page) to a random name of the same length, the
// same marker to the same name, so offsets and lengths in the binary hold.
std::string rewrite_markers(std::string binary, std::mt19937_64& random);

// Copies the driver at `source` to `target` (0700) with its markers rewritten.
// Throws Error "session not created" when it cannot be read or written.
void copy_patched_driver(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tolvane::webdriver
