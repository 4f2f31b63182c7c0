#include "engine/word_matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string_view>
#include <vector>

#include "core/text.h"

namespace tolvane::engine {

namespace {

// Space, tab, line feed, carriage return, form feed and vertical tab.
constexpr const char* kSpace = "[ \\t\\n\\r\\f\\x0B]";
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 10000;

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

Sentence::Sentence(std::string text_) : text(std::move(text_)), folded(core::ascii_lower(text)) {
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
        m_folded_word = core::ascii_lower(m_word);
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

}  // namespace tolvane::engine
