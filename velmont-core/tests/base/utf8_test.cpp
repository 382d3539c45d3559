/*
 * Pins down how UTF-8 text is decoded, checked, repaired, counted, trimmed, encoded and cut, above
 * all where the bytes are broken. The length that decode reports for a broken part is the unit the
 * other calls agree on: lossy puts one U+FFFD there and count adds one. Trimming and cutting must
 * not take broken bytes for characters either.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include "base/text_trim.hpp"

namespace utf8 = velmont_core::utf8;
namespace text_trim = velmont_core::text_trim;

TEST(Utf8, DecodesWellFormedSequencesAndMeasuresBrokenOnes) {
    struct Case {
        const char* name;
        std::string_view bytes;
        bool ok;
        std::size_t len;
        char32_t cp;
    };
    // For broken input, len is how far a reader may skip: E2 82 could still have become a
    // character, so both bytes go together, while E0 80 never can, so E0 goes alone.
    const Case cases[] = {
        {"ascii", "A", true, 1, U'A'},
        {"two bytes", "\xC3\xA9", true, 2, U'\u00E9'},
        {"three bytes", "\xE2\x82\xAC", true, 3, U'\u20AC'},
        {"four bytes", "\xF0\x9F\x98\x80", true, 4, U'\U0001F600'},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},
        {"lone continuation", "\x80", false, 1, 0},
        {"overlong two-byte lead", "\xC0\xAF", false, 1, 0},
        {"overlong three bytes", "\xE0\x80\xAF", false, 1, 0},
        {"surrogate", "\xED\xA0\x80", false, 1, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
        {"truncated at the end", "\xE2\x82", false, 2, 0},
        {"cut by a new character", "\xF0\x9F\x98" "A", false, 3, 0},
    };
    for (const Case& c : cases) {
        const utf8::Decoded d = utf8::decode(c.bytes, 0);
        EXPECT_EQ(d.ok, c.ok) << c.name;
        EXPECT_EQ(d.len, c.len) << c.name;
        // The code point means nothing when decoding failed, so it is left unchecked there.
        if (c.ok) {
            EXPECT_EQ(d.cp, c.cp) << c.name;
        }
    }
}

TEST(Utf8, LossyReplacesEachMaximalBrokenPartOnce) {
    // F0 9F 98 is one cut character and gives one replacement; FF and FE can start nothing and
    // give one each.
    EXPECT_EQ(utf8::lossy("\xF0\x9F\x98" "A\xFF\xFE"), "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD");
    // No character begins with ED A0, so each of the three bytes is replaced by itself.
    EXPECT_EQ(utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(utf8::is_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    // A count of characters agrees with the repaired text.
    EXPECT_EQ(utf8::count("\xF0\x9F\x98" "A\xFF\xFE"), 4u);
    EXPECT_EQ(utf8::count("caf\xC3\xA9"), 4u);
}

TEST(Utf8, TrimmingStopsAtBrokenBytesAndSkipsOverlongSpaces) {
    // U+3000 and U+00A0 are white space; an overlong "space" and a stray
    // continuation byte are not characters at all and are kept.
    EXPECT_EQ(text_trim::trim("\xE3\x80\x80 x\xC2\xA0"), "x");
    // C0 A0 would be a space if overlong forms counted. Nothing is trimmed at either end.
    EXPECT_EQ(text_trim::trim("\xC0\xA0x\x80"), "\xC0\xA0x\x80");
    EXPECT_TRUE(text_trim::is_blank("\t\xE2\x80\xA8 "));
    EXPECT_FALSE(text_trim::starts_with_space("\xE2\x80"));
}

TEST(Utf8, ValidityLooksAtEveryByteOfALongText) {
    // Long ASCII runs are checked many bytes at a time; a broken byte or a
    // character anywhere, at every offset, must still be seen.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        // Three states are tried at each offset: a byte that is always wrong, a whole two-byte
        // character, and its lead byte without the continuation. At offset 39 the lead byte ends
        // the text.
        text[at] = '\xFF';
        EXPECT_FALSE(utf8::is_valid(text)) << "broken byte at " << at;
        text.replace(at, 1, "\xC3\xA9");
        EXPECT_TRUE(utf8::is_valid(text)) << "character at " << at;
        text.erase(at + 1, 1);
        EXPECT_FALSE(utf8::is_valid(text)) << "cut character at " << at;
    }
}

TEST(Utf8, AppendEncodesEachLength) {
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
        // The text already there must stay, so decoding starts at 1, after the x.
        std::string out = "x";
        utf8::append(out, cp);
        const utf8::Decoded d = utf8::decode(out, 1);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.cp, cp);
        EXPECT_EQ(d.len + 1, out.size());
    }
}

TEST(Utf8, ACutNeverSplitsAWellFormedCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t at, cut;
    } cases[] = {
        {"between characters", "ab\u20ACc", 2, 2},
        {"inside a three-byte character", "ab\u20ACc", 3, 2},
        {"inside a four-byte character", "a\U0001F600", 4, 1},
        {"past the end", "ab", 9, 2},
        {"a broken sequence is cut where asked", "ab\x80\x80", 3, 3},
        {"a character at the very start is cut where asked", "\u20AC", 1, 1},
    };
    // In the four-byte row the character fills bytes 1 to 4, so a cut asked for at 4 moves back to
    // 1.
    for (const Case& c : cases) EXPECT_EQ(utf8::cut_before(c.text, c.at), c.cut) << c.name;
}
