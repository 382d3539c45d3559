#include "palette/panel.hpp"

#include "runtime/telemetry.hpp"

namespace velmont_deck::palette {

platform::WindowConfig palette_window_config() {
    platform::WindowConfig c;
    c.label = std::string(palette_label);
    c.title = "Command Palette";
    c.page = "index.html";
    c.width = 680;
    c.height = 460;
    c.resizable = false;
    c.decorations = false;
    c.transparent = true;
    c.visible = false;
    c.centered = true;
    return c;
}

namespace imp {

namespace {

constexpr std::string_view main_label = "main";

bool have_panel(AppContext& app) { return app.platform().is_panel(palette_label); }

}  // namespace

platform::Status setup_palette(AppContext& app) {
    platform::Platform& p = app.platform();
    if (have_panel(app)) return {};
    if (!p.window_exists(palette_label)) {
        if (auto built = p.create_window(palette_window_config()); !built) return built;
    }
    // A window that cannot become a panel stays hidden for good.
    (void)p.make_panel(palette_label);
    return {};
}

void show_palette(AppContext& app) {
    uint64_t g = app.palette_presentation().request_show();
    (void)app.platform().post_main([&app, g] { show_step(app, g); });
}

void toggle_palette(AppContext& app) {
    uint64_t g = app.palette_presentation().request_show();
    (void)app.platform().post_main([&app, g] { toggle_step(app, g); });
}

void hide_palette(AppContext& app) {
    uint64_t g = app.palette_presentation().request_hide();
    (void)app.platform().post_main([&app, g] { hide_step(app, g); });
}

bool main_is_focused(AppContext& app) {
    auto focused = app.platform().window_focused(main_label);
    return focused && *focused;
}

RestoreTarget restore_target(AppContext& app) {
    if (app.platform().app_hidden()) return RestoreTarget::HideApp;
    if (main_is_focused(app)) return RestoreTarget::FocusMain;
    return RestoreTarget::Nothing;
}

// The platform centres on the monitor that holds the pointer's or the
// focused window's workspace, which is the active screen.
void center_on_active_screen(AppContext& app) { (void)app.platform().center_window(palette_label); }

void show_panel(AppContext& app, uint64_t generation) {
    platform::Platform& p = app.platform();
    RestoreTarget target = restore_target(app);
    if (!app.palette_presentation().start(generation, target)) return;
    center_on_active_screen(app);
    (void)p.present_panel(palette_label);
    // Only the palette comes into view over a hidden application.
    if (target == RestoreTarget::HideApp) (void)p.hide_window(main_label);
    telemetry::record_client_engagement(app);
}

void dismiss_panel(AppContext& app, uint64_t generation) {
    platform::Platform& p = app.platform();
    auto target = app.palette_presentation().complete(generation);
    if (!target) return;
    (void)p.hide_window(palette_label);
    bool have_main = p.window_exists(main_label);
    switch (*target) {
        case RestoreTarget::HideApp:
            if (have_main) (void)p.show_window(main_label);
            (void)p.hide_app();
            break;
        case RestoreTarget::FocusMain:
            if (have_main) (void)p.focus_window(main_label);
            break;
        case RestoreTarget::Nothing:
            break;
    }
}

void show_step(AppContext& app, uint64_t generation) {
    platform::Platform& p = app.platform();
    if (!have_panel(app)) {
        (void)app.palette_presentation().complete(generation);
        return;
    }
    auto visible = p.window_visible(palette_label);
    if (visible && *visible) {
        if (app.palette_presentation().resume(generation, restore_target(app))) {
            center_on_active_screen(app);
            (void)p.present_panel(palette_label);
        }
        return;
    }
    show_panel(app, generation);
}

void toggle_step(AppContext& app, uint64_t generation) {
    if (!have_panel(app)) {
        (void)app.palette_presentation().complete(generation);
        return;
    }
    auto visible = app.platform().window_visible(palette_label);
    if (visible && *visible) dismiss_panel(app, generation);
    else show_panel(app, generation);
}

void hide_step(AppContext& app, uint64_t generation) {
    if (!have_panel(app)) {
        (void)app.palette_presentation().complete(generation);
        return;
    }
    dismiss_panel(app, generation);
}

}  // namespace imp
}  // namespace velmont_deck::palette
