#pragma once
// One window of the GTK platform: the GTK window, its web view and what the
// platform remembers about it. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
};

}  // namespace velmont_deck::gtk
