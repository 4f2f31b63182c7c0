// The marketplace's four option vocabularies (work types, paper types, subjects,
// academic levels) in its own order and capitalisation, and the vocabulary map
// that fills a list on the page: each display text to its lower-case form, the
// form the settings record carries and the order filter matches.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tolvane::engine {

extern const std::span<const std::string_view> work_types;
extern const std::span<const std::string_view> paper_types;
extern const std::span<const std::string_view> subjects;
extern const std::span<const std::string_view> levels;

// One entry per element, in the vocabulary's order: the text as written to its
// lower-case form.
core::Json vocabulary_map(std::span<const std::string_view> vocabulary);

}  // namespace tolvane::engine
