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

// Carries out a standard item, as the menu bar and the tray do; its title.
// Items without a counterpart here do nothing and have no title.
void run_standard(GtkPlatform& platform, velmont_deck::platform::MenuStandard standard);
const char* standard_title(velmont_deck::platform::MenuStandard standard);

// "CmdOrCtrl+," → "<Primary>comma"; empty when the text names no key.
std::string accelerator(std::string_view shortcut);

}  // namespace velmont_deck::gtk::menu_bar
