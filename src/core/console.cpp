/*
 * Hands text to the sink, or to standard output while none is set, under one mutex that also
 * guards replacing the sink. The lock is held while the sink runs, so a sink must not call print,
 * write or set_console_sink itself.
 */
#include "core/console.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace tolvane::core {

namespace {

struct Console {
    std::mutex mutex;
    ConsoleSink sink;
};

Console& console() {
    static Console instance;
    return instance;
}

void write_locked(Console& c, std::string_view text) {
    if (c.sink) {
        c.sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Shows text without a line end at once, even when stdout is buffered.
    std::fflush(stdout);
}

}  // namespace

void print(std::string_view text) {
    auto& c = console();
    std::lock_guard lock(c.mutex);
    write_locked(c, text);
    write_locked(c, "\n");
}

void write(std::string_view text) {
    auto& c = console();
    std::lock_guard lock(c.mutex);
    write_locked(c, text);
}

ConsoleSink set_console_sink(ConsoleSink sink) {
    auto& c = console();
    std::lock_guard lock(c.mutex);
    return std::exchange(c.sink, std::move(sink));
}

}  // namespace tolvane::core
