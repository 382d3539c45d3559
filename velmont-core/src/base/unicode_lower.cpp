#include "base/unicode_lower.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmont_core::unicode_lower {

namespace {

struct LowerRun {
    char32_t first;
    char32_t last;
    uint32_t stride;
    int32_t delta;
};

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "base/unicode_lower_data.inc"

struct Decoded {
    char32_t cp;
    std::size_t len;
    bool ok;
};

// One well-formed sequence at `i`, or one byte that is none.
Decoded decode(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 1, false};
    char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
    return {cp, len, true};
}

void put(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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

bool in_set(std::span<const CodeRange> set, char32_t cp) {
    auto it = std::upper_bound(set.begin(), set.end(), cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != set.begin() && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) {
    const std::span<const LowerRun> runs(lower_runs);
    auto it = std::upper_bound(runs.begin(), runs.end(), cp, [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (it == runs.begin()) return cp;
    const LowerRun& r = *std::prev(it);
    if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
    return static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta);
}

constexpr char32_t capital_sigma = 0x03A3;

// Whether, skipping case-ignorable characters from `i` in the direction
// given, the next character is cased.
bool cased_next(std::string_view s, std::size_t i, bool forward) {
    while (forward ? i < s.size() : i > 0) {
        std::size_t at = i;
        if (!forward) {
            // Back to the start of the previous sequence.
            at = i - 1;
            while (at > 0 && i - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
        }
        Decoded d = decode(s, at);
        if (!forward && (!d.ok || at + d.len != i)) {
            at = i - 1;
            d = {0, 1, false};
        }
        if (!d.ok) return false;
        if (!in_set(case_ignorable, d.cp)) return in_set(cased, d.cp);
        i = forward ? at + d.len : at;
    }
    return false;
}

}  // namespace

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
            ++i;
            continue;
        }
        const Decoded d = decode(text, i);
        if (!d.ok) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        if (d.cp == 0x0130) {
            out += "i\u0307";
        } else if (d.cp == capital_sigma) {
            const bool final = cased_next(text, i, false) && !cased_next(text, i + d.len, true);
            put(out, final ? 0x03C2 : 0x03C3);
        } else {
            put(out, simple_lower(d.cp));
        }
        i += d.len;
    }
    return out;
}

}  // namespace velmont_core::unicode_lower
