/*
 * Describes the application and tray menus as plain data and turns the id of a chosen item into an
 * action. The ids given to own items in the two builders are the strings the handler compares, so
 * a changed id must change in both places. Standard items are given no id here and have no branch
 * in the handler. Three of the four own ids raise the main window through one shared helper; the
 * fourth toggles the palette.
 */
#include "windows/menu.hpp"

#include "base/app_config.hpp"
#include "palette/panel.hpp"
#include "runtime/telemetry.hpp"
#include "windows/main_window.hpp"

namespace velmont_deck::menu {

namespace app_config = velmont_core::app_config;

namespace {

Item own(std::string id, std::string title, std::string shortcut = {}) {
    Item i;
    i.kind = Item::Kind::Own;
    i.id = std::move(id);
    i.title = std::move(title);
    i.shortcut = std::move(shortcut);
    return i;
}

Item standard(Standard s) {
    Item i;
    i.kind = Item::Kind::Standard;
    i.standard = s;
    return i;
}

// Relies on a default-constructed Item being a separator, so the defaults of Item decide what this
// gives.
Item separator() { return Item{}; }

void show_main_and_tell(const palette::Services& s, std::string_view event) {
    // The cancel comes first, before the main window is shown. The event goes out even when there
    // is no main window to show or focus.
    s.presentation.cancel();
    platform::Platform& p = s.platform;
    if (p.window_exists(main_window::label)) {
        (void)p.show_window(main_window::label);
        (void)p.focus_window(main_window::label);
    }
    (void)p.emit(event, nullptr);
}

}  // namespace

std::vector<Submenu> build_menu() {
    return {
        {std::string(app_config::product_name),
         {standard(Standard::About), separator(), own("check-updates", "Check for Updates\u2026"), separator(),
          own("settings", "Settings\u2026", "CmdOrCtrl+,"), separator(), standard(Standard::Services), separator(),
          standard(Standard::Hide), standard(Standard::HideOthers), standard(Standard::ShowAll), separator(),
          standard(Standard::Quit)}},
        {"Edit",
         {standard(Standard::Undo), standard(Standard::Redo), separator(), standard(Standard::Cut),
          standard(Standard::Copy), standard(Standard::Paste), standard(Standard::SelectAll)}},
        {"View", {own("command-palette", "Command Palette")}},
        {"Window",
         {standard(Standard::Minimize), standard(Standard::Maximize), separator(), standard(Standard::CloseWindow)}},
    };
}

std::vector<Item> build_tray_menu() {
    return {own("show-main", "Show " + std::string(app_config::product_name)), own("command-palette", "Command Palette"),
            separator(), standard(Standard::Quit)};
}

void handle_menu_event(const palette::Services& s, std::string_view id) {
    if (id == "settings") show_main_and_tell(s, "menu-open-config");
    else if (id == "show-main") {
        show_main_and_tell(s, "app-reopened");
        // Recorded for this id alone, after the window and the event have been dealt with.
        telemetry::record_client_engagement(s.platform, s.telemetry);
    }
    else if (id == "check-updates") show_main_and_tell(s, "menu-check-updates");
    else if (id == "command-palette") palette::imp::toggle_palette(s);
}

}  // namespace velmont_deck::menu
