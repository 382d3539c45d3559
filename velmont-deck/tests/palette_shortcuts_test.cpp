/*
 * Follows the palette shortcuts from settings text to key press. A text is parsed into modifiers,
 * a key name and an id that ignores spelling; four texts are checked as one set, which replaces
 * the registered set, and a press is matched by id to its launch mode. If a new key is refused or
 * the settings cannot be saved, the previous set is registered again, and the error also tells
 * when that fails. A fake registrar pins down the order of the calls, and the headless platform
 * covers the rest.
 */
#include <gtest/gtest.h>

#include <map>

#include "palette/hotkey_text.hpp"
#include "palette/panel.hpp"
#include "palette/shortcuts.hpp"
#include "shell_fixture.hpp"

using namespace velmont_deck;
using palette::LaunchMode;
using palette::PaletteShortcutSet;
using velmont_core::Settings;
namespace mod = platform::modifier;

namespace {

TEST(HotkeyText, ParsesModifiersAndOneKey) {
    struct Case {
        const char* text;
        uint32_t modifiers;
        const char* key;
    };
    // Case and blanks around each part are ignored, and aliases end in one key name: keya becomes
    // A, Digit7 becomes 7, Return becomes Enter. CmdOrCtrl stands for super here, not control. The
    // parser accepts a key without modifiers, as VolumeUp shows.
    const std::vector<Case> cases{
        {"Cmd+Alt+A", mod::super | mod::alt, "A"},
        {" command + option + keya ", mod::super | mod::alt, "A"},
        {"CmdOrCtrl+Space", mod::super, "Space"},
        {"CommandOrControl+Shift+,", mod::super | mod::shift, "Comma"},
        {"Super+Ctrl+Digit7", mod::super | mod::control, "7"},
        {"Control+F24", mod::control, "F24"},
        {"Alt+ArrowUp", mod::alt, "Up"},
        {"Shift+Numpad0", mod::shift, "Num0"},
        {"Ctrl+NumEnter", mod::control, "NumEnter"},
        {"Ctrl+Return", mod::control, "Enter"},
        {"Cmd+MediaPlayPause", mod::super, "MediaPlayPause"},
        {"VolumeUp", 0, "VolumeUp"},
        {"Cmd+/", mod::super, "Slash"},
    };
    for (const Case& c : cases) {
        auto parsed = palette::parse_hotkey(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->key, c.key) << c.text;
    }
}

TEST(HotkeyText, RefusesWhatNamesNoSingleKey) {
    // Each text breaks one rule: an empty part between or after plus signs, modifiers with no key,
    // two keys, a modifier after the key, or an unknown name. F25 fails because F24 is the highest
    // function key shown to parse above.
    for (const char* text : {"", "+", "Cmd+Alt", "Cmd++A", "Cmd+A+B", "Meta+A", "A+Cmd", "Cmd+Hyper", "Cmd+F25",
                             "Cmd+ A +", "Cmd+Ä"}) {
        EXPECT_FALSE(palette::parse_hotkey(text)) << text;
    }
}

TEST(HotkeyText, OneHotKeyOneIdWhateverTheSpelling) {
    // value() throws when a text does not parse, so a bad sample fails the test instead of
    // yielding a meaningless id.
    auto id = [](const char* t) { return palette::parse_hotkey(t).value().id; };
    EXPECT_EQ(id("Cmd+Alt+K"), id("Alt+Cmd+K"));
    EXPECT_EQ(id("Cmd+Alt+K"), id("option + COMMAND + keyk"));
    EXPECT_EQ(id("Super+,"), id("CmdOrCtrl+Comma"));
    EXPECT_NE(id("Cmd+Alt+K"), id("Cmd+Alt+Shift+K"));
    EXPECT_NE(id("Cmd+Alt+K"), id("Cmd+Alt+L"));
    // The two Enter keys are separate hot keys, so they may be bound side by side without counting
    // as duplicates.
    EXPECT_NE(id("Ctrl+Enter"), id("Ctrl+NumEnter"));
}

// The arguments follow the mode order Deck, AllResources, Skills, Commands. That order matters
// when two texts clash, because the later one is named in the error.
Settings with_shortcuts(std::string main, std::string all, std::string skills, std::string commands) {
    Settings s = Settings::defaults();
    s.palette_shortcut = std::move(main);
    s.palette_quick_search_shortcuts = {std::move(all), std::move(skills), std::move(commands)};
    return s;
}

TEST(PaletteShortcutSet, DefaultsGiveFourPairsInModeOrder) {
    auto set = PaletteShortcutSet::from_settings(Settings::defaults());
    ASSERT_TRUE(set) << set.error();
    // The size is asserted and not just expected, since the loop below indexes four pairs.
    ASSERT_EQ(set->pairs.size(), 4u);
    const std::vector<LaunchMode> modes{LaunchMode::Deck, LaunchMode::AllResources, LaunchMode::Skills,
                                        LaunchMode::Commands};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(set->pairs[i].mode, modes[i]);
    EXPECT_EQ(set->pairs[2].hotkey.id, palette::parse_hotkey("Cmd+Alt+Ctrl+S")->id);
}

TEST(PaletteShortcutSet, RefusalsNameTheOffendingText) {
    struct Case {
        Settings settings;
        std::string error;
    };
    // Errors quote the text exactly as typed, outer blanks included, while duplicates are found by
    // id: " cmd+alt+k " clashes with "Cmd+Alt+K". In the last row the empty first text is reported
    // before the repeated Cmd+2.
    const std::vector<Case> cases{
        {with_shortcuts("Cmd+Alt+K", "Alt+Cmd+K", "Cmd+S", "Cmd+C"), "Duplicate shortcut: Alt+Cmd+K"},
        {with_shortcuts("Cmd+Alt+K", "Cmd+1", "Cmd+2", " cmd+alt+k "), "Duplicate shortcut:  cmd+alt+k "},
        {with_shortcuts("Cmd+A+B", "Cmd+1", "Cmd+2", "Cmd+3"), "Invalid shortcut: Cmd+A+B"},
        {with_shortcuts("Cmd+1", "Cmd+2", "Meta+A", "Cmd+3"), "Invalid shortcut: Meta+A"},
        // The settings rule runs first and over all four texts.
        {with_shortcuts("Cmd+A+B", "Cmd+1", "Cmd+Alt", "Cmd+3"), "Invalid shortcut: Cmd+Alt"},
        {with_shortcuts("", "Cmd+1", "Cmd+2", "Cmd+2"), "Invalid shortcut: "},
    };
    for (const Case& c : cases) {
        auto set = PaletteShortcutSet::from_settings(c.settings);
        ASSERT_FALSE(set) << c.error;
        EXPECT_EQ(set.error(), c.error);
    }
}

// Records what it is asked and refuses the calls it is told to.
class FakeRegistrar : public palette::ShortcutRegistrar {
public:
    std::vector<std::string> log;
    // By call number (counted from 1 over every call).
    std::map<int, std::string> fail;

