#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "json/error.hpp"
#include "json/value.hpp"

namespace velmont_core::json {

// Compact: no whitespace (IPC, events, the command line). Pretty: two-space
// indentation, `"key": value`, empty containers as [] and {} (files).
enum class Style { Compact, Pretty };

// Writes members in the order they are stored: records build their objects
// in declared order. Fails with "path contains invalid UTF-8 characters"
// when a string holds bytes that are not UTF-8.
std::expected<std::string, Error> write(const Value& v, Style style = Style::Compact);

// The pieces of the compact form, for records that write their text
// straight instead of building a tree first (one per operation adds up).
// Each appends to `out` and returns false, leaving `out` part-written, where
// write() fails: a string that is not UTF-8.
bool append_compact(std::string& out, const Value& v);
bool append_string(std::string& out, std::string_view s);
void append_u64(std::string& out, uint64_t n);
// What write() fails with.
Error invalid_utf8_error();

// For generic documents: keys sorted byte-wise, a repeated key kept once
// with its last value.
std::expected<std::string, Error> write_sorted(const Value& v, Style style = Style::Compact);

// Sorts every object of `v` in place, dropping earlier duplicates.
void sort_keys(Value& v);

// The shortest text that reads back as `d`, in the forms "1.0", "0.001",
// "1e-7", "1.5e300".
std::string format_double(double d);

// utf8::is_valid and utf8::lossy, under the names the writers' callers use.
bool is_valid_utf8(std::string_view s);
std::string lossy_utf8(std::string_view s);

}  // namespace velmont_core::json
