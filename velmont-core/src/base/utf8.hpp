#pragma once
// The one UTF-8 decoder of the program. Text from files, names on disk and
// arguments is checked, trimmed, escaped and repaired through it, so that
// every reader agrees on what is a character and what is a broken byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmont_core::utf8 {

struct Decoded {
    char32_t cp = 0;
    // Bytes taken: the whole sequence when `ok`; otherwise the maximal
    // ill-formed part (at least one byte), which stands for one U+FFFD.
    std::size_t len = 1;
    bool ok = false;
};

// The sequence that starts at `s[i]` (i < s.size()). Well-formed means the
// shortest form, no surrogates and nothing above U+10FFFF.
inline Decoded decode(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    std::size_t good = 1;
    for (; good < len && i + good < s.size(); ++good) {
        const unsigned char b = byte(good);
        if (good == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (good < len) return {0, good, false};
    return {cp, len, true};
}

bool is_valid(std::string_view s);

// The number of characters (scalar values); each broken part counts as
// the one U+FFFD it stands for.
std::size_t count(std::string_view s);

// Appends the encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t cp);

// The text with each maximal ill-formed part replaced by U+FFFD.
std::string lossy(std::string_view s);

// Where to cut the text at most `at` bytes in: `at`, or the start of the
// well-formed character that `at` would split (never 0 for that reason).
std::size_t cut_before(std::string_view s, std::size_t at);

}  // namespace velmont_core::utf8
