#include "suites/agent_spec.hpp"

#include <algorithm>
#include <cstdio>

#include "base/utf8.hpp"

namespace velmont_core::agent_spec {

namespace {

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += utf8::decode(s, i).len) ++n;
    return n;
}

bool is_cli_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_catalog_id(const std::string& id) {
    return !id.empty() && id.size() <= max_cli_id_chars && std::all_of(id.begin(), id.end(), is_cli_id_char);
}

// Characters shown as an escape when an id is quoted: controls, separators
// other than the plain space, format characters, private use and
// non-characters.
bool is_unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
    if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C || c == 0x3000 || c == 0xFEFF) return true;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return true;
    if ((c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFB)) return true;
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
    if (c >= 0xE0000) return true;
    return false;
}

// The id between double quotes with the escapes of a debug print, so that
// a blank or an invisible character in it can be seen in the message.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        switch (d.cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (is_unprintable(d.cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.cp));
                    out += buf;
                } else {
                    out.append(s, i, d.len);
                }
        }
        i += d.len;
    }
    return out + "\"";
}

}  // namespace

std::expected<void, std::string> validate(const AgentSpec& spec) {
    if (spec.emoji && char_count(*spec.emoji) > max_emoji_chars)
        return std::unexpected("emoji must be at most " + std::to_string(max_emoji_chars) + " characters");
    if (spec.instructions && spec.instructions->size() > max_instructions_bytes)
        return std::unexpected("instructions must be at most " + std::to_string(max_instructions_bytes / 1024) + " KiB");
    if (spec.required_clis.size() > max_required_clis)
        return std::unexpected("at most " + std::to_string(max_required_clis) + " required CLIs are allowed");
    for (const std::string& id : spec.required_clis)
        if (!is_catalog_id(id)) return std::unexpected("required CLI id " + quoted(id) + " is not a catalog id");
    return {};
}

}  // namespace velmont_core::agent_spec
