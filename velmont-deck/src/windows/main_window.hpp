#pragma once
// The main window: its configuration, and its size and position kept in the
// settings' `mainWindow` across runs. Saved on every close request and once
// more when the event loop ends; restored once, by the set-up step, while the
// window is still hidden.

#include <optional>
#include <string_view>

#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace velmont_deck::main_window {

inline constexpr std::string_view label = "main";
inline constexpr uint32_t min_width = 880;
inline constexpr uint32_t min_height = 560;

// "Velmont Deck", index.html, 1280 x 860, at least 880 x 560, hidden: the
// UI shows it with cmd_show_main after its first render.
platform::WindowConfig config();

// What is stored for a window of this inner size in physical pixels, scale
// factor and outer position: logical units, rounded half away from zero,
// the size raised to the minimum. No position leaves x and y absent.
velmont_core::settings::MainWindowState geometry_to_save(platform::PhysicalSize inner, double scale,
                                                         std::optional<platform::PhysicalPosition> position);

// Reads the window (main thread) and stores its geometry in the settings
// file. Nothing is saved without a main window, without its size, or when
// the settings cannot be loaded; a failed save is dropped.
void persist_main_window(platform::Platform& p);

// Applies the stored geometry: the size raised to the minimum, the position
// only when both x and y are stored. Failures are dropped.
void restore_main_window(platform::Platform& p, const velmont_core::Settings& settings);

}  // namespace velmont_deck::main_window
