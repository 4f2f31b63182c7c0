// What the host's operation and shutdown tests share: a folder tree in a
// temporary folder, a process table of the test's own, the recorded page and
// exit, and every host component wired as the program wires them, with idle
// bots that never start a browser.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"
#include "engine/browser.h"
#include "host/bot_lifecycle.h"
#include "host/console_routing.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "host/operations.h"
#include "host/process_cleanup.h"
#include "host/shell_provisioning.h"
#include "host/shutdown.h"
#include "host/update_check.h"
#include "host/updater_download.h"
#include "net/http_client.h"
#include "platform/data_protection.h"
#include "support/captured_console.h"
#include "support/fake_process_table.h"
#include "support/page_recorder.h"
#include "support/recording_opener.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {

// A desktop channel with no notification service behind it.
class UnansweredDesktop final : public host::NotificationChannel {
public:
    void send(const host::Event&, std::stop_token) override { throw std::runtime_error("no notification service"); }
    std::string failure_line(std::string_view cause, int) const override {
        return "desktop off: " + std::string(cause);
    }
};

class HostTest : public ::testing::Test {
protected:
    HostTest() {
        folders.default_parent_path = root.path();
        folders.company_specific_directory = toolkit::get_path(root.path(), "vendor");
        folders.data_save_directory = toolkit::get_path(folders.company_specific_directory, "customer_defaults");
        folders.profiles_directory = toolkit::get_path(folders.company_specific_directory, "profiles");
    }

    // Calls an operation of the table by name, refusing a wrong number of
    // arguments as the bridge does.
    core::Json call(const std::string& name, core::Json args = core::Json::array()) {
        for (const auto& entry : table) {
            if (entry.name == name) {
                EXPECT_EQ(args.size(), entry.arity) << name;
                return entry.operation(args);
            }
        }
        ADD_FAILURE() << "no operation " << name;
        return nullptr;
    }

    core::Settings settings;
    core::ManualClock clock;
    test::TemporaryFolder root;
    toolkit::ToolkitFolders folders;
    platform::DataProtector protector{root / "protection.key"};
    CapturedConsole console;
    PageRecorder page;
    std::vector<int> exits;
    FakeProcessTable processes;
    host::BotLifecycle lifecycle{[this](std::shared_ptr<const core::Json> record) {
                                     return std::make_shared<engine::Browser>(settings, clock, std::move(record));
                                 },
                                 // No bot of these tests is meant to run; a start that happens
                                 // anyway is dropped rather than left running.
                                 [](std::function<void()>) {}};
    host::ConsoleRouting routing{page.page()};
    host::ProcessCleanup cleanup{processes, "kestrix"};
    // Whether a page connects again after one closed.
    bool page_comes_back = false;
    // How many page calls had been made when the shutdown flushed them.
    std::vector<std::size_t> flushed_at;
    host::Shutdown shutdown{lifecycle,
                            cleanup,
                            page.page(),
                            [this](int status) { exits.push_back(status); },
                            folders.profiles_directory,
                            [this] { return page_comes_back; },
                            [this] { flushed_at.push_back(page.calls().size()); }};
    // The update components, with no service behind them and threads that
    // never run, so an update operation called by a test does no work.
    net::HttpClient session;
    toolkit::HostFolders host_folders;
    RecordingOpener opener;
    host::ShellProvisioning provisioning{settings, session, host_folders, shutdown, page.page()};
    host::ThreadStarter dropped_threads = [](std::function<void()>) {};
    host::UpdateCheck update_check{settings, session, provisioning, page.page(), dropped_threads};
    host::UpdaterDownload updater_download{settings, std::nullopt, opener, shutdown, page.page(), dropped_threads};
    // No journal: the journal's own tests hand the view one.
    host::JournalView journal_view{nullptr, clock, std::nullopt, page.page()};
    // Desktop tests that fail as a machine without a notification service does.
    host::Notifications notifications{[] { return std::make_unique<UnansweredDesktop>(); }};
    std::vector<host::OperationEntry> table =
        host::operation_table({folders, protector, lifecycle, routing, shutdown, page.page(), update_check,
                               updater_download, journal_view, notifications});
};

}  // namespace tolvane::testing
