// A sandbox on 127.0.0.1 and a headless Chromium for one test: a launcher
// script (the chrome_binary setting) that adds the test switches and maps the
// marketplace's name to the sandbox, and a check that the test left no
// driver or browser process behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"
#include "platform/process_table.h"
#include "sandbox/sandbox.h"
#include "support/temporary_folder.h"
#include "webdriver/chrome_driver.h"

namespace tolvane::testing {

inline constexpr const char* kPageHost = "writers.sandbox-market.com";

// Writes an executable script at `path` that starts Debian's Chromium headless
// with `resolver_rules` (none when empty) and the caller's arguments. The
// sandbox marketplace speaks plain HTTP; Chromium sends its client hints
// (sec-ch-ua) only to secure origins, so the sandbox's origin counts as one.
inline void write_chrome_launcher(const std::filesystem::path& path, const std::string& resolver_rules) {
    std::ofstream script(path);
    script << "#!/bin/sh\nexec /usr/bin/chromium --headless=new --disable-gpu"
           << (::geteuid() == 0 ? " --no-sandbox" : "")
           << " --disable-background-networking --disable-component-update --disable-sync"
           << " --unsafely-treat-insecure-origin-as-secure=http://" << kPageHost;
    if (!resolver_rules.empty()) {
        script << " '--host-resolver-rules=" << resolver_rules << "'";
    }
    script << " \"$@\"\n";
    script.close();
    ::chmod(path.c_str(), 0700);
}

// Every process whose command line mentions `text`.
inline std::vector<platform::ProcessId> processes_mentioning(const std::string& text) {
    platform::SystemProcessTable table;
    std::vector<platform::ProcessId> found;
    for (const auto& process : table.list()) {
        std::string cmdline;
        for (const auto& argument : table.command_line(process.pid)) {
            cmdline += argument + '\0';
        }
        if (cmdline.find(text) != std::string::npos && process.pid != ::getpid()) {
            found.push_back(process.pid);
        }
    }
    return found;
}

// Waits up to 10 s for every process mentioning `text` to end.
inline bool processes_gone(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
        if (processes_mentioning(text).empty()) {
            return true;
        }
        ::usleep(100 * 1000);
    }
    return false;
}

// Points the system's temporary folder at a folder of the test's own while alive.
class PrivateTemporaryFolder {
public:
    explicit PrivateTemporaryFolder(const std::filesystem::path& path) {
        if (const char* previous = std::getenv("TMPDIR")) {
            m_previous = previous;
        }
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~PrivateTemporaryFolder() {
        if (m_previous) {
            ::setenv("TMPDIR", m_previous->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> m_previous;
};

class ChromeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup installs it)";
        }
        market = std::make_unique<sandbox::Sandbox>();
        const auto port = market->start();
        origin = std::string("http://") + kPageHost;
        write_chrome_launcher(folder / "chrome",
                              std::string("MAP ") + kPageHost + " 127.0.0.1:" + std::to_string(port));
        settings.chrome_binary = (folder / "chrome").string();
        settings.chromedriver_binary = "chromedriver";
        std::filesystem::create_directory(folder / "drivers");
        std::filesystem::create_directory(folder / "profile");
    }

    void TearDown() override {
        if (market) {
            market->stop();
        }
    }

    webdriver::ChromeDriverOptions driver_options() {
        auto options = webdriver::ChromeDriverOptions::from(settings);
        options.driver_parent = folder / "drivers";
        return options;
    }

    std::unique_ptr<webdriver::ChromeDriver> start(webdriver::DevToolsEvents events) {
        return std::make_unique<webdriver::ChromeDriver>(
            driver_options(), core::real_clock(),
            std::vector<std::string>{"--user-data-dir=" + (folder / "profile").string()}, events);
    }

    test::TemporaryFolder folder;
    core::Settings settings;
    std::unique_ptr<sandbox::Sandbox> market;
    std::string origin;
};

}  // namespace tolvane::testing
