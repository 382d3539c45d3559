#pragma once
// The application menu. The shell describes it and decides what its own
// items do; the platform builds it from this description (standard items
// with the platform's usual titles, shortcuts and actions) and reports the
// id of an own item when it is chosen.

#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"

namespace velmont_deck::menu {

// Items whose action is the platform's own.
enum class Standard {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    CloseWindow,
};

struct Item {
    enum class Kind { Own, Standard, Separator };
    Kind kind = Kind::Separator;
    // For own items: the id reported when chosen, the title and the
    // shortcut in hot-key text ("CmdOrCtrl+," — Ctrl on Linux), or empty.
    std::string id;
    std::string title;
    std::string shortcut;
    // For standard items.
    menu::Standard standard = menu::Standard::About;
};

struct Submenu {
    std::string title;
    std::vector<Item> items;
};

// The application menu (titled with the product name), Edit, View, Window.
std::vector<Submenu> build_menu();

// "settings" and "check-updates" cancel any palette presentation, show and
// focus the main window and tell the UI ("menu-open-config",
// "menu-check-updates"); "command-palette" toggles the palette. Other ids do
// nothing. Runs on the main thread; failures are dropped.
void handle_menu_event(AppContext& app, std::string_view id);

}  // namespace velmont_deck::menu
