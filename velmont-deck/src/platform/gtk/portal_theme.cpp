/*
 * Follows the desktop's colour scheme over D-Bus without blocking. watch() starts creating a
 * proxy, on_proxy() subscribes to its changes and asks for the current value, and on_read() and
 * on_signal() both pass what they get through read_scheme() to the same heap-held callback.
 */
#include "platform/gtk/portal_theme.hpp"

#include <gio/gio.h>

#include <optional>

namespace velmont_deck::gtk::portal_theme {

namespace {

using Callback = std::function<void(bool)>;

// 1 prefers dark, 2 prefers light, 0 has no preference. The value may come
// wrapped in one or two variants.
std::optional<bool> read_scheme(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    // SettingChanged carries the number directly, while Read may wrap it once more: a reply of
    // (<<uint32 1>>) leaves <uint32 1> here, which one turn unwraps to 1, dark.
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    // Stays empty for 0, unknown numbers and other types, and the callers then report nothing.
    std::optional<bool> dark;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(v);
        if (scheme == 1) dark = true;
        else if (scheme == 2) dark = false;
    }
    g_variant_unref(v);
    return dark;
}

void on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer p) {
    if (g_strcmp0(signal, "SettingChanged") != 0) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
        if (auto dark = read_scheme(value)) (*static_cast<Callback*>(p))(*dark);
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer p) {
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
    // A failed or timed-out read is skipped; the callback is kept, as the signal handler still
    // uses it.
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (auto dark = read_scheme(value)) (*static_cast<Callback*>(p))(*dark);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer p) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (!proxy) {
        delete static_cast<Callback*>(p);
        return;
    }
    // The proxy and the callback stay for the life of the program.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(on_signal), p);
    g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, p);
}

}  // namespace

void watch(std::function<void(bool dark)> changed) {
    // Ownership of the callback passes to on_proxy(), which deletes it when no proxy can be made.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION,
                             G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                             nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", nullptr, on_proxy, new Callback(std::move(changed)));
}

}  // namespace velmont_deck::gtk::portal_theme
