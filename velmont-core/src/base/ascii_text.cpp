/*
 * Works on single bytes with a plain range test, so the result does not depend on the process
 * locale.
 */
#include "base/ascii_text.hpp"

namespace velmont_core::ascii_text {

namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_char(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Also keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    return true;
}

std::string_view extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    // "a.tar.GZ" gives "GZ", case kept; "name." gives an empty text, just like a name without a
    // dot.
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace velmont_core::ascii_text
