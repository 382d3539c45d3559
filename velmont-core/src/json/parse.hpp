#pragma once
#include <expected>
#include <span>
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

// A member an object keeps when only a few of them matter. With `inner`
// empty the member's value is built whole; otherwise, when it is an
// object, only those of its own members are.
struct Keep {
    std::string_view key;
    std::span<const Keep> inner = {};
};

// A whole document, checked as strictly as by parse(), of which a root
// object keeps only the members `keep` names: the others are read and
// dropped without copying their text, so a large document costs little
// more than the members asked for. Arrays, and values that are not
// objects, are built whole.
std::expected<Value, Error> parse_kept(std::string_view text, std::span<const Keep> keep);

// Line and column (bytes since the last line feed) of a byte offset.
Position position_of(std::string_view text, std::size_t offset);

}  // namespace velmont_core::json
