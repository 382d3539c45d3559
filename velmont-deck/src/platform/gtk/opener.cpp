// Opening links and files with the desktop's applications through GIO:
// programs start from their desktop entries' argument vectors, never
// through a shell.

#include <gio/gio.h>

#include "platform/gtk/gtk_platform.hpp"

namespace velmont_deck::gtk {

using platform::Status;

namespace {

// Takes ownership of the error and frees it, so callers must not touch it afterwards. The fallback
// serves when there is no error or it has no message.
std::string take_error(GError* error, const std::string& fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

Status launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    return std::unexpected(take_error(error, "nothing can open " + uri));
}

// The installed application with this name (as its menu shows it) or this
// desktop-entry id.
GAppInfo* find_app(std::string_view name) {
    const std::string wanted(name);
    // The list holds a reference to each entry and is released whole below, so the match takes one
    // of its own, which the caller must drop.
    GList* all = g_app_info_get_all();
    GAppInfo* found = nullptr;
    for (GList* l = all; l && !found; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        const char* id = g_app_info_get_id(info);
        const char* shown = g_app_info_get_display_name(info);
        const char* plain = g_app_info_get_name(info);
        // Matches are exact, case included, and the first one ends the loop. The id may come
        // without its suffix: "firefox" finds "firefox.desktop".
        if ((plain && wanted == plain) || (shown && wanted == shown) ||
            (id && (wanted == id || wanted + ".desktop" == id)))
            found = G_APP_INFO(g_object_ref(info));
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

}  // namespace

Status GtkPlatform::open_url(std::string_view url) { return launch_default(std::string(url)); }

Status GtkPlatform::open_path(std::string_view path, std::optional<std::string_view> app) {
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    gchar* uri = g_file_get_uri(file);
    Status result;
    if (!app) {
        result = launch_default(uri);
    } else if (GAppInfo* info = find_app(*app)) {
        // The list only borrows the file: g_list_free() frees the nodes alone, and the file's one
        // reference is dropped at the end, on every branch.
        GList* files = g_list_append(nullptr, file);
        GError* error = nullptr;
        if (!g_app_info_launch(info, files, nullptr, &error))
            result = std::unexpected(take_error(error, "could not start " + std::string(*app)));
        g_list_free(files);
        g_object_unref(info);
    } else {
        result = std::unexpected("no application named " + std::string(*app) + " is installed");
    }
    g_free(uri);
    g_object_unref(file);
    return result;
}

// Blocks the caller while the file manager answers, for up to three seconds once the call is made.
Status GtkPlatform::reveal_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    const std::string item(uri);
    g_free(uri);
    // The file manager selects the item when it speaks the FileManager1
    // interface; otherwise its folder is opened.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        const gchar* items[] = {item.c_str(), nullptr};
        // Errors are not asked for: a null reply, be it a timeout or a missing service, leads to
        // the folder fallback.
        GVariant* shown = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        g_object_unref(bus);
        if (shown) {
            g_variant_unref(shown);
            return {};
        }
    }
    // For "/home/a/b.txt" this opens "/home/a", without selecting the file.
    GFile* parent = g_file_new_for_path(path.parent_path().c_str());
    gchar* folder = g_file_get_uri(parent);
    g_object_unref(parent);
    Status opened = launch_default(folder);
    g_free(folder);
    return opened;
}

}  // namespace velmont_deck::gtk
