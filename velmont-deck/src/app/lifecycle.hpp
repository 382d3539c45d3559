#pragma once
// What the shell does with the platform's window, run, hot-key and menu
// events. Each handler runs on the main thread and drops every failure of a
// window, event or save operation.

#include <string_view>

#include "app/app_context.hpp"
#include "platform/platform.hpp"

namespace velmont_deck {

// Returns whether a requested close or hide goes ahead: closing the main
// window saves its geometry and hides the application instead; closing the
// palette, or its page hiding it, dismisses it; neither window is ever
// destroyed. Closing the install window stops a running installer.
bool handle_window_event(AppContext& app, std::string_view label, const platform::WindowEvent& event);

// Exit saves the main window's geometry and sends "app_exited"; reopen shows
// the main window (unless the palette is presenting) and tells every window
// "app-reopened".
void handle_run_event(AppContext& app, platform::RunEvent event);

// A press of one of the palette's global hot keys.
void handle_global_shortcut(AppContext& app, uint32_t hotkey_id);

// The handlers above and the menu's, given to the platform.
platform::Handlers shell_handlers(AppContext& app);

}  // namespace velmont_deck
