#include "host/shutdown.h"

#include <string>
#include <utility>

#include "core/console.h"
#include "host/error.h"

namespace tolvane::host {

Shutdown::Shutdown(BotLifecycle& lifecycle, ProcessCleanup& cleanup, PageCall page, ExitFunction exit,
                   const toolkit::OptionalPath& profiles_directory, PageReturn page_returns, PageFlush flush_page)
    : m_lifecycle(lifecycle),
      m_cleanup(cleanup),
      m_page(std::move(page)),
      m_exit(std::move(exit)),
      m_profiles_directory(profiles_directory),
      m_page_returns(std::move(page_returns)),
      m_flush_page(std::move(flush_page)) {}

void Shutdown::terminate_full_browser() {
    // 1. A started bot stops; an initiating one only hears the wait line.
    m_lifecycle.close_bot();
    // 2. The drivers go without waiting for the bot thread; its remaining
    //    WebDriver calls fail, and the exit follows.
    m_cleanup.terminate_all_chromedrivers();
    // 3. No process of the window matches the clean-up's rules, so asking the
    //    page is the only way to close it. The page's answer is not awaited,
    //    but the call must leave before the exit, or the window stays.
    m_page("terminateVosBrowser", core::Json::array());
    if (m_flush_page) {
        m_flush_page();
    }
    // 4. The program's other executables.
    m_cleanup.terminate_all_apps();
    // 5. No clean-up and no other thread is waited for.
    m_exit(kExitStatus);
}

void Shutdown::_websocket_close(const std::string& page, const std::vector<std::string>& /*sockets*/) {
    if (m_page_returns && m_page_returns()) {
        return;
    }
    m_lifecycle.close_bot();
    m_cleanup.terminate_all_chromedrivers();
    core::print("Bot terminated successfully >> " + page);
    m_exit(kExitStatus);
}

void Shutdown::end_on_signal(std::string_view request) {
    core::print("Asked to end (" + std::string(request) + "): stopping the bot and closing its browser");
    // A stop while the browser starts is only remembered; the driver scan
    // below ends that browser all the same.
    m_lifecycle.close_bot();
    m_cleanup.terminate_all_chromedrivers();
    m_page("terminateVosBrowser", core::Json::array());
    if (m_flush_page) {
        m_flush_page();
    }
    m_exit(kExitStatus);
}

void Shutdown::clearBotCache() {
    if (!m_profiles_directory) {
        throw Error("There is no profiles folder to clear");
    }
    // Deleted first, while the bot may still run: the next start-up makes the
    // folder again, empty, so every account starts with a fresh profile.
    toolkit::delete_folder(*m_profiles_directory);
    terminate_full_browser();
}

}  // namespace tolvane::host
