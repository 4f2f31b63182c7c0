#include "host/console_routing.h"

#include <cstdio>
#include <string>
#include <utility>

namespace tolvane::host {

ConsoleRouting::ConsoleRouting(PageCall page, Copy copy) : m_page(std::move(page)), m_copy(copy) {}

ConsoleRouting::~ConsoleRouting() {
    if (m_routed) {
        core::set_console_sink(std::move(m_previous));
    }
}

void ConsoleRouting::write_output() {
    if (m_routed.exchange(true)) {
        return;
    }
    // The sink runs under the console's own lock, so each thread's writes
    // reach the page in the order they were made, and a line's text and its
    // line end are never split by another thread's write.
    m_previous = core::set_console_sink([page = m_page, copy = m_copy](std::string_view text) {
        page("report_output", core::Json::array({std::string(text)}));
        if (copy == Copy::StandardOutput) {
            // Flushed at once, so that a terminal or pipe reading the copy
            // sees each line as it is written.
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    });
}

std::string text_form(const core::Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Bytes that are not UTF-8 cannot reach here: the bridge parsed the value.
    return value.dump();
}

void print_for_js(const core::Json& value) {
    core::print(text_form(value));
}

}  // namespace tolvane::host
