#pragma once
// The application menu. The shell describes it and decides what its own
// items do; the platform builds it from the description and reports the id
// of an own item when it is chosen.

#include <string>
#include <string_view>
#include <vector>

#include "palette/services.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::menu {

using Standard = platform::MenuStandard;
using Item = platform::MenuItem;
using Submenu = platform::Submenu;

// The application menu (titled with the product name), Edit, View, Window.
std::vector<Submenu> build_menu();

// The tray icon's menu, which does the dock's job: "Show Velmont Deck"
// ("show-main"), "Command Palette" ("command-palette") and Quit.
std::vector<Item> build_tray_menu();

// "settings" and "check-updates" cancel any palette presentation, show and
// focus the main window and tell the UI ("menu-open-config",
// "menu-check-updates"); "show-main" does the same and tells it
// "app-reopened", as a reopen from the dock does; "command-palette" toggles
// the palette. Other ids do nothing. Runs on the main thread; failures are
// dropped.
void handle_menu_event(const palette::Services& s, std::string_view id);

}  // namespace velmont_deck::menu
