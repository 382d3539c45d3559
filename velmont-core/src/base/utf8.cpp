/*
 * Checks, counts, encodes, repairs and cuts UTF-8 text. The functions that read text rely on
 * decode, which takes at least one byte even from broken input, so a loop that advances by its
 * length ends. Repair asks the validity check first and walks the text again only when that fails.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmont_core::utf8 {

bool is_valid(std::string_view s) {
    constexpr uint64_t high_bits = 0x8080808080808080ull;
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII bytes sixteen or eight at a time: most text read is
        // mostly ASCII.
#if defined(__SSE2__)
        if (s.size() - i >= 16 && !_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)))) {
            i += 16;
            continue;
        }
#endif
        uint64_t word;
        // The length test comes first, so the copy stays inside the text; memcpy is used because
        // the address need not be aligned.
        if (s.size() - i >= sizeof word && (std::memcpy(&word, s.data() + i, sizeof word), !(word & high_bits))) {
            i += sizeof word;
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(s, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
    return n;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC lands here and becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy(std::string_view s) {
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode(s, i);
        if (d.ok) out.append(s.substr(i, d.len));
        else out += "\xEF\xBF\xBD";
        i += d.len;
    }
    return out;
}

std::size_t cut_before(std::string_view s, std::size_t at) {
    if (at >= s.size()) return s.size();
    // Steps back over continuation bytes, at most three since a sequence has no more than four
    // bytes. For the bytes 61 E2 82 AC and a cut at 2, start moves to 1; the three bytes there
    // reach past 2, so the cut becomes 1.
    std::size_t start = at;
    while (start > 0 && at - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (start == 0 || start == at) return at;
    const Decoded d = decode(s, start);
    return d.ok && start + d.len > at ? start : at;
}

}  // namespace velmont_core::utf8
