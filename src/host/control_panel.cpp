#include "host/control_panel.h"

#include <utility>

#include "host/desktop_notification_channel.h"
#include "platform/operating_system.h"
#include "platform/private_files.h"
#include "toolkit/browser_launcher.h"
#include "toolkit/proxy_probe.h"
#include "toolkit/proxy_store.h"
#include "toolkit/saved_options.h"
#include "webdriver/driver_service.h"

namespace tolvane::host {

namespace {

std::filesystem::path key_file(const platform::UserEnvironment& user) {
    // Without a configuration folder no key can be kept: protecting a
    // password then fails with the protector's own error, and the rest works.
    return toolkit::protection_key_path(user).value_or(std::filesystem::path());
}

// What runs that were killed or crashed left behind: a save cut off before
// its rename, a driver's folder with its copy of the driver. What a running
// copy of the program holds stays.
void remove_leftovers(const toolkit::ToolkitFolders& folders) {
    if (const auto saves = folders.data_save_directory) {
        platform::remove_abandoned_temporaries(*saves / toolkit::options_file_name);
    }
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (!error) {
        webdriver::remove_abandoned_driver_folders(temporary);
    }
}

}  // namespace

HostEnvironment real_environment(const core::Settings& settings, platform::ProcessTable& processes) {
    // The program's files are found from its executable rather than from the
    // folder it was started in, which a desktop launcher makes the home folder.
    const auto program_folder = platform::program_folder();
    return HostEnvironment{
        .settings = settings,
        .clock = core::real_clock(),
        .user = platform::process_user_environment(),
        .program_folder = program_folder,
        .processes = processes,
        .screen_size = [] { return platform::primary_screen_size(); },
        .platform_identifier = platform::platform_identifier(),
        .platform_release = platform::platform_release(),
        .exit = [](int status) { platform::exit_immediately(status); },
        .make_launcher = [&settings, &processes,
                          program_folder](const toolkit::HostFolders& folders) -> std::unique_ptr<WindowLauncher> {
            return std::make_unique<ProcessWindowLauncher>(settings, folders.exe_path, program_folder,
                                                           folders.temp_directory, processes);
        },
        .make_bot_factory = {},
        .opener = {},
        .start_update_thread = {},
    };
}

BotFactory browser_factory(const core::Settings& settings, core::Clock& clock, const toolkit::ToolkitFolders& folders,
                           const platform::DataProtector& protector, platform::ProcessTable& processes) {
    return [&settings, &clock, &folders, &protector, &processes](std::shared_ptr<const core::Json> record) {
        auto bot = std::make_shared<engine::Browser>(settings, clock, std::move(record));
        bot->launcher.profiles_directory = folders.profiles_directory;
        bot->launcher.start_driver = toolkit::chromedriver_starter(settings, clock);
        bot->launcher.processes = &processes;
        // A proxied launch asks the proxy first, so a refusal is named before the browser starts.
        bot->launcher.check_proxy = [](const toolkit::ProxyRecord& proxy) { return toolkit::probe_proxy(proxy); };
        bot->proxy_details = [database = toolkit::proxy_database_path(folders),
                              &protector](std::string_view name) -> toolkit::ProxyRecord {
            if (!database) {
                throw toolkit::Error("The proxy store has no folder");
            }
            return toolkit::get_proxy_details(*database, protector, name);
        };
        return bot;
    };
}

ControlPanel::ControlPanel(HostEnvironment environment)
    : m_environment(std::move(environment)),
      // The toolkit's own folders, the vendor data folder among them.
      m_toolkit(toolkit::initialise_toolkit_folders(platform::application_data_folder(m_environment.user))),
      m_protector(key_file(m_environment.user)) {
    // The idle bot, which START replaces with a running one.
    BotFactory factory = m_environment.make_bot_factory
                             ? m_environment.make_bot_factory(m_toolkit, m_protector)
                             : browser_factory(m_environment.settings, m_environment.clock, m_toolkit, m_protector,
                                               m_environment.processes);
    PageCall page = [this](const std::string& function, core::Json args) { call_page(function, std::move(args)); };
    m_lifecycle = std::make_unique<BotLifecycle>(std::move(factory), detached_threads(), page);
    // The host's own HTTP client, for the update service. (The product word,
    // the bot tag and the version are the constants of startup.h.)
    m_session = std::make_unique<net::HttpClient>(net::ClientOptions::from(m_environment.settings));
    // The screen's size, read once: the window is sized from it.
    m_screen = m_environment.screen_size();
    // The product folders, each made only when missing, and the shell's path.
    m_host = toolkit::make_product_folders(m_toolkit, account_name);
    remove_leftovers(m_toolkit);

    // The exposed operations, with what they work on.
    m_console = std::make_unique<ConsoleRouting>(
        page, m_environment.settings.console_echo ? ConsoleRouting::Copy::StandardOutput : ConsoleRouting::Copy::None);
    m_cleanup = std::make_unique<ProcessCleanup>(m_environment.processes, std::string(api_name));
    // The bid journal, opened by its own thread while the start-up goes on.
    // Every way out writes what it still holds before the exit.
    if (const auto journal = toolkit::journal_database_path(m_toolkit)) {
        m_journal = std::make_unique<toolkit::BidJournal>(*journal, toolkit::wall_clock());
    }
    m_journal_view = std::make_unique<JournalView>(m_journal.get(), toolkit::wall_clock(),
                                                   platform::downloads_folder(m_environment.user), page);
    m_notifications = std::make_unique<Notifications>(
        []() -> std::unique_ptr<NotificationChannel> { return std::make_unique<DesktopNotificationChannel>(); });
    m_run_journal = std::make_shared<RunJournal>(m_journal.get(), *m_journal_view, m_notifications.get());
    m_lifecycle->observe_runs(m_run_journal);
    ExitFunction exit = [this](int status) {
        // The runs still open end with the program: their rows say so, the
        // writer is told, and the channels get a short while to tell it.
        m_run_journal->end_open_runs("the program ended");
        m_notifications->stop(k_program_end_notify_bound);
        if (m_journal) {
            m_journal->stop();
        }
        m_environment.exit(status);
    };
    m_shutdown = std::make_unique<Shutdown>(
        *m_lifecycle, *m_cleanup, page, std::move(exit), m_toolkit.profiles_directory,
        [this] { return page_returns(); }, [this] { flush_page(); });
    // The update check, the updater download and the shell provisioning share
    // the host's HTTP client and end the program through the full termination.
    m_opener = m_environment.opener ? m_environment.opener : platform::system_file_opener();
    ThreadStarter start_thread =
        m_environment.start_update_thread ? m_environment.start_update_thread : detached_threads();
    m_provisioning = std::make_unique<ShellProvisioning>(m_environment.settings, *m_session, m_host, *m_shutdown, page);
    m_update_check =
        std::make_unique<UpdateCheck>(m_environment.settings, *m_session, *m_provisioning, page, start_thread);
    m_updater_download =
        std::make_unique<UpdaterDownload>(m_environment.settings, platform::downloads_folder(m_environment.user),
                                          *m_opener, *m_shutdown, page, start_thread);
    m_operations = operation_table({m_toolkit, m_protector, *m_lifecycle, *m_console, *m_shutdown, page,
                                    *m_update_check, *m_updater_download, *m_journal_view, *m_notifications});

    // The port, which also writes the port file.
    m_port = generate_open_port(m_toolkit);
}

ControlPanel::~ControlPanel() {
    std::unique_ptr<bridge::UiBridge> bridge;
    {
        std::lock_guard lock(m_bridge_mutex);
        bridge = std::move(m_bridge);
    }
    // The operation under way finishes first, with the console still routed
    // and every component it uses still there.
    bridge.reset();
    m_console.reset();
    // Bots that outlive the panel record nothing into the journal it takes along.
    m_run_journal->detach();
}

bool ControlPanel::page_returns() {
    bridge::UiBridge* serving = nullptr;
    {
        std::lock_guard lock(m_bridge_mutex);
        serving = m_bridge.get();
    }
    // Called from the close callback, inside the bridge's own serve().
    const std::chrono::duration<double> wait(m_environment.settings.page_return_seconds);
    return serving && serving->wait_for_page(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

void ControlPanel::flush_page() {
    // Long enough for a page on loopback; an exit never waits for more.
    constexpr auto kFlushLimit = std::chrono::seconds(1);
    bridge::UiBridge* serving = nullptr;
    {
        std::lock_guard lock(m_bridge_mutex);
        serving = m_bridge.get();
    }
    // The bridge lives as long as the program, and the exit follows.
    if (serving) {
        serving->flush(kFlushLimit);
    }
}

void ControlPanel::call_page(const std::string& function, core::Json args) {
    std::lock_guard lock(m_bridge_mutex);
    if (m_bridge) {
        m_bridge->call_page(function, std::move(args));
    }
}

LaunchOutcome ControlPanel::open_window() {
    // The window options, the bridge on the chosen port, then the window.
    m_window = window_options(m_screen, m_port);
    auto made = std::make_unique<bridge::UiBridge>(
        bridge::BridgeOptions{.web_folder = m_environment.program_folder / web_folder_name, .port = m_port});
    // The bridge's secret goes to the window and, through its file, to the
    // shell runtime's start script, and nowhere else.
    m_window.token = made->token();
    save_last_token(m_toolkit, m_window.token);
    expose_operations(*made, m_operations);
    made->on_close([this](const std::string& page, const std::vector<std::string>& still_open) {
        m_shutdown->_websocket_close(page, still_open);
    });
    // Another start of the program asks for this window rather than open its own.
    made->on_show([this] { return m_launcher && m_launcher->bring_to_front(); });
    {
        std::lock_guard lock(m_bridge_mutex);
        m_bridge = std::move(made);
    }
    const LaunchMode mode = choose_launch_mode(m_host.exe_path, m_environment.settings.vendor_public_key);
    m_launcher = m_environment.make_launcher(m_host);
    return launch_window(*m_launcher, mode, m_window, m_environment.platform_identifier,
                         m_environment.platform_release);
}

void ControlPanel::serve() {
    // The calling thread belongs to the bridge from here on.
    bridge::UiBridge* serving = nullptr;
    {
        std::lock_guard lock(m_bridge_mutex);
        serving = m_bridge.get();
    }
    if (serving) {
        serving->serve();
    }
}

}  // namespace tolvane::host
