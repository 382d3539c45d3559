#pragma once
// One window of the GTK platform: the GTK window, its web view and what the
// platform remembers about it. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/gtk/gtk_platform.hpp"

namespace velmont_deck::gtk {

struct GtkPlatform::Window {
    GtkPlatform* owner = nullptr;
    std::string label;
    platform::WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkCssProvider* css = nullptr;
    bool panel = false;
    // Drawn see-through, under a compositing window manager.
    bool see_through = false;
    // The view's background as last set, for a view made anew.
    std::optional<GdkRGBA> view_background;
    // The page's web process has ended and the page has not come back yet.
    bool page_gone = false;
    // The long texts the page handed over to be spliced into its calls, by
    // the page's own numbers: gone with the page.
    std::map<std::uint64_t, std::string> kept_texts;
};

}  // namespace velmont_deck::gtk
