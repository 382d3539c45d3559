/*
 * Creates the install window hidden, later places it over the main window and brings it up, and
 * writes the pending install context as JSON. Building and showing are separate calls:
 * build_install_window has to come first, as show_install_window creates nothing and only
 * addresses a window by its label. The codecs go one way, to JSON, and InstallContext hands its
 * update to to_value.
 */
#include "install/install_window.hpp"

#include "windows/appearance.hpp"
#include "windows/main_window.hpp"

namespace velmont_deck::install_window {

platform::Status build_install_window(platform::Platform& p) {
    if (p.window_exists(label)) return {};
    platform::WindowConfig config;
    config.label = std::string(label);
    config.title = "Install Skills";
    config.page = "index.html";
    config.width = 760;
    config.height = 620;
    config.min_width = 560;
    config.min_height = 420;
    config.resizable = true;
    config.visible = false;
    // The parent is named only when the main window exists, so this window can also be built
    // without one.
    if (p.window_exists(main_window::label)) config.parent = std::string(main_window::label);
    if (auto made = p.create_window(config); !made) {
        // Another opener built it in the meantime.
        if (p.window_exists(label)) return {};
        return made;
    }
    // A theme that cannot be read counts as light.
    bool dark = p.window_theme(label).value_or(platform::Theme::Light) == platform::Theme::Dark;
    appearance::sync_webview_background(p, label, dark);
    return {};
}

void show_install_window(platform::Platform& p) {
    auto main_position = p.outer_position(main_window::label);
    auto main_size = p.outer_size(main_window::label);
    auto own_size = p.outer_size(label);
    if (main_position && main_size && own_size) {
        double scale = p.scale_factor(main_window::label).value_or(1.0);
        // A scale of zero or less would spoil the divisions below.
        if (scale <= 0) scale = 1.0;
        // Position and sizes are all divided by the main window's scale before centring: at scale
        // 2, a main window at x 200 and 2400 wide with an install window 1520 wide gives 100 +
        // (1200 - 760) * 0.5 = 320.
        double x = main_position->x / scale + (main_size->width / scale - own_size->width / scale) * 0.5;
        double y = main_position->y / scale + (main_size->height / scale - own_size->height / scale) * 0.5;
        (void)p.set_outer_position(label, x, y);
    } else {
        (void)p.center_window(label);
    }
    (void)p.show_window(label);
    (void)p.focus_window(label);
}

}  // namespace velmont_deck::install_window

namespace velmont_core::json {

using velmont_deck::install_window::InstallContext;
using velmont_deck::install_window::UpdateTarget;

Value Codec<UpdateTarget>::write(const UpdateTarget& u) {
    Value o = Value::object(7);
    o.push("provider", u.provider);
    o.push("installRef", u.install_ref);
    o.push("name", u.name);
    o.push("scope", to_value(u.scope));
    o.push("sourceId", to_value(u.source_id));
    o.push("destSubpath", to_value(u.dest_subpath));
    o.push("slug", to_value(u.slug));
    return o;
}

Value Codec<InstallContext>::write(const InstallContext& c) {
    Value o = Value::object(3);
    o.push("workspaceId", to_value(c.workspace_id));
    o.push("workspaceLabel", to_value(c.workspace_label));
    o.push("update", to_value(c.update));
    return o;
}

}  // namespace velmont_core::json
