#pragma once
// Hot keys as keybinder (GTK accelerator syntax) names them.

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace velmont_deck::gtk::hotkey_names {

// "<Super><Alt>a" for {super|alt, "A"}; none for a key X has no name for.
std::optional<std::string> accelerator(const platform::HotKeyGrab& key);

}  // namespace velmont_deck::gtk::hotkey_names
