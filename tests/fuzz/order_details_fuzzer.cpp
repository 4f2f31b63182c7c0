// Fuzz target: one raw order, as any JSON text, through the conversion and the
// bid price. An order either converts into numbers within the feed's bounds,
// with its summary on the console, or fails with OrderError and writes
// nothing; a converted order's price is a finite number for every pricing
// rule. Anything else, another exception or a sanitizer finding, is a crash.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/console.h"
#include "core/json.h"
#include "engine/bid_placement.h"
#include "engine/order_feed.h"

namespace {

using tolvane::core::Json;
namespace engine = tolvane::engine;

std::string console_text;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "order conversion: %s\nconsole: %s\n", what, console_text.c_str());
        std::abort();
    }
}

void check_prices(const engine::OrderDetails& details) {
    const Json rules[] = {
        {{"mode", "custom"}, {"value", 3}},
        {{"mode", "custom"}, {"value", 12.5}},
        {{"mode", "percentage"}, {"value", 110}},
    };
    for (const auto& pricing : rules) {
        auto price = engine::compute_bid_price(engine::read_pricing(pricing), details.writer_price, details.pages);
        require(price.is_number() && std::isfinite(price.get<double>()), "the price is not a finite number");
        if (pricing["mode"] == "custom") {
            require(price.get<double>() >= details.writer_price.get<double>(),
                    "a custom price is below the writer price");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tolvane::core::set_console_sink([](std::string_view text) { console_text += text; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json order = Json::parse(data, data + size, nullptr, false);
    if (order.is_discarded()) {
        return 0;
    }
    console_text.clear();
    engine::OrderDetails details;
    try {
        details = engine::collect_order_details(order);
    } catch (const engine::OrderError&) {
        require(console_text.empty(), "an order that failed conversion wrote to the console");
        return 0;
    }
    require(details.pages >= 1 && details.pages <= engine::kMaxPages, "the pages are out of bounds");
    require(std::isfinite(details.cpp) && details.cpp >= 0, "the price per page is not a finite number from 0");
    require(std::isfinite(details.deadline) && std::abs(details.deadline) <= engine::kMaxHoursLeft,
            "the hours left are out of bounds");
    const std::string pages_line = "\nPages: " + std::to_string(details.pages) + "\nDeadline: ";
    require(console_text.rfind("\nTitle: ", 0) == 0 && console_text.find(pages_line) != std::string::npos,
            "the summary does not show the order");
    check_prices(details);
    return 0;
}
