// The program's start-up and its life afterwards: the toolkit's folders, the
// idle bot, the product word and bot tag, the host's HTTP client, the screen,
// the product folders, the exposed operations, the port, and the window,
// after which the bridge serves the page on the calling thread until one of
// the shutdown procedures ends the process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/ui_bridge.h"
#include "core/clock.h"
#include "core/settings.h"
#include "host/bot_lifecycle.h"
#include "host/console_routing.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "host/operations.h"
#include "host/process_cleanup.h"
#include "host/run_journal.h"
#include "host/shell_provisioning.h"
#include "host/shutdown.h"
#include "host/startup.h"
#include "host/update_check.h"
#include "host/updater_download.h"
#include "host/window_launcher.h"
#include "net/http_client.h"
#include "platform/data_protection.h"
#include "platform/file_opener.h"
#include "platform/process_table.h"
#include "platform/screen.h"
#include "platform/user_folders.h"
#include "toolkit/bid_journal.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

// The outside world the start-up works in. The program's values come from
// real_environment; tests hand in temporary folders and recorders.
struct HostEnvironment {
    const core::Settings& settings;
    core::Clock& clock;
    platform::UserEnvironment user;
    // The folder of the program's own files, the executable's: the web
    // folder "UI_compiled" and the shell runtime's application lie in it,
    // wherever the program was started from.
    std::filesystem::path program_folder;
    platform::ProcessTable& processes;
    std::function<platform::ScreenSize()> screen_size;
    std::string platform_identifier;
    std::string platform_release;
    ExitFunction exit;
    // Makes the window launcher once exe_path and the folders are known; the
    // program's is a ProcessWindowLauncher with program_folder as the shell
    // runtime's application.
    std::function<std::unique_ptr<WindowLauncher>(const toolkit::HostFolders& folders)> make_launcher;
    // Makes the bots; empty means real ones, wired to the folders and the proxy store.
    std::function<BotFactory(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector)>
        make_bot_factory;
    // Opens the downloaded updater; empty means xdg-open.
    std::shared_ptr<platform::FileOpener> opener;
    // Runs the update and download threads; empty means detached threads.
    ThreadStarter start_update_thread;
};

// The running system's environment, with the exit that ends the process.
HostEnvironment real_environment(const core::Settings& settings, platform::ProcessTable& processes);

// The bots the program runs: each wired to the profiles folder, a real
// ChromeDriver, the process table a browser left on a profile is found in,
// and the proxy store, all read when the bot is made.
BotFactory browser_factory(const core::Settings& settings, core::Clock& clock, const toolkit::ToolkitFolders& folders,
                           const platform::DataProtector& protector, platform::ProcessTable& processes);

class ControlPanel {
public:
    // The start-up up to the port file: folders, the idle bot, the HTTP
    // client, the screen, the exposed operations and the port. Throws what
    // the port file's writing throws.
    explicit ControlPanel(HostEnvironment environment);
    // Stops the bridge, waiting for a serve() on another thread, and then
    // gives the console back. The program itself never gets here: it ends
    // through the shutdown procedures' immediate exit.
    ~ControlPanel();

    ControlPanel(const ControlPanel&) = delete;
    ControlPanel& operator=(const ControlPanel&) = delete;

    // The bridge on the chosen port with the operations and the
    // close callback, its token in "last_token.txt", then the window. Abandoned after a console line, or a
    // launch error thrown through, as launch_window says.
    LaunchOutcome open_window();

    // Serves the page until the bridge stops. Call after a launched window.
    void serve();

    // Ends the program on a termination signal; see Shutdown::end_on_signal.
    void end_on_signal(std::string_view request) { m_shutdown->end_on_signal(request); }

    const toolkit::HostFolders& host_folders() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    // The bid journal, none without a vendor data folder. Whoever records an
    // order in it then tells the view, which updates the page's dashboard.
    toolkit::BidJournal* journal() { return m_journal.get(); }
    JournalView& journal_view() { return *m_journal_view; }
    bridge::UiBridge* bridge() { return m_bridge.get(); }

private:
    void call_page(const std::string& function, core::Json args);
    // Whether a page connects again shortly after one closed.
    bool page_returns();
    // Lets the page calls made so far leave, before an exit.
    void flush_page();

    HostEnvironment m_environment;
    toolkit::ToolkitFolders m_toolkit;
    platform::DataProtector m_protector;
    std::unique_ptr<BotLifecycle> m_lifecycle;
    std::unique_ptr<net::HttpClient> m_session;
    platform::ScreenSize m_screen;
    toolkit::HostFolders m_host;
    std::unique_ptr<ConsoleRouting> m_console;
    std::unique_ptr<ProcessCleanup> m_cleanup;
    std::unique_ptr<Shutdown> m_shutdown;
    std::shared_ptr<platform::FileOpener> m_opener;
    std::unique_ptr<ShellProvisioning> m_provisioning;
    std::unique_ptr<UpdateCheck> m_update_check;
    std::unique_ptr<UpdaterDownload> m_updater_download;
    // Declared before the operations that use them; the view goes before the journal.
    std::unique_ptr<toolkit::BidJournal> m_journal;
    std::unique_ptr<JournalView> m_journal_view;
    // Before the run journal, which tells it of the runs until detached.
    std::unique_ptr<Notifications> m_notifications;
    std::shared_ptr<RunJournal> m_run_journal;
    std::vector<OperationEntry> m_operations;
    std::uint16_t m_port = 0;
    WindowOptions m_window;
    // Kept, since a browser window's profile stays claimed for as long as its launcher lives.
    std::unique_ptr<WindowLauncher> m_launcher;
    // Made in open_window; page calls made before it are dropped, as the
    // bridge drops calls while no page is connected. The mutex lets a page
    // call from another thread find the bridge or none, never one half gone.
    std::mutex m_bridge_mutex;
    std::unique_ptr<bridge::UiBridge> m_bridge;
};

}  // namespace tolvane::host
