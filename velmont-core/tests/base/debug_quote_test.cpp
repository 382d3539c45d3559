/*
 * Checks that quoted() puts text in double quotes and escapes quotes, backslashes, invisible
 * characters and invalid bytes, while visible UTF-8 stays as it is.
 */
#include "base/debug_quote.hpp"

#include <gtest/gtest.h>

namespace debug_quote = velmont_core::debug_quote;

TEST(DebugQuote, EscapesWhatCannotBeSeen) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The explicit length 10 keeps the text whole past its NUL byte, where a plain literal would
    // end.
    const std::vector<Case> cases{
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"it's \"x\" \\ y", R"("it's \"x\" \\ y")"},
        {std::string("t\tr\rn\n0\0e\x1b", 10), R"("t\tr\rn\n0\0e\u{1b}")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 /x", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 /x\""},
        {"nb\xC2\xA0sp zw\xE2\x80\x8B bom\xEF\xBB\xBF", R"("nb\u{a0}sp zw\u{200b} bom\u{feff}")"},
        {"e\xCC\x81", R"("e\u{301}")"},
        {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_quote::quoted(c.text), c.shown) << c.shown;
}
