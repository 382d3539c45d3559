/*
 * Turns a key name and its modifier bits into the texts that two hot key systems read: GTK
 * accelerators and portal triggers. Both public functions put their own modifier prefixes, in a
 * fixed order, before a key part from one shared lookup, so they accept the same key names and
 * both give nothing for an unknown one. The lookup handles letters, digits and function keys by
 * rule and leaves the rest to a table.
 */
#include "platform/gtk/hotkey_names.hpp"

#include <cctype>
#include <map>
#include <string_view>

namespace velmont_deck::gtk::hotkey_names {

namespace {

// Key names (both the short and the keyboard-code spellings) to X keysyms.
const std::map<std::string_view, std::string_view>& keysyms() {
    // Built once, on the first call; the views point at string literals, so they stay valid for
    // the whole run. Matching is case-sensitive: "Space" is found, "space" is not.
    static const std::map<std::string_view, std::string_view> table = {
        {"Space", "space"}, {"Tab", "Tab"}, {"Enter", "Return"}, {"Return", "Return"},
        {"Escape", "Escape"}, {"Esc", "Escape"}, {"Backspace", "BackSpace"}, {"Delete", "Delete"},
        {"Insert", "Insert"}, {"Up", "Up"}, {"ArrowUp", "Up"}, {"Down", "Down"}, {"ArrowDown", "Down"},
        {"Left", "Left"}, {"ArrowLeft", "Left"}, {"Right", "Right"}, {"ArrowRight", "Right"},
        {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
        {"CapsLock", "Caps_Lock"}, {"NumLock", "Num_Lock"}, {"ScrollLock", "Scroll_Lock"},
        {"PrintScreen", "Print"}, {"Pause", "Pause"},
        {"Comma", "comma"}, {",", "comma"}, {"Period", "period"}, {".", "period"}, {"Slash", "slash"},
        {"/", "slash"}, {"Backslash", "backslash"}, {"\\", "backslash"}, {"Semicolon", "semicolon"},
        {";", "semicolon"}, {"Quote", "apostrophe"}, {"'", "apostrophe"}, {"Backquote", "grave"},
        {"`", "grave"}, {"BracketLeft", "bracketleft"}, {"[", "bracketleft"}, {"BracketRight", "bracketright"},
        {"]", "bracketright"}, {"Minus", "minus"}, {"-", "minus"}, {"Equal", "equal"}, {"=", "equal"},
        {"NumEnter", "KP_Enter"}, {"NumpadEnter", "KP_Enter"}, {"NumEqual", "KP_Equal"},
        {"NumpadEqual", "KP_Equal"}, {"NumAdd", "KP_Add"}, {"NumpadAdd", "KP_Add"},
        {"NumSubtract", "KP_Subtract"}, {"NumpadSubtract", "KP_Subtract"}, {"NumMultiply", "KP_Multiply"},
        {"NumpadMultiply", "KP_Multiply"}, {"NumDivide", "KP_Divide"}, {"NumpadDivide", "KP_Divide"},
        {"NumDecimal", "KP_Decimal"}, {"NumpadDecimal", "KP_Decimal"},
        {"VolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeUp", "XF86AudioRaiseVolume"},
        {"VolumeDown", "XF86AudioLowerVolume"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
        {"VolumeMute", "XF86AudioMute"}, {"AudioVolumeMute", "XF86AudioMute"},
        {"MediaPlayPause", "XF86AudioPlay"}, {"MediaStop", "XF86AudioStop"},
        {"MediaTrackNext", "XF86AudioNext"}, {"MediaNextTrack", "XF86AudioNext"},
        {"MediaTrackPrevious", "XF86AudioPrev"}, {"MediaPrevTrack", "XF86AudioPrev"},
    };
    return table;
}

std::optional<std::string> keysym(std::string_view key) {
    // Keyboard-code spellings shrink to their last character and then take the same path as the
    // short ones: "KeyA" becomes "A" and comes out as "a", "Digit5" comes out as "5".
    if (key.starts_with("Key") && key.size() == 4) key.remove_prefix(3);
    if (key.starts_with("Digit") && key.size() == 6) key.remove_prefix(5);
    if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
        return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) return std::string(key);
    // "Numpad7" and "Num7" both give "KP_7". The exact length check lets longer names such as
    // "NumAdd" go on to the table.
    for (std::string_view pad : {"Numpad", "Num"})
        if (key.size() == pad.size() + 1 && key.starts_with(pad) &&
            std::isdigit(static_cast<unsigned char>(key.back())))
            return "KP_" + std::string(1, key.back());
    // A lone "F" has already been returned as a letter. "F12" gives n = 1 * 10 + 2 = 12 and
    // passes; "F25" gives none. Returning early loses nothing, as no table name of this length
    // starts with F.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        int n = 0;
        for (char c : key.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return std::string(key);
        return std::nullopt;
    }
    auto it = keysyms().find(key);
    if (it == keysyms().end()) return std::nullopt;
    return std::string(it->second);
}

}  // namespace

// Control and shift with "Digit5" give "<Shift><Control>5": the order of the tests sets the order
// of the text, so equal bits always give equal text.
std::optional<std::string> accelerator(const platform::HotKeyGrab& key) {
    auto sym = keysym(key.key);
    if (!sym) return std::nullopt;
    std::string accel;
    if (key.modifiers & platform::modifier::shift) accel += "<Shift>";
    if (key.modifiers & platform::modifier::control) accel += "<Control>";
    if (key.modifiers & platform::modifier::alt) accel += "<Alt>";
    if (key.modifiers & platform::modifier::super) accel += "<Super>";
    return accel + *sym;
}

// Only the modifiers are spelled differently here; the key keeps its X name, so control with
// "PageUp" gives "CTRL+Page_Up".
std::optional<std::string> portal_trigger(const platform::HotKeyGrab& key) {
    auto sym = keysym(key.key);
    if (!sym) return std::nullopt;
    std::string trigger;
    if (key.modifiers & platform::modifier::shift) trigger += "SHIFT+";
    if (key.modifiers & platform::modifier::control) trigger += "CTRL+";
    if (key.modifiers & platform::modifier::alt) trigger += "ALT+";
    if (key.modifiers & platform::modifier::super) trigger += "LOGO+";
    return trigger + *sym;
}

}  // namespace velmont_deck::gtk::hotkey_names
