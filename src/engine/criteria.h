// The order criteria and the pricing rule of a bot settings record, read once
// when the session is made. A criterion whose key is absent or of the wrong
// kind is kept as unusable: its check then never rejects, and an unusable
// pricing rule fails every bid, as when the record was read for each order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/word_matcher.h"

namespace tolvane::engine {

// How a bid's price is computed: `value` per normalised page, never below
// the writer price ("custom"), or `value` percent of the writer price.
struct Pricing {
    bool per_page = false;
    core::Json value;  // a number, integer or not, as the record holds it
};

// The record's `pricing` object as a rule; throws SettingsError when it has
// no `mode` or no numeric `value`.
Pricing read_pricing(const core::Json& pricing);

struct PageRange {
    double min_pages = 0.0;
    double max_pages = 0.0;
};

struct Criteria {
    // Reads every criterion of `record`; never throws.
    explicit Criteria(const core::Json& record);

    std::optional<double> min_deadline;
    std::optional<PageRange> pages;  // unusable unless both bounds are numbers
    std::optional<double> min_cpp;
    // Only the text entries: no other value can equal a lower-cased text.
    std::optional<std::vector<std::string>> subjects;
    std::optional<std::vector<std::string>> types;
    std::optional<std::vector<std::string>> work_types;
    std::optional<std::vector<core::Json>> blacklisted_clients;
    // The text words in list order, each compiled once; an entry that is not
    // text can never reject and is left out.
    std::optional<std::vector<std::shared_ptr<const WordMatcher>>> blacklisted_words;

    // The pricing rule, or why the record gives none.
    std::optional<Pricing> pricing;
    std::string pricing_error;
    // Throws SettingsError with the reason when the record has no usable pricing rule.
    const Pricing& usable_pricing() const;
};

}  // namespace tolvane::engine
