/*
 * Turns the text of a page's WebSocket frame into a checked call or a reason for refusal, and
 * builds the compact JSON texts sent back. Checks run from syntax to shape to id, so that later
 * refusals can carry the id.
 */
#include "bridge/messages.h"

namespace tolvane::bridge {

namespace {

// Thrown by the parse callback to abandon the parse, and caught in the same function.
struct TooDeep {};

std::string to_text(const core::Json& message) {
    return message.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

std::variant<PageCall, BadMessage> read_page_message(std::string_view text) {
    core::Json message;
    try {
        // The callback sees every object and array as it opens, so a message
        // nested too deeply is given up before it is built.
        message = core::Json::parse(
            text,
            [](int depth, core::Json::parse_event_t event, core::Json&) {
                // The outermost value opens at depth 0, so 129 nested levels pass and the 130th
                // throws.
                if (depth > kMaxMessageDepth && (event == core::Json::parse_event_t::object_start ||
                                                 event == core::Json::parse_event_t::array_start)) {
                    throw TooDeep{};
                }
                return true;
            },
            false);
    } catch (const TooDeep&) {
        return BadMessage{nullptr, "message nested too deeply"};
    }
    // With exceptions turned off, a syntax error yields a discarded value instead.
    if (message.is_discarded()) {
        return BadMessage{nullptr, "message is not JSON"};
    }
    if (!message.is_object()) {
        return BadMessage{nullptr, "message is not an object"};
    }
    const auto id = message.find("id");
    if (id == message.end() || !(id->is_number() || id->is_string())) {
        return BadMessage{nullptr, "message has no id"};
    }
    const auto call = message.find("call");
    if (call == message.end() || !call->is_string()) {
        return BadMessage{*id, "message names no operation"};
    }
    const auto args = message.find("args");
    // Absent arguments are allowed and become an empty list below, but an explicit null is
    // refused.
    if (args != message.end() && !args->is_array()) {
        return BadMessage{*id, "arguments are not a list"};
    }
    return PageCall{*id, call->get<std::string>(), args == message.end() ? core::Json::array() : std::move(*args)};
}

std::string result_message(const core::Json& id, const core::Json& result) {
    // Each inner pair starts with a string, so the braces build an object, not an array.
    return to_text({{"id", id}, {"result", result}});
}

std::string error_message(const core::Json& id, std::string_view error) {
    return to_text({{"id", id}, {"error", error}});
}

std::string page_call_message(std::string_view function, const core::Json& args) {
    return to_text({{"call", function}, {"args", args}});
}

}  // namespace tolvane::bridge
