#include "platform/gtk/bridge_text.hpp"

namespace velmont_deck::gtk::bridge_text {

std::optional<InvokeText> invoke_text(std::string_view message) {
    constexpr std::string_view head = "{\"kind\":\"invoke\",\"cmd\":\"";
    constexpr std::string_view between = "\",\"args\":";
    if (!message.starts_with(head) || !message.ends_with('}')) return std::nullopt;
    const std::string_view rest = message.substr(head.size());
    std::size_t end = 0;
    while (end < rest.size() && ((rest[end] >= 'a' && rest[end] <= 'z') || (rest[end] >= '0' && rest[end] <= '9') ||
                                 rest[end] == '_'))
        ++end;
    if (end == 0 || !rest.substr(end).starts_with(between)) return std::nullopt;
    const std::string_view args = rest.substr(end + between.size());
    // The object's closing brace is the message's last character.
    if (args.size() < 2) return std::nullopt;
    return InvokeText{rest.substr(0, end), args.substr(0, args.size() - 1)};
}

}  // namespace velmont_deck::gtk::bridge_text
