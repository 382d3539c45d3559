/*
 * Checks an agent block against the header's limits and reports only the first one broken; the
 * block itself is not changed. The emoji is measured in decoded characters, the instructions in
 * bytes.
 */
#include "suites/agent_spec.hpp"

#include <algorithm>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"

namespace velmont_core::agent_spec {

namespace {

// Each step skips one whole decoded sequence, so code points are counted, not visible symbols: a
// flag built from two code points counts 2.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += utf8::decode(s, i).len) ++n;
    return n;
}

bool is_cli_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Every permitted character is one byte, so the byte size is also the character count. An empty id
// fails.
bool is_catalog_id(const std::string& id) {
    return !id.empty() && id.size() <= max_cli_id_chars && std::all_of(id.begin(), id.end(), is_cli_id_char);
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
        if (!is_catalog_id(id)) return std::unexpected("required CLI id " + debug_quote::quoted(id) + " is not a catalog id");
    return {};
}

}  // namespace velmont_core::agent_spec
