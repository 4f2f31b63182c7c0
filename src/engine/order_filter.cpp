/*
 * Judges one order against shared, read-only criteria and words every refusal for the writer.
 * OrderFilter::judge searches for blacklisted words first, then passes the result of each other
 * check through one small helper, which adds a refusal only when the check gave a line. No refusal
 * stops the checks after it, so one order can collect several. The subject, type and work type
 * checks share one list comparison, and the criteria are left unchanged, so judging one order has
 * no effect on the next.
 */
#include "engine/order_filter.h"

#include <cmath>
#include <cstdio>

#include "core/number_format.h"
#include "core/text.h"

namespace tolvane::engine {

namespace {

// `line` unless the order's value in lower case is among `list`, compared as
// whole texts; nothing, so no rejection, when either cannot be compared.
std::optional<std::string> unless_among(const std::optional<std::vector<std::string>>& list,
                                        const core::Json& order_value, const char* line) {
    // An absent list and an empty one differ: without a list nothing is refused, while an empty
    // list gets past this test and refuses every text, since no entry can match.
    if (!list || !order_value.is_string()) {
        return std::nullopt;
    }
    // Only the order's side is lowered, so the entries must already be in lower case. "Essay" from
    // an order matches the entry "essay", but an entry "Essay" would match nothing.
    const auto lowered = core::ascii_lower(order_value.get_ref<const std::string&>());
    for (const auto& entry : *list) {
        if (entry == lowered) {
            return std::nullopt;
        }
    }
    return line;
}

// Used by both judge and check_blacklisted_words, so the two give the same line for a word.
std::string blacklisted_word_line(const WordMatcher& word) {
    return "!!! Blacklisted word available in assignment <<" + word.word() + ">>";
}

// A number as a person reads it: whole numbers without a fraction, others
// to two places at most ("12", "10.63", "0.5").
std::string shown_number(double value) {
    if (!std::isfinite(value)) {
        return core::format_number(value);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string shown = text;
    // The decimal point ends this loop, so 100.00 shrinks to "100." and not to "1"; the point
    // itself is dropped next. 10.50 becomes "10.5".
    while (shown.back() == '0') {
        shown.pop_back();
    }
    if (shown.back() == '.') {
        shown.pop_back();
    }
    // A small negative such as -0.001 prints as "-0.00" and is stripped to "-0", which would
    // puzzle a reader.
    return shown == "-0" ? "0" : shown;
}

// Texts are taken as they are because dump would put quotation marks round them.
std::string shown_value(const core::Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The order's value beside the writer's list of `what`: the list itself
// while it is short, its length otherwise.
std::string beside_list(const core::Json& order_value, const std::vector<std::string>& list, const char* what) {
    // With three entries or fewer the result reads "History; your subjects: law, music"; with four
    // it reads "History; not among your 4 chosen subjects".
    constexpr std::size_t kListedInFull = 3;
    std::string compared = shown_value(order_value) + "; ";
    if (list.empty()) {
        return compared + "you chose no " + what;
    }
    if (list.size() > kListedInFull) {
        return compared + "not among your " + std::to_string(list.size()) + " chosen " + what + "s";
    }
    compared += "your " + std::string(what) + (list.size() > 1 ? "s: " : ": ");
    for (std::size_t i = 0; i < list.size(); ++i) {
        compared += (i == 0 ? "" : ", ") + list[i];
    }
    return compared;
}

}  // namespace

// The criteria are shared, not copied. The pointer must not be null, as the checks read through it
// without a test.
OrderFilter::OrderFilter(std::shared_ptr<const Criteria> criteria) : m_criteria(std::move(criteria)) {}

Rejections OrderFilter::judge(const OrderDetails& o) const {
    Rejections rejections;
    // A returned word means that title and description are both texts, so get_ref on the title
    // below cannot meet another kind of value.
    for (const WordMatcher* word : blacklisted_words_in(o.title, o.description)) {
        // Told apart only for the writer: the line stays the same either way.
        const bool in_title = check_word_in_sentence(*word, Sentence(o.title.get_ref<const std::string&>()));
        rejections.push_back({"words", blacklisted_word_line(*word),
                              std::string(in_title ? "the title holds" : "the instructions hold") + " \"" +
                                  word->word() + "\", one of your blacklisted words"});
    }
    const Criteria& c = *m_criteria;
    // The comparison comes as a callable and runs only after a refusal. The lambdas below read
    // optional criteria such as *c.subjects and *c.min_cpp without a test, which holds because a
    // check refuses only when its criterion is set. Building the words before the check would
    // break that.
    const auto add = [&](const char* code, std::optional<std::string> line, const auto& compared) {
        if (line) {
            rejections.push_back({code, std::move(*line), compared()});
        }
    };
    add("client", check_blacklisted_clients(o.client_id),
        [&] { return "client " + shown_value(o.client_id) + "; on your blacklist"; });
    add("subject", check_subject_specification(o.subject),
        [&] { return beside_list(o.subject, *c.subjects, "subject"); });
    add("type", check_type_specification(o.type), [&] { return beside_list(o.type, *c.types, "paper type"); });
    add("work_type", check_work_type_specification(o.work_type),
        [&] { return beside_list(o.work_type, *c.work_types, "work type"); });
    add("pages", check_page_specification(o.pages), [&] {
        return std::to_string(o.pages) + " pages; your range " + shown_number(c.pages->min_pages) + " to " +
               shown_number(c.pages->max_pages);
    });
    // The words are rounded but the check is not: 11.996 against a lowest of 12 is refused and
    // shown as "12 a page; your lowest 12".
    add("cpp", check_cpp_specification(o.cpp),
        [&] { return shown_number(o.cpp) + " a page; your lowest " + shown_number(*c.min_cpp); });
    add("deadline", check_deadline_specification(o.deadline), [&] {
        return shown_number(o.deadline) + " hours left; your shortest " + shown_number(*c.min_deadline) + " hours";
    });
    return rejections;
}

// The pointers refer to matchers owned by the criteria, so they must not outlive them.
std::vector<const WordMatcher*> OrderFilter::blacklisted_words_in(const core::Json& title,
                                                                  const core::Json& description) const {
    std::vector<const WordMatcher*> found;
    const auto& words = m_criteria->blacklisted_words;
    // Both values must be texts; if either is not, neither is searched.
    if (!words || words->empty() || !title.is_string() || !description.is_string()) {
        return found;
    }
    // The joining space lets a word equal to the whole title match at the start.
    const Sentence sentence(title.get_ref<const std::string&>() + " " + description.get_ref<const std::string&>());
    for (const auto& word : *words) {
        if (check_word_in_sentence(*word, sentence)) {
            found.push_back(word.get());
        }
    }
    return found;
}

std::vector<std::string> OrderFilter::check_blacklisted_words(const core::Json& title,
                                                              const core::Json& description) const {
    std::vector<std::string> lines;
    for (const WordMatcher* word : blacklisted_words_in(title, description)) {
        lines.push_back(blacklisted_word_line(*word));
    }
    return lines;
}

// Only PatternError counts as no match; an exception of another type goes on to the caller.
bool OrderFilter::check_word_in_sentence(const WordMatcher& word, const Sentence& sentence) {
    try {
        return word.matches(sentence);
    } catch (const PatternError&) {
        // A word that cannot be searched for never rejects; the others still count.
        return false;
    }
}

// An empty list refuses nobody here, the reverse of the subject and type lists, because an entry
// that matches is what refuses.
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

// Both ends belong to the range: with 1 to 40, 40 pages pass and 41 do not. The count is the
// normalised one, so 30 raw pages that were doubled are judged as 60. A count of 0 or below is not
// judged.
std::optional<std::string> OrderFilter::check_page_specification(std::int64_t pages) const {
    const auto& range = m_criteria->pages;
    const auto count = static_cast<double>(pages);
    if (range && pages > 0 && !(range->min_pages <= count && count <= range->max_pages)) {
        return "!!! Pages not within your range";
    }
    return std::nullopt;
}

// A value equal to the minimum passes. A price of 45 over 4 normalised pages gives 11.25, refused
// when the minimum is 12.
std::optional<std::string> OrderFilter::check_cpp_specification(double cpp) const {
    if (m_criteria->min_cpp && cpp < *m_criteria->min_cpp) {
        return "!!! Order cpp less than your specification";
    }
    return std::nullopt;
}

// The deadline is in hours: 1 day, 6 hours and 30 minutes are 30.5, refused under a minimum of 31.
// An overdue order has a negative value, so even a minimum of 0 refuses it.
std::optional<std::string> OrderFilter::check_deadline_specification(double deadline) const {
    if (m_criteria->min_deadline && deadline < *m_criteria->min_deadline) {
        return "!!! Deadline is less than your specification";
    }
    return std::nullopt;
}

}  // namespace tolvane::engine