    palette::Outcome register_hotkey(const platform::HotKeyGrab& hotkey) override {
        return answer("register " + hotkey.key);
    }
    palette::Outcome unregister_all() override { return answer("unregister"); }

private:
    // The call is logged before the lookup, so the log's size is the number of the current call,
    // and refused calls appear in the log too.
    palette::Outcome answer(std::string what) {
        log.push_back(what);
        if (auto f = fail.find(static_cast<int>(log.size())); f != fail.end()) return std::unexpected(f->second);
        return {};
    }
};

// All ids are 0 and all modes Deck because the fake registrar logs only key names; such sets are
// no use for lookups by id.
PaletteShortcutSet set_of(std::vector<std::string> keys) {
    PaletteShortcutSet s;
    for (auto& k : keys) s.pairs.push_back({LaunchMode::Deck, platform::HotKeyGrab{0, mod::super, k}});
    return s;
}

TEST(ReplaceRegisteredShortcuts, RollsBackToThePreviousSet) {
    struct Case {
        const char* what;
        std::map<int, std::string> fail;
        std::vector<std::string> log;
        std::optional<std::string> error;
    };
    // In the third row the calls are 1 unregister, 2 N1 and 3 N2, which is refused; call 4 then
    // clears N1, and 5 and 6 bring back P1 and P2. If call 1 itself fails, nothing new was
    // registered and there is nothing to roll back. In the last row P1 is refused at call 4, so P2
    // is never tried.
    const std::vector<Case> cases{
        {"all registered", {}, {"unregister", "register N1", "register N2"}, std::nullopt},
        {"first unregister fails: no rollback", {{1, "E0"}}, {"unregister"}, "E0"},
        {"second new key refused",
         {{3, "E1"}},
         {"unregister", "register N1", "register N2", "unregister", "register P1", "register P2"},
         "E1"},
        {"rollback cannot unregister",
         {{3, "E1"}, {4, "E2"}},
         {"unregister", "register N1", "register N2", "unregister"},
         "E1; failed to restore previous shortcuts: E2"},
        {"rollback stops at the first refused old key",
         {{2, "E1"}, {4, "E2"}},
         {"unregister", "register N1", "unregister", "register P1"},
         "E1; failed to restore previous shortcuts: E2"},
    };
    for (const Case& c : cases) {
        // A fresh registrar for each case restarts the call numbers at 1.
        FakeRegistrar r;
        r.fail = c.fail;
        auto result = palette::replace_registered_shortcuts(r, set_of({"P1", "P2"}), set_of({"N1", "N2"}));
        EXPECT_EQ(r.log, c.log) << c.what;
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what;
        }
    }
}

