// The program's console, its only log. Every write goes to one sink: standard
// output until something (the page bridge) routes it elsewhere. Writes from
// any thread are serialised, and a line's text and its line end stay together.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::core {

using ConsoleSink = std::function<void(std::string_view)>;

// Writes `text` and then "\n" as two writes to the sink, with no other
// thread's write between them.
void print(std::string_view text);

// Writes `text` as it is, as one write.
void write(std::string_view text);

// Sends every later write to `sink`; an empty sink restores standard output.
// Returns the sink that was in place.
ConsoleSink set_console_sink(ConsoleSink sink);

}  // namespace tolvane::core
