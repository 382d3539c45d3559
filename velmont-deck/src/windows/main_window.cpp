/*
 * Keeps the main window's geometry across runs by converting physical pixels into the logical
 * units the settings hold. Saving reads the window and computes the whole geometry first, and only
 * then takes the settings lock, loads, replaces that one field and saves. Restoring passes the
 * stored values on unconverted, but raises the size to the minimum again because the file may hold
 * less.
 */
#include "windows/main_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "runtime/settings_lock.hpp"

namespace velmont_deck::main_window {

using velmont_core::Settings;
using velmont_core::settings::MainWindowState;

platform::WindowConfig config() {
    platform::WindowConfig c;
    c.label = std::string(label);
    c.title = "Velmont Deck";
    c.page = "index.html";
    c.width = 1280;
    c.height = 860;
    c.min_width = min_width;
    c.min_height = min_height;
    c.visible = false;
    return c;
}

namespace {

// Rounded half away from zero and clamped into [lo, hi]; NaN gives 0.
template <class T>
T round_clamped(double v, double lo, double hi) {
    if (std::isnan(v)) return T{0};
    return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

int32_t logical_coordinate(int32_t physical, double scale) {
    // At scale 2, -301 becomes -150.5 and is stored as -151. A scale below 1 enlarges the value,
    // so the clamp keeps the cast within int32_t.
    return round_clamped<int32_t>(physical / scale, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max());
}

uint32_t logical_extent(uint32_t physical, double scale, uint32_t minimum) {
    double v = std::round(physical / scale);
    // 1700 physical pixels at scale 2 give 850, which a minimum of 880 replaces. NaN is caught
    // here too, since the rounding helper would turn it into 0, under the minimum.
    if (std::isnan(v) || v < minimum) v = minimum;
    return round_clamped<uint32_t>(v, 0, std::numeric_limits<uint32_t>::max());
}

// The main thread waits for the settings lock only this long: a command
// holding it may be waiting for the main thread.
constexpr std::chrono::milliseconds main_thread_lock_limit{1000};

}  // namespace

MainWindowState geometry_to_save(platform::PhysicalSize inner, double scale,
                                 std::optional<platform::PhysicalPosition> position) {
    MainWindowState g;
    g.width = logical_extent(inner.width, scale, min_width);
    g.height = logical_extent(inner.height, scale, min_height);
    if (position) {
        g.x = logical_coordinate(position->x, scale);
        g.y = logical_coordinate(position->y, scale);
    }
    return g;
}

void persist_main_window(platform::Platform& p) {
    if (!p.window_exists(label)) return;
    auto inner = p.inner_size(label);
    if (!inner) return;
    double scale = p.scale_factor(label).value_or(1.0);
    // A scale the framework cannot really mean would turn every value into
    // infinity or NaN.
    if (!(scale > 0) || std::isinf(scale)) scale = 1.0;
    std::optional<platform::PhysicalPosition> position;
    if (auto pos = p.outer_position(label)) position = *pos;
    MainWindowState geometry = geometry_to_save(*inner, scale, position);

    auto lock = settings_lock::try_hold_for(main_thread_lock_limit);
    if (!lock) return;
    // Loaded afresh under the lock, so that the save carries the other settings as they stand on
    // disk now.
    auto settings = Settings::load();
    if (!settings) return;
    settings->main_window = geometry;
    (void)settings->save();
}

void restore_main_window(platform::Platform& p, const Settings& settings) {
    if (!settings.main_window) return;
    if (!p.window_exists(label)) return;
    const MainWindowState& g = *settings.main_window;
    (void)p.set_inner_size(label, std::max(g.width, min_width), std::max(g.height, min_height));
    // Tests presence, not value: a stored 0 is a position like any other.
    if (g.x && g.y) (void)p.set_outer_position(label, *g.x, *g.y);
}

}  // namespace velmont_deck::main_window
