#include "webdriver/driver_service.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

#include "core/clock.h"
#include "platform/file_lock.h"
#include "platform/private_files.h"
#include "platform/process_spawn.h"
#include "platform/program_search.h"
#include "platform/sockets.h"
#include "webdriver/error.h"
#include "webdriver/stealth.h"
#include "webdriver/wire.h"

namespace tolvane::webdriver {

namespace {

constexpr double ready_poll_seconds = 0.05;
// How long the driver and its browser get to end when asked, in real time:
// they end on their own schedule, whatever clock the session's waits use.
constexpr auto stop_grace_period = std::chrono::seconds(2);

std::filesystem::path resolve_binary(const std::filesystem::path& binary) {
    if (auto found = platform::find_program(binary)) {
        return *found;
    }
    throw Error("session not created", "no driver binary " + binary.string());
}

// Whether `name` is one that DriverService gives its folders.
bool is_driver_folder_name(const std::string& name) {
    const std::string prefix = std::string(driver_tag) + "-driver-";
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

// A path of 32 random hexadecimal digits for the service's endpoints.
std::string random_url_base() {
    std::random_device random;
    std::string base = "/";
    for (int i = 0; i < 4; ++i) {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
        base += digits;
    }
    return base;
}

}  // namespace

void remove_abandoned_driver_folders(const std::filesystem::path& parent) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        // A shared temporary folder holds other users' folders, and names
        // anyone may have made: only a real folder of this user's is looked at.
        if (!is_driver_folder_name(entry->path().filename().string()) || !platform::is_own_folder(entry->path())) {
            continue;
        }
        try {
            // Taken only when no running program holds the folder; kept while
            // the folder goes, so that nobody takes it up meanwhile.
            if (auto owner = platform::FileLock::try_lock(entry->path() / owner_lock_name)) {
                std::error_code ignored;
                std::filesystem::remove_all(entry->path(), ignored);
            }
        } catch (const std::system_error&) {
            // Unreadable: left as it is.
        }
    }
}

DriverService::DriverService(const std::filesystem::path& driver_binary, const std::filesystem::path& parent,
                             core::Clock& clock, double start_timeout_seconds) {
    try {
        // Absolute, since the driver is started by this path inside the folder itself.
        m_folder = std::filesystem::absolute(
            platform::make_unique_private_folder(parent, std::string(driver_tag) + "-driver-"));
    } catch (const std::filesystem::filesystem_error& e) {
        throw Error("session not created",
                    "cannot make a driver folder in " + parent.string() + ": " + e.code().message());
    }
    try {
        // Held for the folder's life, so that a later start-up can tell this
        // folder from one that a killed run left behind.
        m_owner = platform::FileLock::try_lock(m_folder / owner_lock_name);
        const std::filesystem::path binary = m_folder / "chromedriver";
        copy_patched_driver(std::filesystem::canonical(resolve_binary(driver_binary)), binary);
        std::uint16_t port = 0;
        try {
            port = platform::free_tcp_port("127.0.0.1");
        } catch (const std::system_error& e) {
            throw Error("session not created", std::string("no free port: ") + e.code().message());
        }
        // Every endpoint of the service (its status, its list of sessions,
        // new sessions) lies under a random path, so that another account
        // that only knocks on the port learns nothing; the driver has no
        // other access control. The path is on the driver's command line,
        // which every account can read: see the README's security section.
        const std::string url_base = random_url_base();
        m_url = "http://127.0.0.1:" + std::to_string(port) + url_base;

        // The driver leads a process group of its own, and the browser it
        // starts stays in that group, so that stop() can end both at once.
        // Without --allowed-ips it listens on 127.0.0.1 and ::1 alone; with
        // that switch, whatever its list, it listens on every interface.
        // Its files and the browser's profile are made for the user alone.
        try {
            m_process = platform::spawn_process(binary, {"--port=" + std::to_string(port), "--url-base=" + url_base},
                                                {.working_folder = m_folder,
                                                 .streams = platform::StandardStreams::Null,
                                                 .group = platform::ProcessGroup::New,
                                                 .file_mask = platform::FileMask::Private});
        } catch (const std::system_error& e) {
            throw Error("session not created", e.what());
        }
        wait_ready(clock, start_timeout_seconds);
    } catch (...) {
        stop();
        throw;
    }
}

DriverService::~DriverService() {
    stop();
}

void DriverService::wait_ready(core::Clock& clock, double timeout_seconds) {
    const double deadline = clock.now() + timeout_seconds;
    while (true) {
        if (const auto status = m_process->poll_exit()) {
            m_process.reset();
            throw Error("session not created", "the driver exited at start (status " + std::to_string(*status) + ")");
        }
        try {
            const core::Json value = reply_value(http_request("GET", m_url + "/status", "", 2.0));
            if (value.value("ready", false)) {
                return;
            }
        } catch (const Error&) {
            // Not listening yet.
        }
        if (clock.now() >= deadline) {
            throw Error("session not created", "the driver did not become ready");
        }
        clock.sleep(ready_poll_seconds);
    }
}

void DriverService::stop() {
    if (m_process) {
        // The browser and its helpers stay in the driver's group, and a driver
        // ended on its own would leave its browser running. Asked first,
        // because the browser then closes its profile properly, and the
        // profile holds the login.
        m_process->end_group(stop_grace_period);
        m_process.reset();
    }
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
    m_owner.reset();
}

}  // namespace tolvane::webdriver
