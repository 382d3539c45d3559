#pragma once
// Quoting for the POSIX shell, for text that goes into a command line the
// tools hand to /bin/sh: inside single quotes nothing is special, so a
// quote is the only character that needs care.

#include <string>
#include <string_view>

namespace velmont_core::shell_quote {

// The text inside single quotes, each ' written as '\'' (close, escaped
// quote, reopen). Blanks, "$", "`" and "\" stay literal.
std::string quote(std::string_view text);

}  // namespace velmont_core::shell_quote
