/*
 * Lowercases UTF-8 text character by character: ASCII by arithmetic, the rest through sorted
 * tables searched by bisection. Two characters get their own branch in lower: U+0130, and capital
 * sigma, whose result depends on its neighbours as cased_next finds them. Bytes that do not decode
 * are copied unchanged, one at a time.
 */
#include "base/unicode_lower.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/utf8.hpp"

namespace velmont_core::unicode_lower {

namespace {

// Maps every stride-th code point from first to last by adding delta. With first 0x100, stride 2
// and delta 1, 0x102 becomes 0x103, while 0x101 is off the stride and stays.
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

// Needs the ranges sorted and disjoint: only the last one starting at or before cp can hold it.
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
        const utf8::Decoded d = utf8::decode(s, at);
        // A broken sequence ends the search as uncased.
        if (!d.ok || (!forward && at + d.len != i)) return false;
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
        const utf8::Decoded d = utf8::decode(text, i);
        if (!d.ok) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // One character becomes two here, which a run's single delta cannot express.
        if (d.cp == 0x0130) {
            out += "i\u0307";
        } else if (d.cp == capital_sigma) {
            // A cased letter before and none after makes it final: in "ΣΑΣ" the first becomes
            // U+03C3, the last U+03C2.
            const bool final = cased_next(text, i, false) && !cased_next(text, i + d.len, true);
            utf8::append(out, final ? 0x03C2 : 0x03C3);
        } else {
            utf8::append(out, simple_lower(d.cp));
        }
        i += d.len;
    }
    return out;
}

}  // namespace velmont_core::unicode_lower
