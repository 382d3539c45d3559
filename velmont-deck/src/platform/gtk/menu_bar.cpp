/*
 * Builds the application's menu bar from the platform's submenu descriptions and carries out the
 * chosen items. Building registers one application action per distinct item name and lets the menu
 * entries refer to it by that name. When an action fires, its callback passes an
 * application-defined item to the platform by id and looks a standard one up in a fixed table,
 * which also supplies standard titles and accelerators. The same table serves callers that run or
 * title a standard item without this menu bar.
 */
#include "platform/gtk/menu_bar.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <string>

#include "platform/gtk/gtk_platform.hpp"
#include "platform/gtk/hotkey_names.hpp"

namespace velmont_deck::gtk::menu_bar {

namespace {

using Item = velmont_deck::platform::MenuItem;
using Standard = velmont_deck::platform::MenuStandard;

// What an activated action needs later. The item is a copy, so the menu description may go away
// after the build; the platform is a bare pointer and must outlive the actions.
struct Action {
    GtkPlatform* platform;
    Item item;
};

// Does nothing when no view is active.
void editing(GtkPlatform& p, const char* command) {
    if (WebKitWebView* view = p.active_view()) webkit_web_view_execute_editing_command(view, command);
}

// `accel` may be null for an entry without a shortcut. `run` is a plain function pointer, so its
// lambdas capture nothing and get the platform as an argument.
struct StandardEntry {
    Standard standard;
    const char* action;
    const char* title;
    const char* accel;
    void (*run)(GtkPlatform&);
};

const StandardEntry standards[] = {
    {Standard::About, "about", "About", nullptr, [](GtkPlatform& p) { p.show_about(); }},
    {Standard::Hide, "hide", "Hide", nullptr, [](GtkPlatform& p) { (void)p.hide_app(); }},
    {Standard::ShowAll, "show-all", "Show All", nullptr, [](GtkPlatform& p) { (void)p.show_window("main"); }},
    {Standard::Quit, "quit", "Quit", "<Primary>q", [](GtkPlatform& p) { p.begin_exit(false); }},
    // The view handles its own editing keys; these are for the menu only.
    {Standard::Undo, "undo", "Undo", nullptr, [](GtkPlatform& p) { editing(p, WEBKIT_EDITING_COMMAND_UNDO); }},
    {Standard::Redo, "redo", "Redo", nullptr, [](GtkPlatform& p) { editing(p, WEBKIT_EDITING_COMMAND_REDO); }},
    {Standard::Cut, "cut", "Cut", nullptr, [](GtkPlatform& p) { editing(p, WEBKIT_EDITING_COMMAND_CUT); }},
    {Standard::Copy, "copy", "Copy", nullptr, [](GtkPlatform& p) { editing(p, WEBKIT_EDITING_COMMAND_COPY); }},
    {Standard::Paste, "paste", "Paste", nullptr, [](GtkPlatform& p) { editing(p, WEBKIT_EDITING_COMMAND_PASTE); }},
    {Standard::SelectAll, "select-all", "Select All", nullptr,
     [](GtkPlatform& p) { editing(p, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {Standard::Minimize, "minimize", "Minimize", nullptr, [](GtkPlatform& p) { p.iconify_active(); }},
    {Standard::Maximize, "maximize", "Maximize", nullptr, [](GtkPlatform& p) { p.toggle_maximize_active(); }},
    {Standard::CloseWindow, "close-window", "Close Window", "<Primary>w", [](GtkPlatform& p) { p.close_active(); }},
};

// Gives null for a standard item that the table lacks, so callers check before use.
const StandardEntry* standard_entry(Standard s) {
    for (const auto& e : standards)
        if (e.standard == s) return &e;
    return nullptr;
}

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* a = static_cast<Action*>(data);
    if (a->item.kind == Item::Kind::Own) {
        a->platform->on_menu_item(a->item.id);
    } else if (const StandardEntry* e = standard_entry(a->item.standard)) {
        e->run(*a->platform);
    }
}

void add_action(GtkApplication* app, GtkPlatform* platform, const std::string& name, const Item& item,
                const std::string& accel) {
    // The first item with a name wins: a second Copy entry in another menu shares the action
    // already there, and its own item and accelerator are not used.
    if (g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str())) return;
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    // Lives as long as the application.
    g_signal_connect(action, "activate", G_CALLBACK(on_activate), (new Action{platform, item}));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    // The action map holds its own reference, so the one from creation is given up.
    g_object_unref(action);
    if (!accel.empty()) {
        const char* accels[] = {accel.c_str(), nullptr};
        // The action is registered under its bare name, but accelerators and menu entries must
        // address it with the "app." prefix.
        gtk_application_set_accels_for_action(app, ("app." + name).c_str(), accels);
    }
}

}  // namespace

void run_standard(GtkPlatform& platform, Standard standard) {
    if (const StandardEntry* e = standard_entry(standard)) e->run(platform);
}

const char* standard_title(Standard standard) {
    const StandardEntry* e = standard_entry(standard);
    return e ? e->title : nullptr;
}

// Turns "CmdOrCtrl+Shift+K" into "<Primary><Shift>k". Modifier words match in any case, while the
// key keeps its spelling for the case-sensitive lookup.
std::string accelerator(std::string_view shortcut) {
    std::string accel;
    std::string key;
    std::size_t start = 0;
    while (start <= shortcut.size()) {
        std::size_t plus = shortcut.find('+', start);
        // "Ctrl++" names the plus key: an empty part at the end is the key.
        std::string part(shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        std::string lower;
        for (char c : part) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmdorcontrol" ||
            lower == "commandorctrl" || lower == "ctrl" || lower == "control")
            accel += "<Primary>";
        else if (lower == "cmd" || lower == "command" || lower == "super") accel += "<Super>";
        else if (lower == "alt" || lower == "option") accel += "<Alt>";
        else if (lower == "shift") accel += "<Shift>";
        else key = part;
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A shortcut without a key, such as an empty one, gives empty text, which `add_action` takes
    // as no accelerator.
    if (key.empty()) return {};
    // Modifiers are passed as 0 because `accel` already holds them; only the key's name is wanted
    // here.
    auto named = hotkey_names::accelerator(platform::HotKeyGrab{0, 0, key});
    return named ? accel + *named : std::string();
}

// `app` must already be registered, as GTK requires for setting a menu bar.
void install(GtkApplication* app, GtkPlatform* platform, const std::vector<velmont_deck::platform::Submenu>& menus) {
    GMenu* bar = g_menu_new();
    for (const auto& submenu : menus) {
        GMenu* sub = g_menu_new();
        GMenu* section = g_menu_new();
        // Ends the current section and starts a new one. Empty sections are dropped, so A,
        // separator, separator, B gives two sections and a leading or trailing separator adds
        // none.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const Item& item : submenu.items) {
            switch (item.kind) {
                case Item::Kind::Separator:
                    close_section();
                    break;
                case Item::Kind::Own: {
                    // The prefix keeps an item whose id is "quit" apart from the standard "quit"
                    // action. The id becomes part of an action name, so it must keep to letters,
                    // digits, "-" and ".".
                    const std::string name = "own-" + item.id;
                    add_action(app, platform, name, item, accelerator(item.shortcut));
                    g_menu_append(section, item.title.c_str(), ("app." + name).c_str());
                    break;
                }
                case Item::Kind::Standard: {
                    const StandardEntry* e = standard_entry(item.standard);
                    // Leaves out an item without a table entry, since it would have neither title
                    // nor action.
                    if (!e) break;
                    add_action(app, platform, e->action, item, e->accel ? e->accel : "");
                    g_menu_append(section, e->title, (std::string("app.") + e->action).c_str());
                    break;
                }
            }
        }
        // The last section has no separator after it and would be lost without this call. The call
        // leaves a fresh, empty section behind, which is released next.
        close_section();
        g_object_unref(section);
        g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

}  // namespace velmont_deck::gtk::menu_bar
