/*
 * Builds a menu from the given items and hangs it on an application indicator. Each entry that is
 * not a separator carries its own heap-allocated record, which the activate handler uses to send
 * the choice to the platform or to the menu bar's standard actions. The menu is complete before
 * the indicator gets it, and the indicator turns active last.
 */
#include "platform/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "base/app_config.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "platform/gtk/menu_bar.hpp"

namespace velmont_deck::gtk::tray {

namespace {

using Item = velmont_deck::platform::MenuItem;

struct Action {
    GtkPlatform* platform;
    // A copy, because the vector passed to install may be gone when the entry is chosen.
    Item item;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Action*>(data);
    if (a->item.kind == Item::Kind::Own) a->platform->on_menu_item(a->item.id);
    else menu_bar::run_standard(*a->platform, a->item.standard);
}

}  // namespace

void install(GtkPlatform* platform, const std::vector<Item>& items) {
    if (items.empty()) return;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first_own = nullptr;
    for (const Item& item : items) {
        GtkWidget* entry = nullptr;
        switch (item.kind) {
            case Item::Kind::Separator:
                entry = gtk_separator_menu_item_new();
                break;
            case Item::Kind::Own:
                entry = gtk_menu_item_new_with_label(item.title.c_str());
                if (!first_own) first_own = entry;
                break;
            case Item::Kind::Standard: {
                const char* title = menu_bar::standard_title(item.standard);
                // A standard item without a title here is left out; the continue moves on to the
                // next item.
                if (!title) continue;
                entry = gtk_menu_item_new_with_label(title);
                break;
            }
        }
        // The closure owns the Action and deletes it when the handler is disconnected, as when the
        // entry is destroyed.
        if (item.kind != Item::Kind::Separator)
            g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), new Action{platform, item},
                                  [](gpointer p, GClosure*) { delete static_cast<Action*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    const std::string id(velmont_core::app_config::bundle_identifier);
    // Kept for the life of the program, like the menu it shows.
    AppIndicator* indicator =
        app_indicator_new(id.c_str(), gtk_window_get_default_icon_name(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, std::string(velmont_core::app_config::product_name).c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Without an own item, a middle click gets no target.
    if (first_own) app_indicator_set_secondary_activate_target(indicator, first_own);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace velmont_deck::gtk::tray
