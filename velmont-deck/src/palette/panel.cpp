/*
 * Splits each request in two: the caller's thread only takes a generation number, and a step
 * posted to the main thread does the window work. A step looks for the panel, asks where needed
 * whether the palette is visible, and then opens, re-presents or dismisses it. Opening stores in
 * the presentation state what to restore, and dismissing reads it back.
 */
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

bool have_panel(const Services& s) { return s.platform.is_panel(palette_label); }

}  // namespace

platform::Status setup_palette(const Services& s) {
    platform::Platform& p = s.platform;
    // A second call after a successful one changes nothing; a window left unconverted is not built
    // again, only offered to make_panel once more.
    if (have_panel(s)) return {};
    if (!p.window_exists(palette_label)) {
        if (auto built = p.create_window(palette_window_config()); !built) return built;
    }
    // A window that cannot become a panel stays hidden for good.
    (void)p.make_panel(palette_label);
    return {};
}

void show_palette(const Services& s) {
    // Numbered here rather than in the step, so requests rank by when they were made: if calls 1
    // and 2 both come before step 1 runs, step 1 is stale and does nothing.
    uint64_t g = s.presentation.request_show();
    (void)s.platform.post_main([s, g] { show_step(s, g); });
}

void toggle_palette(const Services& s) {
    uint64_t g = s.presentation.request_show();
    (void)s.platform.post_main([s, g] { toggle_step(s, g); });
}

void hide_palette(const Services& s) {
    uint64_t g = s.presentation.request_hide();
    (void)s.platform.post_main([s, g] { hide_step(s, g); });
}

bool main_is_focused(const Services& s) {
    auto focused = s.platform.window_focused(main_label);
    return focused && *focused;
}

RestoreTarget restore_target(const Services& s) {
    if (s.platform.app_hidden()) return RestoreTarget::HideApp;
    if (main_is_focused(s)) return RestoreTarget::FocusMain;
    return RestoreTarget::Nothing;
}

// The platform centres on the monitor that holds the pointer's or the
// focused window's workspace, which is the active screen.
void center_on_active_screen(const Services& s) { (void)s.platform.center_window(palette_label); }

void show_panel(const Services& s, uint64_t generation) {
    platform::Platform& p = s.platform;
    // Read before the panel is presented, because presenting it can take the focus from the main
    // window and the answer would then be Nothing.
    RestoreTarget target = restore_target(s);
    if (!s.presentation.start(generation, target)) return;
    center_on_active_screen(s);
    (void)p.present_panel(palette_label);
    // Only the palette comes into view over a hidden application.
    if (target == RestoreTarget::HideApp) (void)p.hide_window(main_label);
    // Reached only when a presentation starts, so showing a palette that is already visible does
    // not count as another engagement.
    telemetry::record_client_engagement(s.platform, s.telemetry);
}

void dismiss_panel(const Services& s, uint64_t generation) {
    platform::Platform& p = s.platform;
    auto target = s.presentation.complete(generation);
    if (!target) return;
    (void)p.hide_window(palette_label);
    bool have_main = p.window_exists(main_label);
    switch (*target) {
        case RestoreTarget::HideApp:
            // Undoes the hide_window of show_panel before the whole application is hidden.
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

void show_step(const Services& s, uint64_t generation) {
    platform::Platform& p = s.platform;
    // Completing puts the phase back to Idle, so a request without a panel does not stay active.
    if (!have_panel(s)) {
        (void)s.presentation.complete(generation);
        return;
    }
    auto visible = p.window_visible(palette_label);
    if (visible && *visible) {
        // While already Presenting, the target passed here is ignored: the palette may hold the
        // focus by now, and the first target is the one to restore.
        if (s.presentation.resume(generation, restore_target(s))) {
            center_on_active_screen(s);
            (void)p.present_panel(palette_label);
        }
        return;
    }
    show_panel(s, generation);
}

void toggle_step(const Services& s, uint64_t generation) {
    if (!have_panel(s)) {
        (void)s.presentation.complete(generation);
        return;
    }
    auto visible = s.platform.window_visible(palette_label);
    // A failed visibility query counts as not visible, so the toggle then opens.
    if (visible && *visible) dismiss_panel(s, generation);
    else show_panel(s, generation);
}

void hide_step(const Services& s, uint64_t generation) {
    if (!have_panel(s)) {
        (void)s.presentation.complete(generation);
        return;
    }
    dismiss_panel(s, generation);
}

}  // namespace imp
}  // namespace velmont_deck::palette
