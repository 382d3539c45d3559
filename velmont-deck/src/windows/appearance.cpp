/*
 * Turns the chosen colour scheme into the platform's theme override, then gives each window and
 * its web view the matching page colour. Both public functions paint through one helper and pass
 * over the palette by its label. The override is set before any window is asked for its theme, so
 * under System the question comes after an old override is lifted.
 */
#include "windows/appearance.hpp"

#include "palette/panel.hpp"

namespace velmont_deck::appearance {

using velmont_core::settings::ColorScheme;

namespace {

void set_backgrounds(platform::Platform& p, std::string_view label, platform::Rgba colour) {
    // The web view is painted only when the window took the colour; the second result is dropped.
    if (p.set_window_background(label, colour)) (void)p.set_webview_background(label, colour);
}

}  // namespace

void apply(platform::Platform& p, ColorScheme scheme) {
    switch (scheme) {
        case ColorScheme::System:
            p.set_theme(platform::ThemeOverride::System);
            break;
        case ColorScheme::Light:
            p.set_theme(platform::ThemeOverride::Light);
            break;
        case ColorScheme::Dark:
            p.set_theme(platform::ThemeOverride::Dark);
            break;
    }
    for (const std::string& label : p.window_labels()) {
        if (label == palette::palette_label) continue;
        platform::Rgba colour = light_background;
        if (scheme == ColorScheme::Dark) {
            colour = dark_background;
        } else if (scheme == ColorScheme::System) {
            auto theme = p.window_theme(label);
            if (theme) colour = background_for(*theme);
        }
        set_backgrounds(p, label, colour);
    }
}

void sync_webview_background(platform::Platform& p, std::string_view label, bool dark) {
    if (label == palette::palette_label) return;
    set_backgrounds(p, label, dark ? dark_background : light_background);
}

}  // namespace velmont_deck::appearance
