#include "engine/order_filter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>
#include <cctype>

#include "core/console.h"
#include "core/worker_pool.h"
#include "engine/bot_settings.h"
#include "engine/browser.h"

namespace tolvane::engine {

namespace {

// Space, tab, line feed, carriage return, form feed and vertical tab.
constexpr const char* kSpace = "[ \\t\\n\\r\\f\\x0B]";
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 10000;

// ASCII lower case; other bytes stay as they are.
std::string fold(const std::string& text) {
    std::string out = text;
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// True when the word can hold no pattern syntax and case-folds as ASCII, so
// its plain presence in the folded text is a necessary condition for a match.
bool is_literal(const std::string& word) {
    for (unsigned char c : word) {
        if (c >= 0x80 || std::string_view("\\^$.|?*+()[]{}#").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return reinterpret_cast<const char*>(buffer);
}

}  // namespace

Sentence::Sentence(std::string text_) : text(std::move(text_)), folded(fold(text)) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
}

struct WordMatcher::Compiled {
    std::vector<pcre2_code*> codes;
    pcre2_match_context* context = nullptr;
    ~Compiled() {
        for (auto* code : codes) {
            pcre2_code_free(code);
        }
        pcre2_match_context_free(context);
    }
};

WordMatcher::WordMatcher(std::string word) : m_word(std::move(word)), m_compiled(std::make_unique<Compiled>()) {
    m_literal = is_literal(m_word);
    if (m_literal) {
        m_folded_word = fold(m_word);
    }
    // The word goes into each pattern as it is, unescaped, like the three
    // searches: inside, at the start, at the end (which also matches just
    // before a final line feed).
    std::vector<std::string> patterns = {
        std::string(kSpace) + m_word + kSpace,
        "^" + m_word + kSpace,
        std::string(kSpace) + m_word + "$",
    };
    // Without groups, classes or escapes nothing in the word reaches past its
    // own pattern, so the three searches can run as one alternation: a match
    // of any branch is a match of that search.
    if (m_word.find_first_of("([\\") == std::string::npos) {
        patterns = {patterns[0] + "|" + patterns[1] + "|" + patterns[2]};
    }
    m_compiled->codes.resize(patterns.size(), nullptr);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        m_compiled->codes[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(patterns[i].data()), patterns[i].size(),
                                             PCRE2_CASELESS | PCRE2_UTF, &code, &offset, nullptr);
        if (m_compiled->codes[i] == nullptr) {
            m_error = "invalid blacklisted word <<" + m_word + ">>: " + error_text(code);
            return;
        }
        // JIT is an optimisation only; the interpreter answers where it is unavailable.
        pcre2_jit_compile(m_compiled->codes[i], PCRE2_JIT_COMPLETE);
    }
    m_compiled->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(m_compiled->context, kMatchLimit);
    pcre2_set_depth_limit(m_compiled->context, kDepthLimit);
}

WordMatcher::~WordMatcher() = default;

bool WordMatcher::matches(const Sentence& sentence) const {
    if (!m_error.empty()) {
        throw PatternError(m_error);
    }
    if (m_literal && sentence.ascii && sentence.folded.find(m_folded_word) == std::string::npos) {
        return false;
    }
    for (auto* code : m_compiled->codes) {
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(sentence.text.data()), sentence.text.size(), 0, 0, data,
                             m_compiled->context);
        pcre2_match_data_free(data);
        if (rc >= 0) {
            return true;
        }
        if (rc != PCRE2_ERROR_NOMATCH) {
            throw PatternError("search for <<" + m_word + ">> failed: " + error_text(rc));
        }
    }
    return false;
}

namespace {

const std::string& text_of(const core::Json& value, const char* what) {
    if (!value.is_string()) {
        throw SettingsError(std::string(what) + " is not text");
    }
    return value.get_ref<const std::string&>();
}

const core::Json& list_of(const core::Json& record, const char* key) {
    const auto& value = required(record, key);
    if (!value.is_array()) {
        throw SettingsError(std::string("'") + key + "' is not a list");
    }
    return value;
}

// The order's value in lower case is among the record's list, compared as whole texts.
bool among(const core::Json& record, const char* key, const core::Json& order_value) {
    const auto& list = list_of(record, key);
    auto lowered = fold(text_of(order_value, key));
    for (const auto& entry : list) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == lowered) {
            return true;
        }
    }
    return false;
}

}  // namespace

