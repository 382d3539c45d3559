#pragma once
// The palette's hot-key texts as the settings keep them, and the checks the
// shell runs before it turns them into registered hot keys.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core::settings_shortcuts {

// "Cmd+Alt+A": the main hot key, which toggles the palette.
std::string default_palette_shortcut();

// The three hot keys that open the palette straight into one search.
struct PaletteQuickSearchShortcuts {
    std::string all_resources = "Cmd+Alt+Ctrl+A";
    std::string skills = "Cmd+Alt+Ctrl+S";
    std::string commands = "Cmd+Alt+Ctrl+C";

    static PaletteQuickSearchShortcuts defaults() { return {}; }
    bool operator==(const PaletteQuickSearchShortcuts&) const = default;
};

enum class PaletteLaunchMode { Deck, AllResources, Skills, Commands };

// The first of the four texts that fails, exactly as stored.
struct ShortcutValidationError {
    enum class Kind { Invalid, Duplicate };
    Kind kind;
    std::string text;

    // "Invalid shortcut: <text>" or "Duplicate shortcut: <text>"; the
    // settings command tells the two apart by these prefixes.
    std::string message() const;
    bool operator==(const ShortcutValidationError&) const = default;
};

// Loose on purpose: any text with one part that is not a modifier word
// passes. The shell's hot-key parser is the strict check.
bool is_valid_shortcut(std::string_view text);

// Every text valid and no two alike (trimmed, ASCII case ignored), visited
// main key first, then all resources, skills, commands.
std::expected<void, ShortcutValidationError> validate_palette_shortcuts(std::string_view palette_shortcut,
                                                                         const PaletteQuickSearchShortcuts& quick);

}  // namespace velmont_core::settings_shortcuts

namespace velmont_core {

inline constexpr std::array<std::string_view, 4> palette_launch_mode_names{"deck", "allResources", "skills",
                                                                           "commands"};
template <>
constexpr std::span<const std::string_view> wire_names<settings_shortcuts::PaletteLaunchMode>() {
    return palette_launch_mode_names;
}

}  // namespace velmont_core

namespace velmont_core::json {

template <>
struct Codec<settings_shortcuts::PaletteQuickSearchShortcuts> {
    static Status read(const Value& v, settings_shortcuts::PaletteQuickSearchShortcuts& out, const Ctx& ctx);
    static Value write(const settings_shortcuts::PaletteQuickSearchShortcuts& s);
};

// Only ever written (the launch mode the palette's UI takes).
template <>
struct Codec<settings_shortcuts::PaletteLaunchMode> {
    static Value write(settings_shortcuts::PaletteLaunchMode m) { return Value(wire_name(m)); }
};

}  // namespace velmont_core::json
