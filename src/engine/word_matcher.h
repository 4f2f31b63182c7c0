// The order filter's word test: a blacklisted word, taken as a regular-expression
// fragment, stands in a text with whitespace on both sides, or opens it followed
// by whitespace, or closes it after whitespace. Caseless; every search has a limit
// so a pathological pattern ends as an error instead of stalling the filter.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace tolvane::engine {

// A word that is not a valid pattern, or a search that hit its limit.
struct PatternError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text to search, with its lower-cased copy for the plain-word fast path.
struct Sentence {
    explicit Sentence(std::string text_);
    std::string text;
    std::string folded;
    bool ascii = true;  // caseless Unicode matching can pair ASCII letters with others (k, U+212A)
};

class WordMatcher {
public:
    // Compiles the three patterns; an invalid pattern is kept and reported by matches().
    explicit WordMatcher(std::string word);
    ~WordMatcher();

    WordMatcher(const WordMatcher&) = delete;
    WordMatcher& operator=(const WordMatcher&) = delete;

    const std::string& word() const { return m_word; }

    // Throws PatternError when the word is not a valid pattern or a search fails.
    bool matches(const Sentence& sentence) const;

private:
    struct Compiled;
    std::string m_word;
    std::string m_folded_word;  // set when the word is plain ASCII text without pattern syntax
    bool m_literal = false;
    std::string m_error;
    std::unique_ptr<Compiled> m_compiled;
};

}  // namespace tolvane::engine
