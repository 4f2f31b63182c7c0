// Finds the program's own processes in the operating system's process list by
// the bot tag and kills them: the ChromeDrivers, which run in a folder whose
// path carries the tag, and the program's other executables, whose names carry
// it. Installers and updaters ("setup", "update") and the program itself survive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.h"

namespace tolvane::host {

// The matching rules; names and folders are compared without regard to case.
// A ChromeDriver of this program: its name holds "chromedriver" and its
// working directory holds the tag (an unreadable one, empty, never does).
bool is_program_chromedriver(const platform::ProcessInfo& process, std::string_view bot_tag);
// Another executable of this program: its name holds the tag and neither
// "setup" nor "update", and it is not the process `own_pid`.
bool is_program_process(const platform::ProcessInfo& process, std::string_view bot_tag, platform::ProcessId own_pid);

class ProcessCleanup {
public:
    // `bot_tag` is lower case, as `api_name` is; the table must outlive this.
    ProcessCleanup(platform::ProcessTable& table, std::string bot_tag);

    // For the program's end: no child is started any more, then every
    // process matching the ChromeDriver rule is killed, each with every
    // process below it (its browser), but for the drivers of another copy of
    // the program that still runs. A process that cannot be killed is skipped
    // without a word.
    void terminate_all_chromedrivers();

    // Writes "Starting the termination process", then kills every other
    // process of the program, each with what it started. A process that
    // cannot be killed gets its error's message as a console line; the scan
    // goes on.
    void terminate_all_apps();

    // Kills only the program's ChromeDriver whose id is `driver_pid`, with
    // the processes below it, silently. Nothing calls it today (a bot stops
    // its own driver); kept on purpose beside the other two procedures.
    void terminate_current_chromedriver(long long driver_pid);

    const std::string& bot_tag() const { return m_bot_tag; }

private:
    // Kills what lies below `root`, or `root` with it; silently either way.
    void kill_below(const std::vector<platform::ProcessInfo>& processes, platform::ProcessId root);
    void kill_tree(const std::vector<platform::ProcessInfo>& processes, platform::ProcessId root);
    // Whether `driver` was started by another copy of the program that still runs.
    bool started_by_another_copy(const std::vector<platform::ProcessInfo>& processes,
                                 const platform::ProcessInfo& driver) const;

    platform::ProcessTable& m_table;
    std::string m_bot_tag;
};

}  // namespace tolvane::host
