#pragma once
// A text between double quotes with what cannot be seen escaped, for
// messages that show a value the user typed or a path found on disk: a
// blank, an invisible character or a broken byte in it stays visible.

#include <string>
#include <string_view>

namespace velmont_core::debug_quote {

// `"` and `\` get a backslash; tab, carriage return, line feed and NUL are
// \t, \r, \n and \0; other controls, separators but the space, format
// characters, combining marks, private use and non-characters are \u{hex};
// a byte that is not UTF-8 is \xHH. Everything else stands as it is.
std::string quoted(std::string_view text);

}  // namespace velmont_core::debug_quote
