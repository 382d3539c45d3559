/*
 * Trims and tests text one decoded UTF-8 character at a time, from either end. The trim functions
 * return views into the caller's text, which must outlive them; only collapse builds a new string.
 * Bytes that do not decode stop a trim and are kept.
 */
#include "base/text_trim.hpp"

#include <cstddef>

#include "base/utf8.hpp"

namespace velmont_core::text_trim {

namespace {

// Start offset of the character that ends at `end` (exclusive); a broken
// sequence counts as one byte that is no white space.
std::size_t start_of_last(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    // With "A" and then a stray 0x80, i falls back to 0 but the decoded length 1 is not 2, so the
    // stray byte is taken alone; E3 80 80 (U+3000) decodes to length 3 and is taken whole.
    if (utf8::Decoded d = utf8::decode(s, i); d.ok && d.len == end - i) return i;
    return end - 1;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        utf8::Decoded d = utf8::decode(s, i);
        if (!d.ok || !is_white_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = start_of_last(s, end);
        utf8::Decoded d = utf8::decode(s, start);
        if (!d.ok || d.len != end - start || !is_white_space(d.cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

bool starts_with_space(std::string_view s) {
    if (s.empty()) return false;
    utf8::Decoded d = utf8::decode(s, 0);
    return d.ok && is_white_space(d.cp);
}

std::string collapse(std::string_view s) {
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (d.ok && is_white_space(d.cp)) {
            // White space before the first word leaves no gap, and a gap at the end is never
            // written out.
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out.append(s, i, d.len);
        }
        i += d.len;
    }
    return out;
}

}  // namespace velmont_core::text_trim
