#pragma once
// The palette's four global hot keys: built from the settings, registered
// with the platform's hot-key service as one set that replaces the previous
// one (rolled back when a registration fails), and the presses.
//
// The error texts are an interface: the settings command codes them by their
// beginning ("Invalid shortcut:" / "Duplicate shortcut:", "Settings save
// failed:", anything else).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "palette/services.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace velmont_deck::palette {

using LaunchMode = velmont_core::settings_shortcuts::PaletteLaunchMode;
using Outcome = std::expected<void, std::string>;

struct ShortcutPair {
    LaunchMode mode;
    platform::HotKeyGrab hotkey;
};

// Main hot key (deck), then all resources, skills, commands.
struct PaletteShortcutSet {
    std::vector<ShortcutPair> pairs;

    // The settings rule first, then each text parsed; two texts for one hot
    // key fail as a duplicate of the later one.
    static std::expected<PaletteShortcutSet, std::string> from_settings(const velmont_core::Settings& settings);
};

// Two independent locks, never held together nor while the palette or the
// hot-key service is called: one over the pending launch mode, one over the
// registered set.
class PaletteShortcutState {
public:
    PaletteShortcutSet registered() const;
    void set_registered(PaletteShortcutSet set);
    // The mode of the first registered pair with this id.
    std::optional<LaunchMode> mode_for(uint32_t hotkey_id) const;

    // The mode of the last quick-search press, then deck again, so each
    // press is seen by one take only.
    LaunchMode take_launch_mode();
    void set_pending_launch_mode(LaunchMode mode);

    // True the first time only: the user hears once per process that the
    // session has no global hot keys.
    bool take_unavailable_notice() { return !unavailable_noticed_.exchange(true); }

private:
    std::atomic<bool> unavailable_noticed_{false};
    mutable std::mutex mode_mu_;
    LaunchMode pending_ = LaunchMode::Deck;
    mutable std::mutex set_mu_;
    PaletteShortcutSet registered_;
};

// Where hot keys are registered; errors are the service's own texts.
class ShortcutRegistrar {
public:
    virtual ~ShortcutRegistrar() = default;
    virtual Outcome register_hotkey(const platform::HotKeyGrab& hotkey) = 0;
    // Removes every hot key this application registered: the palette's are
    // its only ones.
    virtual Outcome unregister_all() = 0;
};

class AppShortcutRegistrar : public ShortcutRegistrar {
public:
    explicit AppShortcutRegistrar(platform::Platform& platform) : platform_(platform) {}
    Outcome register_hotkey(const platform::HotKeyGrab& hotkey) override;
    Outcome unregister_all() override;

private:
    platform::Platform& platform_;
};

// Unregisters everything and registers `next`; when one registration fails,
// registers `previous` again and fails with the first error (and the
// restore's error after "; failed to restore previous shortcuts: ").
Outcome replace_registered_shortcuts(ShortcutRegistrar& registrar, const PaletteShortcutSet& previous,
                                     const PaletteShortcutSet& next);

// Where the session offers no global hot keys (a Wayland session without
// the desktop's shortcuts portal), both registrations below still check the
// set and the settings command still saves it: the keys are kept for a
// session that has them, nothing is registered, and the user is told once,
// by a notification, that the palette is on the menu instead.

// The set-up step's registration; the registered set changes only on success.
Outcome register_palette_shortcuts(const Services& s, const velmont_core::Settings& settings);

// The settings command's: registers the new set, then runs `persist`; when
// persisting fails the previous set is registered again and the error is
// "Settings save failed: " and persist's text.
Outcome register_palette_shortcuts_and_persist(const Services& s, const velmont_core::Settings& settings,
                                               const std::function<Outcome()>& persist);

// The notification that the palette's hot keys do nothing in this session,
// with the service's reason when it gave one; sent once per process.
void report_hotkeys_unavailable(const Services& s, std::string_view reason = {});

// The main hot key toggles the palette; a quick-search key records its mode
// and shows it. Unknown ids are ignored.
void handle_shortcut_press(const Services& s, uint32_t hotkey_id);

}  // namespace velmont_deck::palette
