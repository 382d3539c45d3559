// The window, palette and paste commands of the shell. None of them can
// fail; their window work is posted to the main thread and not waited for.

#include "commands/commands.hpp"
#include "palette/panel.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/telemetry.hpp"
#include "windows/main_window.hpp"
#include "windows/paste.hpp"

namespace velmont_deck::commands {

namespace {

// The main window's UI calls it once after its first render: the window is
// created hidden so that it never shows an empty page.
IpcResult<void> cmd_show_main(const dispatch::Call& call) {
    AppContext& app = call.app();
    // No palette presentation still pending may start after this.
    app.palette_presentation().cancel();
    platform::Platform& p = app.platform();
    if (p.window_exists(main_window::label)) {
        (void)p.show_window(main_window::label);
        (void)p.focus_window(main_window::label);
    }
    palette::imp::hide_palette(app.palette_services());
    telemetry::record_client_engagement(app.platform(), app.telemetry());
    return {};
}

// The palette's UI calls it whenever it gains the focus.
IpcResult<palette::LaunchMode> cmd_take_palette_launch_mode(const dispatch::Call& call) {
    return call.app().palette_shortcuts().take_launch_mode();
}

IpcResult<void> cmd_toggle_palette(const dispatch::Call& call) {
    palette::imp::toggle_palette(call.app().palette_services());
    return {};
}

IpcResult<paste::PasteOutcome> cmd_paste_to_frontmost(const dispatch::Call& call) {
    return paste::imp::paste_to_frontmost(call.app().palette_services(), call.app().handler_pool());
}

}  // namespace

void register_shell_commands(dispatch::CommandTable& table) {
    table.add("cmd_show_main", cmd_show_main);
    table.add("cmd_take_palette_launch_mode", cmd_take_palette_launch_mode);
    table.add("cmd_toggle_palette", cmd_toggle_palette);
    table.add("cmd_paste_to_frontmost", cmd_paste_to_frontmost);
}

}  // namespace velmont_deck::commands
