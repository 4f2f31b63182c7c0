#include "engine/order_filter.h"

#include "core/text.h"

namespace tolvane::engine {

namespace {

// `line` unless the order's value in lower case is among `list`, compared as
// whole texts; nothing, so no rejection, when either cannot be compared.
std::optional<std::string> unless_among(const std::optional<std::vector<std::string>>& list,
                                        const core::Json& order_value, const char* line) {
    if (!list || !order_value.is_string()) {
        return std::nullopt;
    }
    const auto lowered = core::ascii_lower(order_value.get_ref<const std::string&>());
    for (const auto& entry : *list) {
        if (entry == lowered) {
            return std::nullopt;
        }
    }
    return line;
}

}  // namespace

OrderFilter::OrderFilter(std::shared_ptr<const Criteria> criteria) : m_criteria(std::move(criteria)) {}

Rejections OrderFilter::judge(const OrderDetails& o) const {
    Rejections rejections;
    for (auto& line : check_blacklisted_words(o.title, o.description)) {
        rejections.push_back({"words", std::move(line)});
    }
    const std::pair<const char*, std::optional<std::string>> checks[] = {
        {"client", check_blacklisted_clients(o.client_id)},
        {"subject", check_subject_specification(o.subject)},
        {"type", check_type_specification(o.type)},
        {"work_type", check_work_type_specification(o.work_type)},
        {"pages", check_page_specification(o.pages)},
        {"cpp", check_cpp_specification(o.cpp)},
        {"deadline", check_deadline_specification(o.deadline)},
    };
    for (const auto& [code, line] : checks) {
        if (line) {
            rejections.push_back({code, *line});
        }
    }
    return rejections;
}

std::vector<std::string> OrderFilter::check_blacklisted_words(const core::Json& title,
                                                              const core::Json& description) const {
    std::vector<std::string> lines;
    const auto& words = m_criteria->blacklisted_words;
    if (!words || words->empty() || !title.is_string() || !description.is_string()) {
        return lines;
    }
    // The joining space lets a word equal to the whole title match at the start.
    const Sentence sentence(title.get_ref<const std::string&>() + " " + description.get_ref<const std::string&>());
    for (const auto& word : *words) {
        if (check_word_in_sentence(*word, sentence)) {
            lines.push_back("!!! Blacklisted word available in assignment <<" + word->word() + ">>");
        }
    }
    return lines;
}

bool OrderFilter::check_word_in_sentence(const WordMatcher& word, const Sentence& sentence) {
    try {
        return word.matches(sentence);
    } catch (const PatternError&) {
        // A word that cannot be searched for never rejects; the others still count.
        return false;
    }
}

std::optional<std::string> OrderFilter::check_blacklisted_clients(const core::Json& client_id) const {
    if (!m_criteria->blacklisted_clients) {
        return std::nullopt;
    }
    for (const auto& entry : *m_criteria->blacklisted_clients) {
        // JSON equality: digits as text never equal a number.
        if (entry == client_id) {
            return "!!! The client is blacklisted";
        }
    }
    return std::nullopt;
}

std::optional<std::string> OrderFilter::check_subject_specification(const core::Json& subject) const {
    return unless_among(m_criteria->subjects, subject, "!!! Subject is not among your selection");
}

std::optional<std::string> OrderFilter::check_type_specification(const core::Json& type) const {
    return unless_among(m_criteria->types, type, "!!! Order type is not among your selection");
}

std::optional<std::string> OrderFilter::check_work_type_specification(const core::Json& work_type) const {
    return unless_among(m_criteria->work_types, work_type, "!!! Order work type is not among your selection");
}

std::optional<std::string> OrderFilter::check_page_specification(std::int64_t pages) const {
    const auto& range = m_criteria->pages;
    const auto count = static_cast<double>(pages);
    if (range && pages > 0 && !(range->min_pages <= count && count <= range->max_pages)) {
        return "!!! Pages not within your range";
    }
    return std::nullopt;
}

std::optional<std::string> OrderFilter::check_cpp_specification(double cpp) const {
    if (m_criteria->min_cpp && cpp < *m_criteria->min_cpp) {
        return "!!! Order cpp less than your specification";
    }
    return std::nullopt;
}

std::optional<std::string> OrderFilter::check_deadline_specification(double deadline) const {
    if (m_criteria->min_deadline && deadline < *m_criteria->min_deadline) {
        return "!!! Deadline is less than your specification";
    }
    return std::nullopt;
}

}  // namespace tolvane::engine
