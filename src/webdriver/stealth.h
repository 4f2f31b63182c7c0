// What keeps the pages the browser visits from telling that it is automated:
// the Chrome switches and options the driver adds to every start, and the
// driver binary with its page-visible marker names rewritten.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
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

// Copies `in` to `out` with every "cdc_" marker name (the names chromedriver's
// injected scripts put on the page) rewritten to a random name of the same
// length, the same marker to the same name, so offsets and lengths in the
// binary hold. Reads `piece_bytes` (at least one) at a time; a marker that a
// piece cuts is rewritten whole, so the result does not depend on the piece size.
void rewrite_markers(std::istream& in, std::ostream& out, std::mt19937_64& random, std::size_t piece_bytes = 64 * 1024);

// Copies the driver at `source` to `target` (0700) with its markers rewritten.
// Throws Error "session not created" when it cannot be read or written.
void copy_patched_driver(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tolvane::webdriver
