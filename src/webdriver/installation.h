// What keeps a driver and its browser from starting that the user mends by
// installing a package: a driver or a browser that is not there, or a driver
// made for another major version of the browser. Looked at only once a start
// has failed, since reading a version starts the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::webdriver {

struct ChromeDriverOptions;

// The major version in what a program prints for --version ("ChromeDriver
// 120.0.6099.71 (...)", "Chromium 121.0.6167.85 built on Debian 12"): the
// number before the first dot of the first word that is a dotted version.
std::optional<int> major_version_in(std::string_view version_text);

// The major version that `program --version` prints; none when it prints none
// or has not answered within `timeout_seconds`.
std::optional<int> major_version(const std::filesystem::path& program, double timeout_seconds);

// The console line naming the first fault of the installation that `options`
// names, with the package to install; none when the driver and the browser
// are there and neither version tells them apart. An empty browser setting
// leaves the browser to the driver, so only the driver is looked at then.
std::optional<std::string> installation_fault(const ChromeDriverOptions& options);

}  // namespace tolvane::webdriver
