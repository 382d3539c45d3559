/*
 * Runs a table of UTF-8 texts through lower and compares the results byte for byte, naming the row
 * on a mismatch. Some rows change the length of the text, some depend on the neighbouring letters,
 * and some hold broken bytes that must come through as they were.
 */
#include "base/unicode_lower.hpp"

#include <gtest/gtest.h>

namespace unicode_lower = velmont_core::unicode_lower;

TEST(UnicodeLower, LowerCasesEveryScriptWithTheFullMapping) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view lower;
    };
    // Capital sigma becomes final when a letter stands before it and none after: U+03A3 between A
    // and a full stop gives U+03C2, by itself U+03C3.
    const Case cases[] = {
        {"ascii", "Fix THE Bug 42", "fix the bug 42"},
        {"latin", "\u00C0 \u00C9T\u00C9 \u0178", "\u00E0 \u00E9t\u00E9 \u00FF"},
        {"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
        {"capital I with dot becomes two characters", "\u0130stanbul", "i\u0307stanbul"},
        {"sigma ending a word is final", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
        {"sigma before a letter is not", "\u03A3\u0391", "\u03C3\u03B1"},
        {"sigma alone is not final", "\u03A3", "\u03C3"},
        {"sigma before punctuation is final", "A\u03A3.", "a\u03C2."},
        {"case-ignorable marks are looked through", "A\u03A3\u0301 b", "a\u03C2\u0301 b"},
        {"already lower", "\u00FF\u03C2", "\u00FF\u03C2"},
        {"deseret, four bytes", "\U00010400", "\U00010428"},
        {"bytes that are not UTF-8 stay", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower::lower(c.text), c.lower) << c.name;
}
