#pragma once
// Texts compared as the program's own names are: file names, extensions,
// URL schemes, hot-key words. Only ASCII letters change case; every other
// byte stands for itself, so no locale and no UTF-8 decoding is involved.

#include <string>
#include <string_view>

namespace velmont_core::ascii_text {

// ASCII letters lower-cased, every other byte kept.
std::string lower(std::string_view s);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// The text of a file name after its last "."; empty when there is none, or
// when the only "." opens the name (".profile").
std::string_view extension_of(std::string_view name);

}  // namespace velmont_core::ascii_text
