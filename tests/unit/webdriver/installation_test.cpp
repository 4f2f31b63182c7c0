#include "webdriver/installation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_path.h"
#include "support/stand_in_program.h"
#include "support/temporary_folder.h"
#include "webdriver/chrome_driver.h"

namespace tolvane::webdriver {
namespace {

namespace fs = std::filesystem;

using testing::ScopedPath;

TEST(Installation, TheMajorVersionIsTheFirstDottedNumberOfTheText) {
    const struct {
        const char* text;
        std::optional<int> major;
    } cases[] = {
        {"ChromeDriver 120.0.6099.71 (9729082fe6174c0a371fc66501f5efc5d69d3d2b-refs/branch-heads/6099@{#1761})\n", 120},
        {"Chromium 121.0.6167.85 built on Debian 12.4, running on Debian 12.5\n", 121},
        {"Google Chrome 99.1.2 \n", 99},
        {"ChromeDriver 7.x\n", std::nullopt},
        {"Chromium .5\n", std::nullopt},
        {"Chromium\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(major_version_in(c.text), c.major);
    }
}

TEST(Installation, TheMajorVersionIsReadFromWhatTheProgramPrints) {
    test::TemporaryFolder folder;
    testing::write_stand_in(folder / "chromedriver", "ChromeDriver 120.0.1.2");
    EXPECT_EQ(major_version(folder / "chromedriver", 5.0), 120);
    EXPECT_EQ(major_version(folder / "missing", 5.0), std::nullopt);
}

TEST(Installation, TheFirstFaultNamesWhatIsMissingOrTheTwoVersionsAndThePackage) {
    test::TemporaryFolder folder;
    testing::write_stand_in(folder / "driver-120", "ChromeDriver 120.0.6099.71 (abc-refs/branch-heads/6099@{#1761})");
    testing::write_stand_in(folder / "browser-121", "Chromium 121.0.6167.85 built on Debian 12.4");
    testing::write_stand_in(folder / "browser-120", "Chromium 120.0.6099.224 built on Debian 12.4");
    // A browser that tells no version: nothing is known against the driver.
    testing::write_stand_in(folder / "browser-silent", "");
    const ScopedPath path((folder / "bin").string() + ":" + (folder / "usr-bin").string());

    const struct {
        const char* name;
        std::string driver;
        std::string browser;
        std::optional<std::string> fault;
    } cases[] = {
        {"a driver that is not on the PATH", "chromedriver", (folder / "browser-121").string(),
         "chromedriver was not found (looked for: " + (folder / "bin" / "chromedriver").string() + ", " +
             (folder / "usr-bin" / "chromedriver").string() + "); install Debian's chromium-driver package"},
        {"a driver path that names nothing", (folder / "none").string(), "",
         "chromedriver was not found (looked for: " + (folder / "none").string() +
             "); install Debian's chromium-driver package"},
        {"a browser that is not there", (folder / "driver-120").string(), (folder / "chromium").string(),
         "The browser was not found (looked for: " + (folder / "chromium").string() +
             "); install Debian's chromium package"},
        {"different major versions", (folder / "driver-120").string(), (folder / "browser-121").string(),
         "chromedriver 120 does not match the browser 121: install the chromedriver of the same version "
         "(Debian's chromium-driver matches Debian's chromium)"},
        {"the same major version", (folder / "driver-120").string(), (folder / "browser-120").string(), std::nullopt},
        {"a browser without a version", (folder / "driver-120").string(), (folder / "browser-silent").string(),
         std::nullopt},
        {"no browser setting: the driver finds its own", (folder / "driver-120").string(), "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChromeDriverOptions options;
        options.chromedriver_binary = c.driver;
        options.chrome_binary = c.browser;
        EXPECT_EQ(installation_fault(options), c.fault);
    }
}

}  // namespace
}  // namespace tolvane::webdriver
