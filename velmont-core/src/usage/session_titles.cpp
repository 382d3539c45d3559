/*
 * Turns free text into a short one-line title. The cut is counted in decoded characters but made
 * at a byte offset, so it does not split a UTF-8 sequence.
 */
#include "usage/session_titles.hpp"

#include <cstddef>

#include "base/text_trim.hpp"
#include "base/utf8.hpp"

namespace velmont_core::sessions {

namespace {

constexpr std::size_t max_title_chars = 120;

}  // namespace

std::string truncate_title(std::string_view text) {
    const std::string_view t = text_trim::trim(text);
    std::size_t at = 0;
    // `at` counts bytes and `chars` characters: 121 two-byte characters stop at byte 240 of 242
    // and gain the ellipsis, while 120 reach the end and stay whole.
    for (std::size_t chars = 0; at < t.size() && chars < max_title_chars; ++chars) at += utf8::decode(t, at).len;
    if (at == t.size()) return std::string(t);
    return std::string(t.substr(0, at)) + "\u2026";
}

std::optional<std::string> first_line_title(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!text_trim::is_blank(line)) return truncate_title(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace velmont_core::sessions
