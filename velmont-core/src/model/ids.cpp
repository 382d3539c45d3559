/*
 * Maps a tool, capability kind or usage range to a label, a folder name or a number of seconds;
 * the tables are indexed by the enumerator's value, so they must keep the enum's order.
 */
#include "model/ids.hpp"

#include <cctype>

namespace velmont_core {

std::string message_name(ToolId t) {
    std::string s(wire_name(t));
    // toupper is undefined for negative values other than EOF, so a plain char goes through
    // unsigned char first.
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

std::string_view display_name(ToolId t) {
    static constexpr std::array<std::string_view, 9> names{"Codex", "Claude",  "Cursor",      "OpenClaw", "OpenStandard",
                                                           "Kiro",  "Copilot", "Antigravity", "Grok"};
    return names[static_cast<std::size_t>(t)];
}

std::string_view library_folder(CapabilityKind k) {
    static constexpr std::array<std::string_view, 6> folders{"skills", "agents", "rules", "hooks", "commands", "mcp"};
    return folders[static_cast<std::size_t>(k)];
}

// A day is 86400 seconds, so 7 days give 604800; none means no limit and must not be taken for
// zero.
std::optional<long long> window_seconds(UsageDateRange r) {
    switch (r) {
        case UsageDateRange::Today: return 86400;
        case UsageDateRange::Last7Days: return 604800;
        case UsageDateRange::Last30Days: return 2592000;
        case UsageDateRange::Last90Days: return 7776000;
        case UsageDateRange::AllTime: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velmont_core
