/*
 * Turns the settings record into the order criteria and the pricing rule, once, so that later
 * checks need not look into the record again. Small helpers look up a key and test its kind, and
 * answer with nothing when either fails; the constructor stores that as an empty optional. Pricing
 * differs: its failure is kept as text and thrown only when a bid asks for the rule.
 */
#include "engine/criteria.h"

#include <unordered_map>

#include "engine/bot_settings.h"

namespace tolvane::engine {

namespace {

// The value under `key` when the record is an object that holds it.
const core::Json* find(const core::Json& record, const char* key) {
    if (!record.is_object()) {
        return nullptr;
    }
    auto it = record.find(key);
    // The pointer leads into the record itself and is valid only as long as that is. A key holding
    // null is still found, so the callers test the kind.
    return it == record.end() ? nullptr : &*it;
}

std::optional<double> number(const core::Json& record, const char* key) {
    const core::Json* value = find(record, key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

const core::Json* list(const core::Json& record, const char* key) {
    const core::Json* value = find(record, key);
    return value && value->is_array() ? value : nullptr;
}

std::optional<std::vector<std::string>> texts(const core::Json& record, const char* key) {
    const core::Json* entries = list(record, key);
    if (!entries) {
        return std::nullopt;
    }
    // An empty list is not the same as no list: ["Math", 7] gives one entry, [] or [7] gives an
    // empty but present list, and a missing key gives nullopt.
    std::vector<std::string> out;
    for (const auto& entry : *entries) {
        if (entry.is_string()) {
            out.push_back(entry.get<std::string>());
        }
    }
    return out;
}

}  // namespace

Pricing read_pricing(const core::Json& pricing) {
    const auto& mode = required(pricing, "mode");
    const auto& value = required(pricing, "value");
    if (!value.is_number()) {
        throw SettingsError("the pricing value is not a number");
    }
    // Any mode other than the text "custom", even one that is not text, selects the percentage
    // rule.
    return {mode.is_string() && mode.get<std::string>() == "custom", value};
}

Criteria::Criteria(const core::Json& record)
    : min_deadline(number(record, "min_deadline")),
      min_cpp(number(record, "min_cpp")),
      subjects(texts(record, "subjects")),
      types(texts(record, "types")),
      work_types(texts(record, "work_types")) {
    auto min_pages = number(record, "min_pages");
    auto max_pages = number(record, "max_pages");
    // One bound alone, such as `min_pages` 2 without `max_pages`, leaves the page criterion unset.
    if (min_pages && max_pages) {
        pages = PageRange{*min_pages, *max_pages};
    }
    if (const core::Json* clients = list(record, "blacklisted_clients")) {
        blacklisted_clients.emplace(clients->begin(), clients->end());
    }
    if (const core::Json* words = list(record, "blacklisted_words")) {
        // A word listed twice is compiled once and tested, and reported, twice.
        std::unordered_map<std::string, std::shared_ptr<const WordMatcher>> compiled;
        blacklisted_words.emplace();
        for (const auto& word : *words) {
            if (!word.is_string()) {
                continue;
            }
            auto& matcher = compiled[word.get<std::string>()];
            // The lookup above adds an empty pointer for a new word, so empty means not yet
            // compiled. For ["a", "b", "a"] two matchers are made and three entries stored, the
            // first and third sharing one.
            if (!matcher) {
                matcher = std::make_shared<const WordMatcher>(word.get<std::string>());
            }
            blacklisted_words->push_back(matcher);
        }
    }
    try {
        pricing = read_pricing(required(record, "pricing"));
    } catch (const SettingsError& unusable) {
        // Keeping the reason instead of throwing lets a session be built without usable pricing;
        // usable_pricing() raises it later.
        pricing_error = unusable.what();
    }
}

const Pricing& Criteria::usable_pricing() const {
    if (!pricing) {
        throw SettingsError(pricing_error);
    }
    return *pricing;
}

}  // namespace tolvane::engine
