/*
 * Parses hotkey text such as "Ctrl+Shift+K" into the modifiers, key name and id of a grab.
 * parse_hotkey cuts the text at each "+", and tries every piece first as a modifier and then as a
 * key from a table built once. Different spellings of one combination lead to the same table
 * index, and so to the same id.
 */
#include "palette/hotkey_text.hpp"

#include <array>
#include <string>
#include <vector>

#include "base/ascii_text.hpp"
#include "base/text_trim.hpp"

namespace velmont_deck::palette {

namespace modifier = platform::modifier;
namespace ascii_text = velmont_core::ascii_text;

namespace {

// Expects lower-case input. No match is not an error here: the caller then looks the word up as a
// key. The "cmdorctrl" family means super, never control.
std::optional<uint32_t> modifier_of(std::string_view lower) {
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 12> words{{
        {"cmd", modifier::super},
        {"command", modifier::super},
        {"super", modifier::super},
        {"cmdorctrl", modifier::super},
        {"cmdorcontrol", modifier::super},
        {"commandorctrl", modifier::super},
        {"commandorcontrol", modifier::super},
        {"alt", modifier::alt},
        {"option", modifier::alt},
        {"ctrl", modifier::control},
        {"control", modifier::control},
        {"shift", modifier::shift},
    }};
    for (const auto& [word, bit] : words)
        if (word == lower) return bit;
    return std::nullopt;
}

// Canonical key names, in a fixed order: a key's index is part of the id.
struct KeyTable {
    // Append new keys at the end: an insertion shifts the index, and with it the id, of every key
    // after it.
    std::vector<std::string> canonical;
    // (lower-case spelling, index into canonical)
    std::vector<std::pair<std::string, std::size_t>> spellings;

    // The spelling is stored before the name is pushed, while the size is still the new key's
    // index.
    std::size_t add(std::string name) {
        spellings.emplace_back(ascii_text::lower(name), canonical.size());
        canonical.push_back(std::move(name));
        return canonical.size() - 1;
    }
    void alias(std::string_view spelling, std::size_t index) { spellings.emplace_back(ascii_text::lower(spelling), index); }

    KeyTable() {
        // Each key is added once and its alias points to the same index, so "K" and "KeyK" are one
        // key. Letters take 0 to 25 and digits 26 to 35.
        for (char c = 'A'; c <= 'Z'; ++c) alias("Key" + std::string(1, c), add(std::string(1, c)));
        for (char c = '0'; c <= '9'; ++c) alias("Digit" + std::string(1, c), add(std::string(1, c)));
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> punctuation{{
            {"Comma", ","},
            {"Period", "."},
            {"Slash", "/"},
            {"Semicolon", ";"},
            {"Quote", "'"},
            {"BracketLeft", "["},
            {"BracketRight", "]"},
            {"Backslash", "\\"},
            {"Backquote", "`"},
            {"Minus", "-"},
            {"Equal", "="},
        }};
        // The word is the canonical name and the character the alias: "," is reported as "Comma".
        for (const auto& [name, ch] : punctuation) alias(ch, add(std::string(name)));
        alias("Space", add("Space"));
        add("Tab");
        alias("Return", add("Enter"));
        alias("Esc", add("Escape"));
        add("Backspace");
        alias("Del", add("Delete"));
        add("Insert");
        for (std::string_view arrow : {"Up", "Down", "Left", "Right"})
            alias("Arrow" + std::string(arrow), add(std::string(arrow)));
        for (std::string_view name : {"Home", "End", "PageUp", "PageDown", "PrintScreen"}) add(std::string(name));
        for (int f = 1; f <= 24; ++f) add("F" + std::to_string(f));
        for (std::string_view name : {"CapsLock", "NumLock", "ScrollLock"}) add(std::string(name));
        // Numpad keys get entries of their own, so "Num1" and "1" have different ids.
        for (char c = '0'; c <= '9'; ++c) alias("Numpad" + std::string(1, c), add("Num" + std::string(1, c)));
        for (std::string_view op : {"Add", "Subtract", "Multiply", "Divide", "Decimal", "Enter", "Equal"})
            alias("Numpad" + std::string(op), add("Num" + std::string(op)));
        for (std::string_view name : {"VolumeUp", "VolumeDown", "VolumeMute"})
            alias("Audio" + std::string(name), add(std::string(name)));
        for (std::string_view name : {"MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"})
            add(std::string(name));
    }

    // The first match wins, so the second "space" entry, made by the alias above, changes nothing.
    std::optional<std::size_t> find(std::string_view lower) const {
        for (const auto& [spelling, index] : spellings)
            if (spelling == lower) return index;
        return std::nullopt;
    }
};

// Built on first use, which C++ makes safe across threads, and only read afterwards.
const KeyTable& keys() {
    static const KeyTable table;
    return table;
}

}  // namespace

std::optional<platform::HotKeyGrab> parse_hotkey(std::string_view text) {
    uint32_t mods = 0;
    std::optional<std::size_t> key;
    std::size_t pos = 0;
    for (;;) {
        std::size_t plus = text.find('+', pos);
        std::string_view part = velmont_core::text_trim::trim(text.substr(pos, plus == std::string_view::npos ? plus : plus - pos));
        // An empty piece rejects "", "Ctrl+" and "Ctrl++". A piece after the key rejects "A+B" and
        // also "K+Ctrl", so the key must come last.
        if (part.empty() || key) return std::nullopt;
        std::string lower = ascii_text::lower(part);
        if (auto bit = modifier_of(lower)) {
            // A repeated modifier sets the same bit again and does no harm.
            mods |= *bit;
        } else {
            key = keys().find(lower);
            if (!key) return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        pos = plus + 1;
    }
    // Modifiers alone, as in "Ctrl+Shift", are no hotkey; a key without modifiers is accepted.
    if (!key) return std::nullopt;
    platform::HotKeyGrab grab;
    grab.modifiers = mods;
    grab.key = keys().canonical[*key];
    // Modifiers sit above bit 15 and the key below, counted from 1 so that a bare "A" gives 1 and
    // not 0. "Comma" has index 36, so its low part is 37.
    grab.id = (mods << 16) | static_cast<uint32_t>(*key + 1);
    return grab;
}

}  // namespace velmont_deck::palette
