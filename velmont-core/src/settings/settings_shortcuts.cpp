/*
 * Checks the palette's hot-key texts and converts the three quick-search ones to and from JSON.
 * `validate_palette_shortcuts` puts each text through `is_valid_shortcut`, then through a set of
 * normalised spellings, and stops at the first failure. The JSON reader does not call these
 * checks, so a caller has to run them on what it has read.
 */
#include "settings/settings_shortcuts.hpp"

#include <unordered_set>

#include "base/ascii_text.hpp"
#include "base/text_trim.hpp"

namespace velmont_core::settings_shortcuts {

namespace {

// The comparison is exact, so the caller must lower-case the word first.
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

// "Cmd+Alt+A" passes at its third part, "A". "Cmd+" fails, because its parts are a modifier and an
// empty text, and so does an empty text.
bool is_valid_shortcut(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string_view part = text_trim::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (!part.empty() && !is_modifier_word(ascii_text::lower(part))) return true;
        if (plus == std::string_view::npos) return false;
        start = plus + 1;
    }
}

std::expected<void, ShortcutValidationError> validate_palette_shortcuts(std::string_view palette_shortcut,
                                                                         const PaletteQuickSearchShortcuts& quick) {
    const std::array<std::string_view, 4> texts{palette_shortcut, quick.all_resources, quick.skills, quick.commands};
    std::unordered_set<std::string> seen;
    for (std::string_view text : texts) {
        // Tested before the duplicate check, so two blank texts are reported as invalid, not as
        // duplicates.
        if (!is_valid_shortcut(text))
            return std::unexpected(ShortcutValidationError{ShortcutValidationError::Kind::Invalid, std::string(text)});
        // " cmd+alt+a" and "Cmd+Alt+A" collide, but "Alt+Cmd+A" counts as different: neither the
        // order of parts nor spaces around an inner plus are normalised. The error carries the
        // later text of the pair.
        if (!seen.insert(ascii_text::lower(text_trim::trim(text))).second)
            return std::unexpected(
                ShortcutValidationError{ShortcutValidationError::Kind::Duplicate, std::string(text)});
    }
    return {};
}

}  // namespace velmont_core::settings_shortcuts

namespace velmont_core::json {

using settings_shortcuts::PaletteQuickSearchShortcuts;

// All three keys are required; the struct's default texts do not stand in for a missing one.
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
