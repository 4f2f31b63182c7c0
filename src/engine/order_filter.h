// The order filter: eight checks judge one order against the typed criteria of
// the bot settings record and give back the rejection lines, each beginning
// "!!!", in one fixed order: blacklisted words (in list order), blacklisted
// clients, subject, type, work type, pages, cpp, deadline. No line means the
// bot may bid. A check that cannot be evaluated (an unusable criterion, an
// order value of the wrong kind, a word that is not a valid pattern) never rejects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/criteria.h"
#include "engine/order_feed.h"
#include "engine/word_matcher.h"

namespace tolvane::engine {

// One check's refusal of an order: the check's short code (words, client,
// subject, type, work_type, pages, cpp, deadline), its "!!!" line, and what
// it compared, the order's value beside the writer's criterion, in words:
// "60 pages; your range 1 to 40".
struct Rejection {
    const char* code;
    std::string line;
    std::string compared;

    bool operator==(const Rejection& other) const = default;
};

// The refusals of one order, in the filter's order; empty when it passes.
using Rejections = std::vector<Rejection>;

class OrderFilter {
public:
    explicit OrderFilter(std::shared_ptr<const Criteria> criteria);

    Rejections judge(const OrderDetails& order_details) const;

    // The checks, each giving its line when it rejects.
    std::optional<std::string> check_deadline_specification(double deadline) const;
    std::optional<std::string> check_page_specification(std::int64_t pages) const;
    std::optional<std::string> check_subject_specification(const core::Json& subject) const;
    std::optional<std::string> check_type_specification(const core::Json& type) const;
    std::optional<std::string> check_work_type_specification(const core::Json& work_type) const;
    std::optional<std::string> check_cpp_specification(double cpp) const;
    // One line per word that stands in the title, one space and the description.
    std::vector<std::string> check_blacklisted_words(const core::Json& title, const core::Json& description) const;
    std::optional<std::string> check_blacklisted_clients(const core::Json& client_id) const;
    // The test of one word; false when the word is not a valid pattern or its search fails.
    static bool check_word_in_sentence(const WordMatcher& word, const Sentence& sentence);

private:
    // The blacklisted words that stand in the title, one space and the description, in list order.
    std::vector<const WordMatcher*> blacklisted_words_in(const core::Json& title, const core::Json& description) const;

    std::shared_ptr<const Criteria> m_criteria;
};

}  // namespace tolvane::engine