class PaletteShortcuts : public vdeck_test::ShellFixture {
protected:
    // Lists key names without modifiers, in registration order. The defaults therefore read A, A,
    // S, C, where the two A entries differ only in their modifiers.
    std::vector<std::string> grabbed() {
        std::vector<std::string> keys;
        for (const auto& h : platform_->hotkeys()) keys.push_back(h.key);
        return keys;
    }
    // The result is dereferenced unchecked, so the text must be one that parses.
    uint32_t id_of(const char* text) { return palette::parse_hotkey(text)->id; }
};

TEST_F(PaletteShortcuts, ARefusedKeyKeepsThePreviousSetRegistered) {
    ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), Settings::defaults()));
    EXPECT_EQ(grabbed(), (std::vector<std::string>{"A", "A", "S", "C"}));

    // Cmd+2 is the second key of the new set, so Cmd+1 is already registered when the refusal
    // comes and the rollback has to remove it.
    platform_->refuse_hotkey(id_of("Cmd+2"), "Cmd+2 is already taken");
    auto result = palette::register_palette_shortcuts(app_->palette_services(),
                                                      with_shortcuts("Cmd+1", "Cmd+2", "Cmd+3", "Cmd+4"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cmd+2 is already taken");
    EXPECT_EQ(grabbed(), (std::vector<std::string>{"A", "A", "S", "C"}));
    // The lookup table must agree with the platform: after the rollback the old id still finds its
    // mode and the new one finds none.
    EXPECT_EQ(app_->palette_shortcuts().mode_for(id_of("Cmd+Alt+A")), LaunchMode::Deck);
    EXPECT_FALSE(app_->palette_shortcuts().mode_for(id_of("Cmd+1")));

    // A set that does not validate unregisters nothing.
    platform_->fail_unregister("must not be called");
    EXPECT_EQ(palette::register_palette_shortcuts(app_->palette_services(),
                                                  with_shortcuts("Cmd+1", "Cmd+1", "Cmd+3", "Cmd+4"))
                  .error(),
              "Duplicate shortcut: Cmd+1");
    EXPECT_EQ(grabbed().size(), 4u);
}

TEST_F(PaletteShortcuts, AFailedPersistRegistersThePreviousSetAgain) {
    ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), Settings::defaults()));
    Settings next = with_shortcuts("Cmd+1", "Cmd+2", "Cmd+3", "Cmd+4");
    bool persisted = false;

    auto failed =
        palette::register_palette_shortcuts_and_persist(app_->palette_services(), next, [&]() -> palette::Outcome {
            // The new keys are already registered when the persist callback runs, so its failure
            // is what makes the old set come back.
            EXPECT_EQ(grabbed(), (std::vector<std::string>{"1", "2", "3", "4"}));
            return std::unexpected(std::string("Permission denied (os error 13)"));
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Settings save failed: Permission denied (os error 13)");
    EXPECT_EQ(grabbed(), (std::vector<std::string>{"A", "A", "S", "C"}));
    EXPECT_EQ(app_->palette_shortcuts().registered().pairs[0].hotkey.id, id_of("Cmd+Alt+A"));

    // The old main key is refused only from now on, so the refusal strikes when the rollback tries
    // to register it again. The save error comes first in the message and the restore error after
    // it.
    platform_->refuse_hotkey(id_of("Cmd+Alt+A"), "taken now");
    auto both = palette::register_palette_shortcuts_and_persist(
        app_->palette_services(), next,
        [&]() -> palette::Outcome { return std::unexpected(std::string("disk full")); });
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "Settings save failed: disk full; failed to restore previous shortcuts: taken now");

    // The refusal of Cmd+Alt+A still stands, but a save that succeeds needs no rollback and never
    // asks for that key.
    auto saved =
        palette::register_palette_shortcuts_and_persist(app_->palette_services(), next, [&]() -> palette::Outcome {
            persisted = true;
            return {};
        });
    EXPECT_TRUE(saved);
    EXPECT_TRUE(persisted);
    EXPECT_EQ(app_->palette_shortcuts().mode_for(id_of("Cmd+3")), LaunchMode::Skills);
}

