#pragma once
// The application theme and the window backgrounds that match the web UI's
// page colours, so that no white flashes behind a dark page. The palette is
// transparent and never gets a background here.

#include <string_view>

#include "platform/platform.hpp"
#include "settings/settings_sections.hpp"

namespace velmont_deck::appearance {

inline constexpr platform::Rgba light_background{255, 255, 255, 255};
inline constexpr platform::Rgba dark_background{14, 15, 19, 255};

inline constexpr platform::Rgba background_for(platform::Theme theme) {
    return theme == platform::Theme::Dark ? dark_background : light_background;
}

// Sets the application-wide theme ("system" removes the override) and the
// background of every window but the palette; "system" asks each window for
// its theme, and a failed query counts as light. Failures are dropped.
void apply(platform::Platform& p, velmont_core::settings::ColorScheme scheme);

// One window's window and web-view backgrounds; the palette is left alone.
void sync_webview_background(platform::Platform& p, std::string_view label, bool dark);

}  // namespace velmont_deck::appearance
