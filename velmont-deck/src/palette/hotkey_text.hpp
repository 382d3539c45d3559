#pragma once
// Hot-key texts such as "Cmd+Alt+Ctrl+S" turned into what the global hot-key
// service grabs. The parser is stricter than the settings rule: parts are
// split at "+" and trimmed, an empty part is refused, modifier words come
// first (Cmd, Command, Super and the CmdOrCtrl forms all mean the Command
// key, grabbed as Super; Alt, Option; Ctrl, Control; Shift), then exactly one
// key name. Words compare without regard to ASCII case.
//
// The id is made from the modifiers and the key alone, so two texts for one
// hot key ("Cmd+Alt+K", "alt + command + k") get one id, and a press is
// told by it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"

namespace velmont_deck::palette {

// None when the text does not name a hot key.
std::optional<platform::HotKeyGrab> parse_hotkey(std::string_view text);

}  // namespace velmont_deck::palette
