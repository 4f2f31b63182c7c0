// The console's way into the page. Until the page asks for it, console writes
// go to standard output; from write_output on, every write of every thread
// becomes one call of the page function report_output with exactly the text
// written, and nothing else sees it unless the routing keeps a copy on
// standard output (the demo's build does). Standard error is never routed.
#pragma once

#include <atomic>

#include "core/console.h"
#include "core/json.h"
#include "host/page_call.h"

namespace tolvane::host {

class ConsoleRouting {
public:
    enum class Copy {
        None,            // routed writes reach the page alone
        StandardOutput,  // and each is also written to standard output, as it is written
    };

    explicit ConsoleRouting(PageCall page, Copy copy = Copy::None);
    // Puts back the console sink that was in place before the routing. The
    // program's own routing lives until the process exits, so this only
    // matters to tests.
    ~ConsoleRouting();

    ConsoleRouting(const ConsoleRouting&) = delete;
    ConsoleRouting& operator=(const ConsoleRouting&) = delete;

    // Routes the console into the page for the rest of the process. A second
    // call changes nothing.
    void write_output();

private:
    PageCall m_page;
    Copy m_copy;
    std::atomic<bool> m_routed{false};
    core::ConsoleSink m_previous;
};

// The text form of `value`: a text as it is, anything else as its JSON text.
std::string text_form(const core::Json& value);

// Writes the text form of `value` as one console line.
void print_for_js(const core::Json& value);

}  // namespace tolvane::host
