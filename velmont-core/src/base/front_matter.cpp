/*
 * Splits a block into lines and picks values out of them, all as views into the caller's text,
 * which must outlive them.
 */
#include "base/front_matter.hpp"

namespace velmont_core::front_matter {

std::vector<std::string_view> lines(std::string_view block) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t lf = block.find('\n', start);
        std::string_view line = block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    // Once the prefix matches, substr stays in range even for a line that is just the key; "name:
    // x" gives " x", its space kept.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") return std::nullopt;
    return line.substr(key.size() + 1);
}

}  // namespace velmont_core::front_matter
