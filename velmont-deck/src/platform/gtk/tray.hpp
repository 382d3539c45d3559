#pragma once
// The tray icon, which does the dock's job on Linux: a hidden application
// can always be brought back or quit from it. It is a StatusNotifierItem
// (libayatana-appindicator); a desktop without a tray host shows nothing,
// and the application goes on without it. Own items go to the shell's menu
// handler, standard ones are carried out as the menu bar does.

#include <vector>

#include "platform/platform.hpp"

namespace velmont_deck::gtk {
class GtkPlatform;
}

namespace velmont_deck::gtk::tray {

// Once, on the main thread, when the application starts; the icon lives as
// long as the program. A middle click chooses the first own item.
void install(GtkPlatform* platform, const std::vector<velmont_deck::platform::MenuItem>& items);

}  // namespace velmont_deck::gtk::tray
