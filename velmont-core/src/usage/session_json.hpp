#pragma once
// Reading the tools' own JSON: a member is "present as text" only when it
// holds a string; every other value, like a missing one, counts as absent.

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace velmont_core::sessions {

// The member at the end of `keys`, each looked up in the object before it;
// none when a step is missing or not an object.
const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> keys);

// The same member when it holds a JSON string.
const std::string* text_member(const json::Value& v, std::initializer_list<std::string_view> keys);

}  // namespace velmont_core::sessions
