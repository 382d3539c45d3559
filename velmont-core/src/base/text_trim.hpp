#pragma once
// Trimming by the Unicode White_Space property, as the Markdown readers of
// the projection engine need it (front matter, rule bodies, headings).

#include <string>
#include <string_view>

namespace velmont_core::text_trim {

bool is_white_space(char32_t c);

// Bytes that are not valid UTF-8 count as non-space characters.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// Whether the text is empty or holds only white space.
bool is_blank(std::string_view s);

// Whether the first character of the text is white space.
bool starts_with_space(std::string_view s);

// The words of the text joined by single spaces: every run of white space
// becomes one space, and none is left at either end.
std::string collapse(std::string_view s);

}  // namespace velmont_core::text_trim
