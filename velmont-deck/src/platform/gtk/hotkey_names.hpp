#pragma once
// Hot keys as keybinder (GTK accelerator syntax) and the desktop's shortcuts
// portal ("CTRL+ALT+a") name them.

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace velmont_deck::gtk::hotkey_names {

// "<Super><Alt>a" for {super|alt, "A"}; none for a key X has no name for.
std::optional<std::string> accelerator(const platform::HotKeyGrab& key);

// "LOGO+ALT+a" for {super|alt, "A"}: the shortcuts portal's trigger text.
std::optional<std::string> portal_trigger(const platform::HotKeyGrab& key);

}  // namespace velmont_deck::gtk::hotkey_names
