#pragma once
// The palette window as a floating panel, and the show, hide and toggle
// requests. A request may come from any thread: it takes its generation
// from PalettePresentationState and posts one step to the main thread, which
// acts only while that generation is still the latest. Every window
// operation of the steps runs on the main thread, and no lock is held while
// the platform is called.

#include <cstdint>

#include "app/app_context.hpp"
#include "palette/presentation_state.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::palette {

inline constexpr std::string_view palette_label = "palette";

// 680 x 460, not resizable, no decorations, transparent, hidden, centred;
// the same page as the main window (the UI branches on the label).
platform::WindowConfig palette_window_config();

namespace imp {

// Builds the palette window unless it exists; turns it into the panel. A
// failed conversion is dropped: the window stays an ordinary hidden one and
// every later request ends at the missing panel.
platform::Status setup_palette(AppContext& app);

void show_palette(AppContext& app);
void toggle_palette(AppContext& app);
void hide_palette(AppContext& app);

// --- main-thread steps -------------------------------------------------------

// Whether the main window has the focus; no window or a failed query: false.
bool main_is_focused(AppContext& app);
RestoreTarget restore_target(AppContext& app);
void center_on_active_screen(AppContext& app);
void show_panel(AppContext& app, uint64_t generation);
void dismiss_panel(AppContext& app, uint64_t generation);

void show_step(AppContext& app, uint64_t generation);
void toggle_step(AppContext& app, uint64_t generation);
void hide_step(AppContext& app, uint64_t generation);

}  // namespace imp
}  // namespace velmont_deck::palette
