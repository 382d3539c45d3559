/*
 * Takes the page's fixed-layout messages apart by comparing text, without parsing JSON, and later
 * puts kept texts back where call arguments refer to them. The two splitters return views into the
 * message, so the message must outlive their results, and a mismatch gives none. Putting texts
 * back builds a new string and stops at the first number the lookup cannot answer.
 */
#include "platform/gtk/bridge_text.hpp"

namespace velmont_deck::gtk::bridge_text {

namespace {

// The doubled backslash makes this the escape as written in JSON, not the surrogate itself.
// Matching is by bytes, so a space before the colon is enough to miss.
constexpr std::string_view kept_head = "{\"\\ud800kept\":";

// The decimal number at the start of `text` and its length; none when there is
// none or it does not fit.
std::optional<std::pair<std::uint64_t, std::size_t>> number_at(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') {
        // Nineteen nines still fit in 64 bits, so the sum cannot overflow; a twentieth digit
        // refuses the number, even after leading zeros.
        if (len == 19) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(text[len] - '0');
        ++len;
    }
    if (len == 0) return std::nullopt;
    return std::pair{n, len};
}

}  // namespace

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
    // For a_1","args":{}} the name ends at 3, and the args {}} lose their last brace to leave {}.
    return InvokeText{rest.substr(0, end), args.substr(0, args.size() - 1)};
}

std::optional<KeepText> keep_text(std::string_view message) {
    constexpr std::string_view head = "{\"kind\":\"keep\",\"id\":";
    constexpr std::string_view between = ",\"text\":";
    if (!message.starts_with(head) || !message.ends_with('}')) return std::nullopt;
    const std::string_view rest = message.substr(head.size());
    auto id = number_at(rest);
    if (!id || !rest.substr(id->second).starts_with(between)) return std::nullopt;
    const std::string_view text = rest.substr(id->second + between.size());
    if (text.size() < 2) return std::nullopt;
    return KeepText{id->first, text.substr(0, text.size() - 1)};
}

std::expected<std::string, std::uint64_t> with_kept_texts(
    std::string_view args, const std::function<const std::string*(std::uint64_t)>& kept) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = args.find(kept_head); at != std::string_view::npos; at = args.find(kept_head, from)) {
        const std::string_view after = args.substr(at + kept_head.size());
        auto id = number_at(after);
        // Not a reference as the page writes one: left for the reader to refuse.
        if (!id || !after.substr(id->second).starts_with('}')) {
            // Copied with its head and stepped over, so the next search cannot stop at the same
            // place.
            out.append(args.substr(from, at + kept_head.size() - from));
            from = at + kept_head.size();
            continue;
        }
        const std::string* text = kept(id->first);
        if (!text) return std::unexpected(id->first);
        out.append(args.substr(from, at - from));
        out.append(*text);
        // Past the digits and the closing brace. The inserted text is not searched for references
        // itself.
        from = at + kept_head.size() + id->second + 1;
    }
    out.append(args.substr(from));
    return out;
}

}  // namespace velmont_deck::gtk::bridge_text
