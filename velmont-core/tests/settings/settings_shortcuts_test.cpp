/*
 * Checks the rule for a single shortcut text, the rule for the main shortcut together with the
 * three quick search ones, and the JSON forms of these settings. The set rule goes through the
 * shortcuts in order and stops at the first that is invalid or repeats an earlier one, so the
 * order decides which error is seen.
 */
#include <gtest/gtest.h>

#include "settings/settings_shortcuts.hpp"

using namespace velmont_core;
using namespace velmont_core::settings_shortcuts;

namespace {

// Flattens a result to one string so that a table can hold successes and failures alike.
std::string outcome(std::string_view main, PaletteQuickSearchShortcuts quick) {
    auto r = validate_palette_shortcuts(main, quick);
    return r ? std::string("ok") : r.error().message();
}

}  // namespace

// A text is split at "+", its parts are trimmed and empty ones dropped; it is valid if at least
// one part left is not a modifier word. "Cmd++A" leaves Cmd and A and passes, "Cmd+Alt" has
// modifiers alone and fails.
TEST(SettingsShortcuts, SingleTextRule) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"Cmd+Alt+A", true},
        {"Cmd+Alt+Ctrl+S", true},
        {"A", true},
        {" cmd + alt + a ", true},
        {"Cmd++A", true},  // the empty part is dropped
        {"Cmd+A+B", true},
        {"Meta+A", true},
        {"CommandOrCtrl+Space", true},  // not one of the modifier words
        {"", false},
        {"+", false},
        {" + ", false},
        {"Cmd+Alt", false},
        {"cmd+SHIFT+option", false},
        {"CommandOrControl", false},
        {"Super+Meta+Control+CmdOrCtrl+Command", false},
        // Unicode blanks are trimmed like ASCII ones.
        {"\xC2\xA0+\xE3\x80\x80", false},
        {"Cmd+\xE2\x80\x83" "Alt\xE2\x80\x83", false},
        // Only ASCII letters fold: a Turkish dotted capital is no modifier.
        {"\xC4\xB0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_shortcut(c.text), c.valid) << "text: [" << c.text << "]";
}

TEST(SettingsShortcuts, SetRuleReportsTheFirstFailureWithTheStoredText) {
    using Q = PaletteQuickSearchShortcuts;
    // Texts are compared trimmed and with ASCII letters folded, but part by part in the order
    // written, so Alt+Cmd+A does not repeat Cmd+Alt+A. Some literals are split after a hex escape,
    // which would otherwise take the next letter as a further digit.
    struct Case {
        const char* main;
        Q quick;
        const char* result;
    } cases[] = {
        {"Cmd+Alt+A", Q::defaults(), "ok"},
        {"Cmd+Alt+A", Q{" cmd+alt+a ", "S", "C"}, "Duplicate shortcut:  cmd+alt+a "},
        {"Cmd+Alt+A", Q{"\xC2\xA0" "CMD+ALT+A", "S", "C"}, "Duplicate shortcut: \xC2\xA0" "CMD+ALT+A"},
        {"Cmd+Alt+A", Q{"Alt+Cmd+A", "S", "C"}, "ok"},
        {"Cmd+\xC3\x84", Q{"Cmd+\xC3\xA4", "S", "C"}, "ok"},
        {"Cmd+Alt+A", Q{"X", "S", "s"}, "Duplicate shortcut: s"},
        // Visiting order decides: the invalid main key wins over a later duplicate.
        {"Cmd", Q{"X", "S", "S"}, "Invalid shortcut: Cmd"},
        {"Cmd+A", Q{"Cmd+A", "", "C"}, "Duplicate shortcut: Cmd+A"},
        {"Cmd+A", Q{"B", "", "C"}, "Invalid shortcut: "},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.main, c.quick), c.result) << c.main;

    auto dup = validate_palette_shortcuts("A", Q{"B", "b", "C"});
    ASSERT_FALSE(dup);
    // The error carries the later shortcut, "b", as it was written, and not the "B" it repeats.
    EXPECT_EQ(dup.error(), (ShortcutValidationError{ShortcutValidationError::Kind::Duplicate, "b"}));
}

TEST(SettingsShortcuts, JsonForms) {
    EXPECT_EQ(json::to_text(PaletteQuickSearchShortcuts::defaults()).value(),
              R"({"allResources":"Cmd+Alt+Ctrl+A","skills":"Cmd+Alt+Ctrl+S","commands":"Cmd+Alt+Ctrl+C"})");
    // An array is accepted too, its values taken in field order.
    EXPECT_EQ(json::from_text<PaletteQuickSearchShortcuts>(R"(["a","s","c"])").value(),
              (PaletteQuickSearchShortcuts{"a", "s", "c"}));
    // A repeated key is an error; the second value does not replace the first.
    auto dup = json::from_text<PaletteQuickSearchShortcuts>(
        R"({"allResources":"a","skills":"s","commands":"c","skills":"t"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `skills`");
    EXPECT_EQ(json::to_text(PaletteLaunchMode::AllResources).value(), R"("allResources")");
    EXPECT_EQ(json::to_text(PaletteLaunchMode::Deck).value(), R"("deck")");
}