TEST_F(PaletteShortcuts, WithoutGlobalHotKeysNothingIsRegisteredAndTheUserIsToldOnce) {
    platform_->set_hotkeys_available(false);
    // Any unregister call would now turn into an error, so the successes below show that the
    // service is left alone.
    platform_->fail_unregister("the service must not be called");
    ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), Settings::defaults()));
    EXPECT_TRUE(grabbed().empty());
    EXPECT_FALSE(app_->palette_shortcuts().mode_for(id_of("Cmd+Alt+A")));

    Settings next = with_shortcuts("Cmd+1", "Cmd+2", "Cmd+3", "Cmd+4");
    bool persisted = false;
    EXPECT_TRUE(
        palette::register_palette_shortcuts_and_persist(app_->palette_services(), next, [&]() -> palette::Outcome {
            persisted = true;
            return {};
        }));
    // Missing hot keys do not keep the settings from being saved.
    EXPECT_TRUE(persisted);
    auto failed = palette::register_palette_shortcuts_and_persist(
        app_->palette_services(), next, [] { return palette::Outcome(std::unexpected(std::string("disk full"))); });
    // No restore error is added, because no set was registered that would need to come back.
    EXPECT_EQ(failed.error(), "Settings save failed: disk full");
    palette::report_hotkeys_unavailable(app_->palette_services(), "the desktop refused them");
    // Three registration attempts and an explicit report add up to a single notification.
    EXPECT_EQ(platform_->notifications().size(), 1u);
}

TEST_F(PaletteShortcuts, AServiceThatGivesUpLaterIsReportedWithItsReason) {
    ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), Settings::defaults()));
    // Registration works at first and tells the user nothing, so the one notification below comes
    // from the later report.
    EXPECT_TRUE(platform_->notifications().empty());
    palette::report_hotkeys_unavailable(app_->palette_services(), "the shortcuts were declined");
    auto told = platform_->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].second.find("could not be set up: the shortcuts were declined."), std::string::npos)
        << told[0].second;
}

TEST_F(PaletteShortcuts, PressesToggleOrRecordTheLaunchMode) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), Settings::defaults()));
    // Showing and hiding finish on the main queue, so it is drained before the window is read.
    auto visible = [&] {
        platform_->drain_main();
        return platform_->window("palette")->visible;
    };
    auto& state = app_->palette_shortcuts();

    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Alt+A"));
    EXPECT_TRUE(visible());
    // The main key records no mode, and taking one when none is pending yields Deck.
    EXPECT_EQ(state.take_launch_mode(), LaunchMode::Deck);
    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Alt+A"));
    EXPECT_FALSE(visible());

    // This press records Skills. The next quick-search press replaces it with Commands while the
    // palette stays open, so only the latest mode is pending.
    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Alt+Ctrl+S"));
    EXPECT_TRUE(visible());
    // A quick-search press shows, it does not toggle.
    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Alt+Ctrl+C"));
    EXPECT_TRUE(visible());
    // The main key leaves a pending mode alone.
    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Alt+A"));
    EXPECT_FALSE(visible());
    // Taking the mode also clears it: the first call returns Commands and the second falls back to
    // Deck.
    EXPECT_EQ(state.take_launch_mode(), LaunchMode::Commands);
    EXPECT_EQ(state.take_launch_mode(), LaunchMode::Deck);

    // This id belongs to no registered shortcut, so the press neither shows the palette nor
    // records a mode.
    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Shift+Z"));
    EXPECT_FALSE(visible());
    EXPECT_EQ(state.take_launch_mode(), LaunchMode::Deck);
}

}  // namespace
