#pragma once
// The application menu. The shell describes it and decides what its own
// items do; the platform builds it from the description and reports the id
// of an own item when it is chosen.

#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::menu {

using Standard = platform::MenuStandard;
using Item = platform::MenuItem;
using Submenu = platform::Submenu;

// The application menu (titled with the product name), Edit, View, Window.
std::vector<Submenu> build_menu();

// "settings" and "check-updates" cancel any palette presentation, show and
// focus the main window and tell the UI ("menu-open-config",
// "menu-check-updates"); "command-palette" toggles the palette. Other ids do
// nothing. Runs on the main thread; failures are dropped.
void handle_menu_event(AppContext& app, std::string_view id);

}  // namespace velmont_deck::menu
