/*
 * Turns the four shortcut texts of the settings into grabs, swaps them in at the hot-key service
 * and maps a pressed id back to a launch mode. Both registration functions build the new set
 * before anything is unregistered, let replace_registered_shortcuts do the swap, and store the set
 * only once all has succeeded. That stored set is what mode_for searches on a press and what the
 * next swap falls back to. A known press ends in the panel's toggle or show request.
 */
#include "palette/shortcuts.hpp"

#include <array>

#include "base/app_config.hpp"
#include "palette/hotkey_text.hpp"
#include "palette/panel.hpp"

namespace velmont_deck::palette {

namespace shortcuts = velmont_core::settings_shortcuts;

std::expected<PaletteShortcutSet, std::string> PaletteShortcutSet::from_settings(const velmont_core::Settings& s) {
    if (auto valid = shortcuts::validate_palette_shortcuts(s.palette_shortcut, s.palette_quick_search_shortcuts);
        !valid) {
        return std::unexpected(valid.error().message());
    }
    const auto& quick = s.palette_quick_search_shortcuts;
    const std::array<std::pair<LaunchMode, const std::string*>, 4> rows{{
        {LaunchMode::Deck, &s.palette_shortcut},
        {LaunchMode::AllResources, &quick.all_resources},
        {LaunchMode::Skills, &quick.skills},
        {LaunchMode::Commands, &quick.commands},
    }};
    PaletteShortcutSet set;
    for (const auto& [mode, text] : rows) {
        auto hotkey = parse_hotkey(*text);
        if (!hotkey) return std::unexpected("Invalid shortcut: " + *text);
        // Ids are compared rather than texts, so two spellings of one hot key clash too. The set
        // holds only the earlier rows here, which is why the later text is named.
        for (const ShortcutPair& earlier : set.pairs)
            if (earlier.hotkey.id == hotkey->id) return std::unexpected("Duplicate shortcut: " + *text);
        set.pairs.push_back({mode, std::move(*hotkey)});
    }
    return set;
}

// Hands out a copy, so the caller can register from it without holding the lock.
PaletteShortcutSet PaletteShortcutState::registered() const {
    std::lock_guard lock(set_mu_);
    return registered_;
}

void PaletteShortcutState::set_registered(PaletteShortcutSet set) {
    std::lock_guard lock(set_mu_);
    registered_ = std::move(set);
}

std::optional<LaunchMode> PaletteShortcutState::mode_for(uint32_t hotkey_id) const {
    std::lock_guard lock(set_mu_);
    for (const ShortcutPair& p : registered_.pairs)
        if (p.hotkey.id == hotkey_id) return p.mode;
    return std::nullopt;
}

LaunchMode PaletteShortcutState::take_launch_mode() {
    std::lock_guard lock(mode_mu_);
    // Read and reset under one lock: after a Skills press the first take gets Skills and the next
    // gets Deck.
    return std::exchange(pending_, LaunchMode::Deck);
}

void PaletteShortcutState::set_pending_launch_mode(LaunchMode mode) {
    std::lock_guard lock(mode_mu_);
    pending_ = mode;
}

Outcome AppShortcutRegistrar::register_hotkey(const platform::HotKeyGrab& hotkey) {
    return platform_.register_hotkey(hotkey);
}

Outcome AppShortcutRegistrar::unregister_all() { return platform_.unregister_all_hotkeys(); }

namespace {

// Stops at the first failure and leaves the earlier keys registered; clearing them is up to the
// caller.
Outcome register_each(ShortcutRegistrar& registrar, const PaletteShortcutSet& set) {
    for (const ShortcutPair& p : set.pairs)
        if (auto r = registrar.register_hotkey(p.hotkey); !r) return r;
    return {};
}

std::string with_restore_failure(const std::string& first, const std::string& restore) {
    return first + "; failed to restore previous shortcuts: " + restore;
}

}  // namespace

Outcome replace_registered_shortcuts(ShortcutRegistrar& registrar, const PaletteShortcutSet& previous,
                                     const PaletteShortcutSet& next) {
    if (auto cleared = registrar.unregister_all(); !cleared) return cleared;
    auto registered = register_each(registrar, next);
    if (registered) return {};
    const std::string& e1 = registered.error();
    // If the third of four keys was refused, the first two are still grabbed and have to go before
    // the previous set can be registered.
    if (auto cleared = registrar.unregister_all(); !cleared)
        return std::unexpected(with_restore_failure(e1, cleared.error()));
    if (auto restored = register_each(registrar, previous); !restored)
        return std::unexpected(with_restore_failure(e1, restored.error()));
    // The restore worked, but the caller still gets an error and so keeps its stored set
    // unchanged.
    return std::unexpected(e1);
}

void report_hotkeys_unavailable(const Services& s, std::string_view reason) {
    // Taken before the notification is sent, so a failed notify is not tried again.
    if (!s.shortcuts.take_unavailable_notice()) return;
    std::string body = reason.empty()
                           ? std::string("This session offers no global hot keys, so the palette's keys are saved but "
                                         "do nothing.")
                           : "The palette's global hot keys could not be set up: " + std::string(reason) + ".";
    body += " Open the Command Palette from the View menu or the tray icon.";
    (void)s.platform.notify(velmont_core::app_config::product_name, body);
}

Outcome register_palette_shortcuts(const Services& s, const velmont_core::Settings& settings) {
    PaletteShortcutState& state = s.shortcuts;
    PaletteShortcutSet previous = state.registered();
    auto next = PaletteShortcutSet::from_settings(settings);
    if (!next) return std::unexpected(next.error());
    // Checked after the set is built, so an invalid or duplicate text is refused even where
    // nothing can be registered.
    if (!s.platform.hotkeys_available()) {
        report_hotkeys_unavailable(s);
        return {};
    }
    AppShortcutRegistrar registrar(s.platform);
    if (auto replaced = replace_registered_shortcuts(registrar, previous, *next); !replaced) return replaced;
    state.set_registered(std::move(*next));
    return {};
}

Outcome register_palette_shortcuts_and_persist(const Services& s, const velmont_core::Settings& settings,
                                               const std::function<Outcome()>& persist) {
    PaletteShortcutState& state = s.shortcuts;
    PaletteShortcutSet previous = state.registered();
    auto next = PaletteShortcutSet::from_settings(settings);
    if (!next) return std::unexpected(next.error());
    if (!s.platform.hotkeys_available()) {
        if (auto persisted = persist(); !persisted)
            return std::unexpected("Settings save failed: " + persisted.error());
        report_hotkeys_unavailable(s);
        return {};
    }
    AppShortcutRegistrar registrar(s.platform);
    // Registering comes before saving, so a key the service refuses is not written to the
    // settings.
    if (auto replaced = replace_registered_shortcuts(registrar, previous, *next); !replaced) return replaced;
    auto persisted = persist();
    if (persisted) {
        state.set_registered(std::move(*next));
        return {};
    }
    std::string failure = "Settings save failed: " + persisted.error();
    // The sets change places: previous is registered now, and next is what gets registered again
    // if that fails.
    if (auto rolled_back = replace_registered_shortcuts(registrar, *next, previous); !rolled_back)
        return std::unexpected(with_restore_failure(failure, rolled_back.error()));
    return std::unexpected(failure);
}

void handle_shortcut_press(const Services& s, uint32_t hotkey_id) {
    auto mode = s.shortcuts.mode_for(hotkey_id);
    if (!mode) return;
    if (*mode == LaunchMode::Deck) {
        imp::toggle_palette(s);
        return;
    }
    // Recorded before the show step is posted, so the mode is in place by the time the palette
    // opens. Pressing the key again shows the palette once more instead of closing it.
    s.shortcuts.set_pending_launch_mode(*mode);
    imp::show_palette(s);
}

}  // namespace velmont_deck::palette
