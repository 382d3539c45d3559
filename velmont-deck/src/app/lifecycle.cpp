#include "app/lifecycle.hpp"

#include "install/install_window.hpp"
#include "install/installer.hpp"
#include "palette/panel.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/telemetry.hpp"
#include "windows/appearance.hpp"
#include "windows/main_window.hpp"
#include "windows/menu.hpp"

namespace velmont_deck {

using platform::WindowEvent;

bool handle_window_event(AppContext& app, std::string_view label, const WindowEvent& event) {
    platform::Platform& p = app.platform();
    switch (event.kind) {
        case WindowEvent::Kind::ThemeChanged:
            // Only the window's own background: the page paints the web view.
            if (label != palette::palette_label)
                (void)p.set_window_background(label, appearance::background_for(event.theme));
            return true;
        case WindowEvent::Kind::FocusGained:
            if (label == main_window::label) telemetry::record_client_engagement(app.platform(), app.telemetry());
            return true;
        case WindowEvent::Kind::FocusLost:
            if (label == palette::palette_label) palette::imp::hide_palette(app.palette_services());
            return true;
        case WindowEvent::Kind::HideRequested:
            // The palette goes away only through its dismissal, which gives
            // back what was in front before it and keeps its requests ordered.
            if (label == palette::palette_label) {
                palette::imp::hide_palette(app.palette_services());
                return false;
            }
            return true;
        case WindowEvent::Kind::CloseRequested:
            if (label == main_window::label) {
                main_window::persist_main_window(app.platform());
                (void)p.hide_app();
                return false;
            }
            // The panel lives as long as the process: however it is closed
            // (Ctrl+W, the window manager, the page), it is dismissed, so the
            // next hot key finds it and the restore target is honoured.
            if (label == palette::palette_label) {
                palette::imp::hide_palette(app.palette_services());
                return false;
            }
            // The install window is destroyed; its installer must not run on.
            if (label == install_window::label) install_window::kill_active(app.install_state());
            return true;
    }
    return true;
}

void handle_run_event(AppContext& app, platform::RunEvent event) {
    platform::Platform& p = app.platform();
    switch (event) {
        case platform::RunEvent::Exit:
            main_window::persist_main_window(app.platform());
            if (app.telemetry().enabled() && app.telemetry().analytics_configured()) {
                (void)telemetry::track(app.platform(), app.telemetry(), "app_exited");
                p.flush_analytics();
            }
            return;
        case platform::RunEvent::Reopen:
            if (!app.palette_presentation().active() && p.window_exists(main_window::label)) {
                (void)p.show_window(main_window::label);
                (void)p.focus_window(main_window::label);
            }
            (void)app.emit("app-reopened");
            telemetry::record_client_engagement(app.platform(), app.telemetry());
            return;
    }
}

void handle_global_shortcut(AppContext& app, uint32_t hotkey_id) {
    palette::handle_shortcut_press(app.palette_services(), hotkey_id);
}

platform::Handlers shell_handlers(AppContext& app) {
    platform::Handlers h;
    h.window = [&app](const std::string& label, const WindowEvent& e) { return handle_window_event(app, label, e); };
    h.run = [&app](platform::RunEvent e) { handle_run_event(app, e); };
    h.hotkey = [&app](uint32_t id) { handle_global_shortcut(app, id); };
    h.menu = [&app](const std::string& id) { menu::handle_menu_event(app.palette_services(), id); };
    h.hotkeys_failed = [&app](const std::string& reason) {
        palette::report_hotkeys_unavailable(app.palette_services(), reason);
    };
    return h;
}

}  // namespace velmont_deck
