#include "settings/settings_shortcuts.hpp"

#include <unordered_set>

namespace velmont_core::settings_shortcuts {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `s[i]` and its length in bytes; a length of
// 0 for bytes that do not start a valid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    char32_t c = len == 1 ? b : b & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xc0) != 0x80) return {0, 0};
        c = (c << 6) | (cont & 0x3f);
    }
    return {c, len};
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = decode_at(s, 0);
        if (len == 0 || !is_white_space(c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Step back to the first byte of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        auto [c, len] = decode_at(s, start);
        if (len != s.size() - start || !is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_modifier_word(std::string_view lowered) {
    static constexpr std::array<std::string_view, 11> words{"cmd",   "alt",     "ctrl",    "meta",      "shift",
                                                            "super", "option",  "command", "control",   "cmdorctrl",
                                                            "commandorcontrol"};
    for (auto w : words)
        if (w == lowered) return true;
    return false;
}

}  // namespace

std::string default_palette_shortcut() { return "Cmd+Alt+A"; }

std::string ShortcutValidationError::message() const {
    return (kind == Kind::Invalid ? "Invalid shortcut: " : "Duplicate shortcut: ") + text;
}

bool is_valid_shortcut(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string_view part = trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (!part.empty() && !is_modifier_word(ascii_lower(part))) return true;
        if (plus == std::string_view::npos) return false;
        start = plus + 1;
    }
}

std::expected<void, ShortcutValidationError> validate_palette_shortcuts(std::string_view palette_shortcut,
                                                                         const PaletteQuickSearchShortcuts& quick) {
    const std::array<std::string_view, 4> texts{palette_shortcut, quick.all_resources, quick.skills, quick.commands};
    std::unordered_set<std::string> seen;
    for (std::string_view text : texts) {
        if (!is_valid_shortcut(text))
            return std::unexpected(ShortcutValidationError{ShortcutValidationError::Kind::Invalid, std::string(text)});
        if (!seen.insert(ascii_lower(trim(text))).second)
            return std::unexpected(
                ShortcutValidationError{ShortcutValidationError::Kind::Duplicate, std::string(text)});
    }
    return {};
}

}  // namespace velmont_core::settings_shortcuts

namespace velmont_core::json {

using settings_shortcuts::PaletteQuickSearchShortcuts;

Status Codec<PaletteQuickSearchShortcuts>::read(const Value& v, PaletteQuickSearchShortcuts& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct PaletteQuickSearchShortcuts")
        .required("allResources", out.all_resources)
        .required("skills", out.skills)
        .required("commands", out.commands)
        .finish();
}

Value Codec<PaletteQuickSearchShortcuts>::write(const PaletteQuickSearchShortcuts& s) {
    Value o = Value::object();
    o.push("allResources", s.all_resources);
    o.push("skills", s.skills);
    o.push("commands", s.commands);
    return o;
}

}  // namespace velmont_core::json
