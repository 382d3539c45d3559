#pragma once
// The title form of a text that every session reader uses: trimmed, and cut
// to 120 characters with an ellipsis when longer.

#include <optional>
#include <string>
#include <string_view>

namespace velmont_core::sessions {

// Trimmed of white space; more than 120 characters (Unicode scalar values)
// become the first 120 followed by "…". May be empty.
std::string truncate_title(std::string_view text);

// truncate_title of the first line that is not blank; none when every line
// is blank. Lines end at "\n".
std::optional<std::string> first_line_title(std::string_view text);

}  // namespace velmont_core::sessions
