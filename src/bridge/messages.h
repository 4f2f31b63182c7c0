// The messages that cross the page's WebSocket, one JSON text frame each:
//   page to program:  {"id": 7, "call": "name", "args": [...]}
//   program to page:  {"id": 7, "result": value}, {"id": 7, "error": "text"}, {"call": "fn", "args": [...]}
// Reading a page's message never throws; whatever is wrong with it becomes a BadMessage.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace tolvane::bridge {

// Deeper messages are refused before they are built, so that no later
// recursive walk over them (a dump, a copy) can exhaust the stack.
inline constexpr int kMaxMessageDepth = 128;

struct PageCall {
    core::Json id;  // a number or a text, echoed in the reply
    std::string name;
    core::Json args;  // always an array
};

struct BadMessage {
    core::Json id;  // the message's id when it had a usable one, else null
    std::string reason;
};

std::variant<PageCall, BadMessage> read_page_message(std::string_view text);

// The writers replace bytes that are not UTF-8 rather than throw, so any text
// an operation produces can be sent.
std::string result_message(const core::Json& id, const core::Json& result);
std::string error_message(const core::Json& id, std::string_view error);
std::string page_call_message(std::string_view function, const core::Json& args);

}  // namespace tolvane::bridge
