#pragma once
// Full Unicode lower-casing, for searches that ignore case in any script:
// every character takes its lower-case mapping (U+0130 becomes two
// characters), and a capital sigma that ends a word becomes the final form.

#include <string>
#include <string_view>

namespace velmont_core::unicode_lower {

// The lower-case form of a text. Bytes that are not UTF-8 are copied as
// they are.
std::string lower(std::string_view text);

}  // namespace velmont_core::unicode_lower
