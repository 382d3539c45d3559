#pragma once
// What every reader of a Markdown front matter shares: its lines and the
// lines that give a key. Which block counts as the front matter, and what a
// value's quotes and continuation lines mean, each reader decides.

#include <optional>
#include <string_view>
#include <vector>

namespace velmont_core::front_matter {

// Lines split at LF, a CR at the end of each dropped; a last line without LF
// counts, nothing counts after a final LF.
std::vector<std::string_view> lines(std::string_view block);

// The rest of a line that begins with "key:" at its very start; none for
// any other line.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key);

}  // namespace velmont_core::front_matter
