#include "host/process_cleanup.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/console.h"
#include "core/text.h"

namespace tolvane::host {

namespace {

bool holds(std::string_view text, std::string_view part) {
    return core::ascii_lower(text).find(core::ascii_lower(part)) != std::string::npos;
}

}  // namespace

bool is_program_chromedriver(const platform::ProcessInfo& process, std::string_view bot_tag) {
    return holds(process.name, "chromedriver") && holds(process.working_directory.string(), bot_tag);
}

bool is_program_process(const platform::ProcessInfo& process, std::string_view bot_tag, platform::ProcessId own_pid) {
    return holds(process.name, bot_tag) && !holds(process.name, "setup") && !holds(process.name, "update") &&
           process.pid != own_pid;
}

ProcessCleanup::ProcessCleanup(platform::ProcessTable& table, std::string bot_tag)
    : m_table(table), m_bot_tag(std::move(bot_tag)) {}

void ProcessCleanup::kill_below(const std::vector<platform::ProcessInfo>& processes, platform::ProcessId root) {
    // A driver's browser and the browser's helpers are its descendants; a
    // driver killed alone would leave them running on the account's profile.
    for (const auto& process : platform::process_tree(processes, root)) {
        if (process.pid == root) {
            continue;
        }
        try {
            m_table.kill(process.pid);
        } catch (...) {
            // One that ended meanwhile or cannot be killed is no reason to
            // spare the others; nothing is said about it on purpose.
        }
    }
}

void ProcessCleanup::kill_tree(const std::vector<platform::ProcessInfo>& processes, platform::ProcessId root) {
    try {
        m_table.kill(root);
    } catch (...) {
        // As for what lies below it.
    }
    kill_below(processes, root);
}

bool ProcessCleanup::started_by_another_copy(const std::vector<platform::ProcessInfo>& processes,
                                             const platform::ProcessInfo& driver) const {
    const platform::ProcessId own_pid = m_table.own_pid();
    const auto parent = std::find_if(processes.begin(), processes.end(), [&](const platform::ProcessInfo& process) {
        return process.pid == driver.parent;
    });
    return parent != processes.end() && !parent->exited && is_program_process(*parent, m_bot_tag, own_pid);
}

void ProcessCleanup::terminate_all_chromedrivers() {
    // Only the exit procedures scan for the drivers, and the exit follows: a
    // driver the bot thread started after the scan would outlive the program.
    m_table.stop_new_children();
    const auto processes = m_table.list();
    for (const auto& process : processes) {
        // Another copy of the program that still runs owns its drivers; the
        // drivers of a copy that is gone have no such parent any more.
        if (is_program_chromedriver(process, m_bot_tag) && !started_by_another_copy(processes, process)) {
            kill_tree(processes, process.pid);
        }
    }
}

void ProcessCleanup::terminate_all_apps() {
    core::print("Starting the termination process");
    const platform::ProcessId own_pid = m_table.own_pid();
    const auto processes = m_table.list();
    for (const auto& process : processes) {
        if (!is_program_process(process, m_bot_tag, own_pid)) {
            continue;
        }
        try {
            m_table.kill(process.pid);
        } catch (const std::exception& error) {
            core::print(error.what());
            continue;
        }
        // What it started (its drivers with their browsers) would outlive it.
        kill_below(processes, process.pid);
    }
}

void ProcessCleanup::terminate_current_chromedriver(long long driver_pid) {
    const auto processes = m_table.list();
    for (const auto& process : processes) {
        if (process.pid == driver_pid && is_program_chromedriver(process, m_bot_tag)) {
            kill_tree(processes, process.pid);
        }
    }
}

}  // namespace tolvane::host
