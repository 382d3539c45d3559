#pragma once
// The menu bar, built from the shell's description of the menu and shown in
// the main window. The program's own items go to the shell's menu handler;
// the standard items are carried out here (Services and Hide Others have no
// counterpart on a Linux desktop and are left out).

#include <vector>

#include "platform/platform.hpp"

typedef struct _GtkApplication GtkApplication;

namespace velmont_deck::gtk {
class GtkPlatform;
}

namespace velmont_deck::gtk::menu_bar {

void install(GtkApplication* app, GtkPlatform* platform, const std::vector<velmont_deck::platform::Submenu>& menus);

// "CmdOrCtrl+," → "<Primary>comma"; empty when the text names no key.
std::string accelerator(std::string_view shortcut);

}  // namespace velmont_deck::gtk::menu_bar
