/*
 * Pins the accelerator texts of two separate translators: one takes modifier bits and a key name
 * for a global hot key, the other parses a menu shortcut joined with plus signs. Both results are
 * compared as text, so nothing is registered with the desktop.
 */
#include <gtest/gtest.h>

#include "platform/gtk/hotkey_names.hpp"
#include "platform/gtk/menu_bar.hpp"

namespace mod = velmont_deck::platform::modifier;
using velmont_deck::platform::HotKeyGrab;

TEST(HotKeyNames, KeysBecomeKeybinderAccelerators) {
    struct Case {
        uint32_t modifiers;
        const char* key;
        std::optional<std::string> accel;
    };
    // The order of the modifiers is fixed by the translator: super | alt gives <Alt><Super>, and
    // adding control puts <Control> in front.
    const Case cases[] = {
        {mod::super | mod::alt, "A", "<Alt><Super>a"},
        {mod::super | mod::alt | mod::control, "S", "<Control><Alt><Super>s"},
        {mod::shift, "KeyZ", "<Shift>z"},
        {mod::control, "Digit7", "<Control>7"},
        {mod::control, "Comma", "<Control>comma"},
        {mod::control, "Space", "<Control>space"},
        {0, "F12", "F12"},
        {0, "F25", std::nullopt},
        {mod::alt, "ArrowUp", "<Alt>Up"},
        {mod::alt, "PageDown", "<Alt>Page_Down"},
        {mod::alt, "Numpad5", "<Alt>KP_5"},
        {mod::alt, "NumEnter", "<Alt>KP_Enter"},
        {0, "MediaPlayPause", "XF86AudioPlay"},
        {0, "NoSuchKey", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmont_deck::gtk::hotkey_names::accelerator(HotKeyGrab{1, c.modifiers, c.key}), c.accel) << c.key;
}

TEST(HotKeyNames, MenuShortcutsBecomeGtkAccelerators) {
    namespace menu_bar = velmont_deck::gtk::menu_bar;
    EXPECT_EQ(menu_bar::accelerator("CmdOrCtrl+,"), "<Primary>comma");
    EXPECT_EQ(menu_bar::accelerator("Shift+CmdOrCtrl+P"), "<Shift><Primary>p");
    EXPECT_EQ(menu_bar::accelerator(""), "");
    // Modifiers without a key give the same empty text as no shortcut.
    EXPECT_EQ(menu_bar::accelerator("CmdOrCtrl+"), "");
}
