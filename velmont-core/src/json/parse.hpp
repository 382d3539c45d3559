#pragma once
#include <expected>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace velmont_core::json {

// Nesting deeper than this is refused ("recursion limit exceeded").
inline constexpr int max_depth = 128;

struct Parsed {
    Value root;
    // Offset just after the root value; the caller decides about the rest.
    std::size_t end = 0;
};

// Reads one value from the front of `text`. Syntax errors carry their place.
std::expected<Parsed, Error> parse_prefix(std::string_view text);

// Fails with "trailing characters" when anything but blanks follows `offset`.
std::expected<void, Error> check_trailing(std::string_view text, std::size_t offset);

// A whole document: one value and nothing but blanks after it.
std::expected<Value, Error> parse(std::string_view text);

// Line and column (bytes since the last line feed) of a byte offset.
Position position_of(std::string_view text, std::size_t offset);

}  // namespace velmont_core::json
