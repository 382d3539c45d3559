/*
 * Builds a double-quoted text in which hidden or broken characters show as escapes. The input is
 * walked one decoded code point at a time: an undecodable stretch goes out byte by byte, a few
 * characters get short escapes, and the rest is either copied or written as a hex escape, as the
 * range tests decide.
 */
#include "base/debug_quote.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace velmont_core::debug_quote {

namespace {

bool is_combining(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_unprintable(char32_t c) {
    // The plain space, 0x20, falls just outside these ranges and is copied; the no-break space,
    // 0xA0, falls inside.
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
    if (c == 0xAD || c == 0x61C || c == 0x1680 || c == 0x180E || c == 0x3000 || c == 0xFEFF) return true;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
    // The mask matches the last two code points of a plane: 0x1FFFF & 0xFFFE gives 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE || c >= 0xE0000) return true;
    return is_combining(c);
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        if (!d.ok) {
            for (std::size_t k = 0; k < d.len; ++k) {
                // Without the cast a signed char would widen to a negative int, and byte 0xFF
                // would print as FFFFFFFF.
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i + k]));
                out += buf;
            }
        } else {
            switch (d.cp) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case 0: out += "\\0"; break;
                default:
                    if (is_unprintable(d.cp)) {
                        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.cp));
                        out += buf;
                    } else {
                        out.append(text, i, d.len);
                    }
            }
        }
        // Both branches advance by the decoder's length, so it must be at least 1 for the loop to
        // end.
        i += d.len;
    }
    return out + "\"";
}

}  // namespace velmont_core::debug_quote
