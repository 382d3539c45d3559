#pragma once
// The palette window as a floating panel, and the show, hide and toggle
// requests. A request may come from any thread: it takes its generation
// from PalettePresentationState and posts one step to the main thread, which
// acts only while that generation is still the latest. Every window
// operation of the steps runs on the main thread, and no lock is held while
// the platform is called.

#include <cstdint>

#include "palette/presentation_state.hpp"
#include "palette/services.hpp"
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
platform::Status setup_palette(const Services& s);

void show_palette(const Services& s);
void toggle_palette(const Services& s);
void hide_palette(const Services& s);

// --- main-thread steps -------------------------------------------------------

// Whether the main window has the focus; no window or a failed query: false.
bool main_is_focused(const Services& s);
RestoreTarget restore_target(const Services& s);
void center_on_active_screen(const Services& s);
void show_panel(const Services& s, uint64_t generation);
void dismiss_panel(const Services& s, uint64_t generation);

void show_step(const Services& s, uint64_t generation);
void toggle_step(const Services& s, uint64_t generation);
void hide_step(const Services& s, uint64_t generation);

}  // namespace imp
}  // namespace velmont_deck::palette
