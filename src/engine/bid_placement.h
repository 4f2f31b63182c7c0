// Composing a bid: the price from the writer's pricing rule, in the kind of
// number it was computed in, and the cover message as it is sent. Sending it
// is Browser::place_bid (browser.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "engine/criteria.h"

namespace tolvane::engine {

// Per page: `value` per normalised page, never below the writer price;
// otherwise `value` percent of the writer price, as a double. Throws
// SettingsError for a writer price that is not a number and for a price past
// the range of its kind of number.
core::Json compute_bid_price(const Pricing& pricing, const core::Json& writer_price, std::int64_t pages);

// The message without line feeds at either end; everything else stays.
std::string strip_line_feeds(const std::string& message);

}  // namespace tolvane::engine