void Browser::run_on_pool(std::vector<std::function<void()>> tasks) {
    std::vector<core::TaskHandle> submitted;
    submitted.reserve(tasks.size());
    try {
        for (auto& task : tasks) {
            submitted.push_back(executor->submit(std::move(task)));
        }
    } catch (...) {
        // The tasks already on the pool refer to the caller's order: let them finish first.
        for (auto& future : submitted) {
            future.wait();
        }
        throw;
    }
    // A task's error means its check could not be evaluated, which never rejects.
    for (auto& future : submitted) {
        future.wait();
    }
}

void Browser::check_bid_order(const OrderDetails& order_details) {
    if (!executor) {
        throw SettingsError("this bot has no settings");
    }
    const auto& o = order_details;
    run_on_pool({
        [this, &o] { check_blacklisted_words(o.title, o.description); },
        [this, &o] { check_blacklisted_clients(o.client_id); },
        [this, &o] { check_subject_specification(o.subject); },
        [this, &o] { check_type_specification(o.type); },
        [this, &o] { check_work_type_specification(o.work_type); },
        [this, &o] { check_page_specification(o.pages); },
        [this, &o] { check_cpp_specification(o.cpp); },
        [this, &o] { check_deadline_specification(o.deadline); },
    });
}

void Browser::check_blacklisted_words(const core::Json& title, const core::Json& description) {
    // The joining space lets a word equal to the whole title match at the start.
    Sentence sentence(text_of(title, "the title") + " " + text_of(description, "the description"));
    const auto& words = list_of(record(), "blacklisted_words");
    if (words.empty()) {
        return;
    }
    // The words are fixed for the run: compile them once, then every worker
    // reads the table without a lock.
    std::call_once(m_words_compiled, [&] {
        for (const auto& word : words) {
            if (word.is_string() && !m_word_matchers.count(word.get<std::string>())) {
                m_word_matchers.emplace(word.get<std::string>(),
                                        std::make_unique<WordMatcher>(word.get<std::string>()));
            }
        }
    });
    std::vector<std::function<void()>> tasks;
    tasks.reserve(words.size());
    for (const auto& word : words) {
        tasks.emplace_back([this, &word, &sentence] { check_word_in_sentence(word, sentence); });
    }
    run_on_pool(std::move(tasks));
}

void Browser::check_word_in_sentence(const core::Json& word, const Sentence& sentence) {
    const auto& text = text_of(word, "a blacklisted word");
    if (word_matches(text, sentence)) {
        core::print("!!! Blacklisted word available in assignment <<" + text + ">>");
        bid_current_order = false;
    }
}

bool Browser::word_matches(const std::string& word, const Sentence& sentence) {
    auto known = m_word_matchers.find(word);
    if (known != m_word_matchers.end()) {
        return known->second->matches(sentence);
    }
    return WordMatcher(word).matches(sentence);
}

void Browser::check_blacklisted_clients(const core::Json& client_id) {
    for (const auto& entry : list_of(record(), "blacklisted_clients")) {
        // JSON equality: digits as text never equal a number.
        if (entry == client_id) {
            core::print("!!! The client is blacklisted");
            bid_current_order = false;
            return;
        }
    }
}

void Browser::check_subject_specification(const core::Json& subject) {
    if (!among(record(), "subjects", subject)) {
        core::print("!!! Subject is not among your selection");
        bid_current_order = false;
    }
}

void Browser::check_type_specification(const core::Json& type) {
    if (!among(record(), "types", type)) {
        core::print("!!! Order type is not among your selection");
        bid_current_order = false;
    }
}

void Browser::check_work_type_specification(const core::Json& work_type) {
    if (!among(record(), "work_types", work_type)) {
        core::print("!!! Order work type is not among your selection");
        bid_current_order = false;
    }
}

void Browser::check_page_specification(std::int64_t pages) {
    double min_pages = required_number(record(), "min_pages");
    double max_pages = required_number(record(), "max_pages");
    auto count = static_cast<double>(pages);
    if (pages > 0 && !(min_pages <= count && count <= max_pages)) {
        core::print("!!! Pages not within your range");
        bid_current_order = false;
    }
}

void Browser::check_cpp_specification(double cpp) {
    if (cpp < required_number(record(), "min_cpp")) {
        core::print("!!! Order cpp less than your specification");
        bid_current_order = false;
    }
}

void Browser::check_deadline_specification(double deadline) {
    if (deadline < required_number(record(), "min_deadline")) {
        core::print("!!! Deadline is less than your specification");
        bid_current_order = false;
    }
}

}  // namespace tolvane::engine
