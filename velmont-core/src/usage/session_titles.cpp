#include "usage/session_titles.hpp"

#include <cstddef>

#include "base/text_trim.hpp"

namespace velmont_core::sessions {

namespace {

constexpr std::size_t max_title_chars = 120;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string truncate_title(std::string_view text) {
    const std::string_view t = text_trim::trim(text);
    // Counting the bytes that start a character counts the characters of
    // the UTF-8 text that the readers hand over.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (is_continuation(t[i])) continue;
        if (chars == max_title_chars) return std::string(t.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(t);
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
