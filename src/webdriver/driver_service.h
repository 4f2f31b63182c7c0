// The ChromeDriver service process: a patched copy of the driver binary in a
// driver folder of its own, whose name carries the bot tag so that the
// process clean-up recognises the driver by its working directory, started on
// a free loopback port in a process group of its own, and stopped with its
// browser (and its folder removed) by stop().
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_lock.h"
#include "platform/process_spawn.h"

namespace tolvane::core {
class Clock;
}

namespace tolvane::webdriver {

// The bot tag that every driver folder's name carries.
inline constexpr const char* driver_tag = "kestrix";
// The file in a driver folder that its service holds locked while it lives.
inline constexpr const char* owner_lock_name = "owner.lock";

class DriverService {
public:
    // Makes "<tag>-driver-XXXXXX" (0700) in `parent`, copies the patched
    // driver into it and starts it there; returns once the service answers
    // /status as ready. Throws Error "session not created" on any failure,
    // leaving no process and no folder behind.
    DriverService(const std::filesystem::path& driver_binary, const std::filesystem::path& parent, core::Clock& clock,
                  double start_timeout_seconds = 30.0);
    ~DriverService();  // stops

    DriverService(const DriverService&) = delete;
    DriverService& operator=(const DriverService&) = delete;

    // "http://127.0.0.1:<port>/<random path>", under which every endpoint lies
    const std::string& url() const { return m_url; }
    // The driver's process id; -1 once it is stopped.
    platform::ProcessId pid() const { return m_process ? m_process->id() : -1; }
    const std::filesystem::path& folder() const { return m_folder; }

    // Ends the driver and the browser it started with the driver's whole
    // group: asked to end first, then killed whatever is left after a grace
    // period of about 2 s in real time. Collects the driver and removes the
    // folder. Calling it again does nothing.
    void stop();

private:
    void wait_ready(core::Clock& clock, double timeout_seconds);

    std::filesystem::path m_folder;
    std::optional<platform::FileLock> m_owner;
    std::string m_url;
    std::optional<platform::ChildProcess> m_process;
};

// Removes the driver folders in `parent` that no running service holds: those
// of runs that were killed or crashed. Best effort; what cannot be removed stays.
void remove_abandoned_driver_folders(const std::filesystem::path& parent);

}  // namespace tolvane::webdriver
