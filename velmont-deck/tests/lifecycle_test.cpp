/*
 * Drives the shell's window, run, shortcut and menu events through a headless platform and checks
 * what reaches the windows, the settings file and the recorded events. Cases on the fixture share
 * app_ with platform_, which sets up window state beforehand and shows the outcome afterwards. The
 * bool from handle_window_event says whether the requested close or hide goes ahead. The palette
 * has to be set up before it is shown, and its presentation state is checked beside its window
 * because reopening consults that state.
 */
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include "palette/hotkey_text.hpp"
#include "palette/panel.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/telemetry.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "windows/appearance.hpp"
#include "windows/main_window.hpp"
#include "windows/menu.hpp"

using namespace velmont_deck;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::WindowEvent;
using velmont_core::Settings;
using velmont_core::settings::ColorScheme;
using velmont_core::settings::MainWindowState;
namespace fs = std::filesystem;

namespace {

platform::WindowConfig install_window() {
    platform::WindowConfig c;
    c.label = "install";
    c.title = "Install";
    return c;
}

TEST(MainWindowGeometry, LogicalUnitsRoundedAwayFromZeroAndRaisedToTheMinimum) {
    struct Case {
        PhysicalSize inner;
        double scale;
        std::optional<PhysicalPosition> position;
        MainWindowState saved;
    };
    // At scale 2, 2561 x 1721 gives 1280.5 x 860.5, saved as 1281 x 861, and -301 gives -150.5,
    // saved as -151. 1600 x 1000 gives 800 x 500 and is raised to 880 x 560. The last row doubles
    // values already at their type's limit, which must clamp and not wrap.
    const std::vector<Case> cases{
        {{1600, 1000}, 2, PhysicalPosition{0, 0}, {880, 560, 0, 0}},
        {{2561, 1721}, 2, PhysicalPosition{-301, 5}, {1281, 861, -151, 3}},
        {{1280, 860}, 1, std::nullopt, {1280, 860, std::nullopt, std::nullopt}},
        {{3000, 2000}, 1.5, PhysicalPosition{-3, 3}, {2000, 1333, -2, 2}},
        {{4294967295u, 4294967295u}, 0.5, PhysicalPosition{2147483647, -2147483647 - 1},
         {4294967295u, 4294967295u, 2147483647, -2147483647 - 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main_window::geometry_to_save(c.inner, c.scale, c.position), c.saved)
            << c.inner.width << "x" << c.inner.height << " @" << c.scale;
    }
}

class Lifecycle : public vdeck_test::ShellFixture {
protected:
    // Reads the file back, not state in memory. An empty answer means no saved geometry or a
    // failed load, but the latter also fails the test.
    std::optional<MainWindowState> stored_geometry() {
        auto s = Settings::load();
        EXPECT_TRUE(s);
        return s ? s->main_window : std::nullopt;
    }
    // Work queued for the main thread is drained first, so that its effect is in the record. The
    // record is a copy, so ask again after each event; the label must name an existing window.
    platform::HeadlessPlatform::WindowRecord win(const char* label) {
        platform_->drain_main();
        return *platform_->window(label);
    }
    std::vector<std::string> events() {
        std::vector<std::string> names;
        for (const auto& d : platform_->emitted()) names.push_back(d.name);
        return names;
    }
};

TEST_F(Lifecycle, ClosingTheMainWindowSavesItsGeometryAndHidesTheApp) {
    ASSERT_TRUE(platform_->show_window("main"));
    platform_->set_physical_geometry("main", {2561, 1721}, {-301, 5}, 2);
    // False vetoes the close: the app is hidden instead, with main still there to be shown again.
    bool closes = handle_window_event(*app_, "main", {WindowEvent::Kind::CloseRequested});
    EXPECT_FALSE(closes);
    EXPECT_TRUE(platform_->window_exists("main"));
    EXPECT_TRUE(platform_->app_hidden());
    EXPECT_EQ(stored_geometry(), (MainWindowState{1281, 861, -151, 3}));

    // Other windows close; focus and theme events never veto.
    ASSERT_TRUE(platform_->create_window(install_window()));
    EXPECT_TRUE(handle_window_event(*app_, "install", {WindowEvent::Kind::CloseRequested}));
    EXPECT_TRUE(handle_window_event(*app_, "main", {WindowEvent::Kind::FocusLost}));
}

TEST_F(Lifecycle, SavingTheGeometryFallsBackOrSkips) {
    // No position: the size alone, the stored position cleared.
    Settings s = Settings::defaults();
    // A position is stored beforehand, so that its absence afterwards proves it was cleared and
    // not just never set.
    s.main_window = MainWindowState{1000, 700, 5, 6};
    ASSERT_TRUE(s.save());
    platform_->set_query_failures("main", {.outer_position = true, .scale_factor = true});
    main_window::persist_main_window(app_->platform());
    EXPECT_EQ(stored_geometry(), (MainWindowState{1280, 860, std::nullopt, std::nullopt}));

    // No size: nothing saved.
    platform_->set_query_failures("main", {.inner_size = true});
    // The file now holds 1280 x 860, so the older 1000 x 700 is put back; finding it unchanged
    // shows that the save was skipped.
    ASSERT_TRUE(s.save());
    main_window::persist_main_window(app_->platform());
    EXPECT_EQ(stored_geometry(), s.main_window);

    // Settings that do not load are left as they are.
    platform_->set_query_failures("main", {});
    // The window queries work again, so the broken file alone stops the save. Overwriting it would
    // lose whatever the user could still repair.
    vdeck_test::write_file(Settings::config_path(), "{broken");
    main_window::persist_main_window(app_->platform());
    EXPECT_EQ(vdeck_test::read_file(Settings::config_path()), "{broken");
}

TEST_F(Lifecycle, RestoringRaisesTheSizeAndNeedsBothCoordinates) {
    struct Case {
        std::optional<MainWindowState> saved;
        double width, height, x, y;
    };
    // Nothing saved gives 1280 x 860. 500 x 300 is raised to 880 x 560, and its x of 10 is dropped
    // because y is missing. A complete position is used even when a coordinate is negative.
    const std::vector<Case> cases{
        {std::nullopt, 1280, 860, 0, 0},
        {MainWindowState{500, 300, 10, std::nullopt}, 880, 560, 0, 0},
        {MainWindowState{1400, 900, -20, 30}, 1400, 900, -20, 30},
    };
    for (const Case& c : cases) {
        auto p = std::make_unique<platform::HeadlessPlatform>();
        // Taken before ownership moves into app; the pointer stays good while app lives, which is
        // to the end of this round.
        auto* headless = p.get();
        AppContext app(std::move(p), PoolSizes{1, 1});
        Settings s = Settings::defaults();
        s.main_window = c.saved;
        main_window::restore_main_window(app.platform(), s);
        auto w = *headless->window("main");
        EXPECT_EQ(w.config.width, c.width);
        EXPECT_EQ(w.config.height, c.height);
        EXPECT_EQ(w.x, c.x);
        EXPECT_EQ(w.y, c.y);
    }
}

TEST_F(Lifecycle, ExitSavesTheGeometryAndSendsAppExitedOnlyWhenOn) {
    app_->telemetry().set_analytics_configured(true);
    handle_run_event(*app_, platform::RunEvent::Exit);
    EXPECT_TRUE(stored_geometry());
    EXPECT_TRUE(platform_->analytics().empty());

    app_->telemetry().set_enabled(true);
    handle_run_event(*app_, platform::RunEvent::Exit);
    // Exactly one entry also shows that the first exit was not held back and sent once telemetry
    // was enabled.
    ASSERT_EQ(platform_->analytics().size(), 1u);
    EXPECT_EQ(platform_->analytics()[0].first, "app_exited");
    EXPECT_FALSE(platform_->analytics()[0].second);
}

TEST_F(Lifecycle, ReopenShowsTheMainWindowUnlessThePaletteIsPresenting) {
    handle_run_event(*app_, platform::RunEvent::Reopen);
    EXPECT_TRUE(win("main").visible);
    EXPECT_TRUE(win("main").focused);
    EXPECT_EQ(events(), std::vector<std::string>{"app-reopened"});
    EXPECT_TRUE(platform_->emitted()[0].payload.is_null());

    ASSERT_TRUE(platform_->hide_app());
    // Marks the palette as presenting without any palette window, so the presentation state alone
    // keeps main hidden.
    app_->palette_presentation().request_show();
    handle_run_event(*app_, platform::RunEvent::Reopen);
    EXPECT_FALSE(win("main").visible);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(Lifecycle, ThePaletteLosingTheFocusHidesIt) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    palette::imp::show_palette(app_->palette_services());
    ASSERT_TRUE(win("palette").visible);
    handle_window_event(*app_, "main", {WindowEvent::Kind::FocusLost});
    EXPECT_TRUE(win("palette").visible);
    handle_window_event(*app_, "palette", {WindowEvent::Kind::FocusLost});
    EXPECT_FALSE(win("palette").visible);
}

TEST_F(Lifecycle, ClosingThePaletteDismissesItAndTheNextHotKeyShowsItAgain) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), Settings::defaults()));
    // The id is derived from the key text, so this must spell one of the default shortcuts just
    // registered.
    const uint32_t main_key = palette::parse_hotkey("Cmd+Alt+A")->id;
    // Shown over the focused main window: the dismissal gives the focus back.
    ASSERT_TRUE(platform_->show_window("main"));
    ASSERT_TRUE(platform_->focus_window("main"));
    handle_global_shortcut(*app_, main_key);
    ASSERT_TRUE(win("palette").visible);

    // True here would let the platform close a window that the next hot key needs.
    EXPECT_FALSE(handle_window_event(*app_, "palette", {WindowEvent::Kind::CloseRequested}));
    EXPECT_TRUE(platform_->window_exists("palette"));
    EXPECT_FALSE(win("palette").visible);
    EXPECT_TRUE(win("main").focused);
    // The presentation must end with the window; left active, it would keep main hidden on the
    // next reopen.
    EXPECT_FALSE(app_->palette_presentation().active());

    handle_global_shortcut(*app_, main_key);
    EXPECT_TRUE(win("palette").visible);
    EXPECT_TRUE(app_->palette_presentation().active());
    // The install window's close still goes ahead.
    EXPECT_TRUE(handle_window_event(*app_, "install", {WindowEvent::Kind::CloseRequested}));
}

TEST_F(Lifecycle, ThePalettePageHidesItThroughItsDismissal) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    ASSERT_TRUE(platform_->show_window("main"));
    ASSERT_TRUE(platform_->focus_window("main"));
    palette::imp::show_palette(app_->palette_services());
    ASSERT_TRUE(win("palette").visible);
    ASSERT_TRUE(app_->palette_presentation().active());

    // False means the hide has been dealt with. Hiding the window directly would skip ending the
    // presentation and handing the focus back.
    EXPECT_FALSE(handle_window_event(*app_, "palette", {WindowEvent::Kind::HideRequested}));
    EXPECT_FALSE(win("palette").visible);
    EXPECT_FALSE(app_->palette_presentation().active());
    // What was in front when the palette opened gets the focus back.
    EXPECT_TRUE(*platform_->window_focused("main"));

    // Any other window's page hides its window itself.
    EXPECT_TRUE(handle_window_event(*app_, "main", {WindowEvent::Kind::HideRequested}));
}

TEST_F(Lifecycle, ThemeChangesColourEveryWindowButThePalette) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    ASSERT_TRUE(platform_->create_window(install_window()));
    for (const char* label : {"main", "palette", "install"})
        handle_window_event(*app_, label, {WindowEvent::Kind::ThemeChanged, platform::Theme::Dark});
    EXPECT_EQ(win("main").window_background, appearance::dark_background);
    EXPECT_EQ(win("install").window_background, appearance::dark_background);
    // The theme event sets only the window's own background; the web view's is set by
    // appearance::apply, as the next test shows.
    EXPECT_FALSE(win("main").webview_background);
    EXPECT_FALSE(win("palette").window_background);
}

TEST_F(Lifecycle, AppearanceFollowsTheSchemeAndEachWindowUnderSystem) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    ASSERT_TRUE(platform_->create_window(install_window()));
    appearance::apply(app_->platform(), ColorScheme::Dark);
    EXPECT_EQ(platform_->theme(), platform::ThemeOverride::Dark);
    EXPECT_EQ(win("main").webview_background, appearance::dark_background);
    EXPECT_FALSE(win("palette").window_background);

    // Under System each window is asked for its own theme: main answers dark, while install's
    // query fails and falls back to light, so one call leaves the two different.
    platform_->set_system_theme("main", platform::Theme::Dark);
    platform_->set_query_failures("install", {.theme = true});
    appearance::apply(app_->platform(), ColorScheme::System);
    EXPECT_EQ(platform_->theme(), platform::ThemeOverride::System);
    EXPECT_EQ(win("main").window_background, appearance::dark_background);
    EXPECT_EQ(win("install").window_background, appearance::light_background);
    EXPECT_EQ(win("install").webview_background, appearance::light_background);
    EXPECT_FALSE(win("palette").window_background);

    // True asks for dark. The palette stays uncoloured even on this direct call, while install
    // turns from light to dark.
    appearance::sync_webview_background(app_->platform(), "palette", true);
    EXPECT_FALSE(win("palette").window_background);
    appearance::sync_webview_background(app_->platform(), "install", true);
    EXPECT_EQ(win("install").webview_background, appearance::dark_background);
}

TEST(Menu, OwnItemsInTheirPlaces) {
    auto menu = menu::build_menu();
    // The checks go by position, so adding or moving an item means updating these indexes; index
    // 12 of 13 items is the last, where Quit belongs.
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].title, "Velmont Deck");
    EXPECT_EQ(menu[0].items.size(), 13u);
    // The ids are the strings handle_menu_event acts on, so menu and handler must change together.
    EXPECT_EQ(menu[0].items[2].id, "check-updates");
    EXPECT_EQ(menu[0].items[2].title, "Check for Updates\u2026");
    EXPECT_EQ(menu[0].items[4].id, "settings");
    EXPECT_EQ(menu[0].items[4].shortcut, "CmdOrCtrl+,");
    EXPECT_EQ(menu[0].items[12].standard, menu::Standard::Quit);
    EXPECT_EQ(menu[2].title, "View");
    EXPECT_EQ(menu[2].items[0].id, "command-palette");
}

TEST(Menu, TheTrayCanShowTheApplicationOpenThePaletteAndQuit) {
    auto tray = menu::build_tray_menu();
    ASSERT_EQ(tray.size(), 4u);
    EXPECT_EQ(tray[0].kind, menu::Item::Kind::Own);
    EXPECT_EQ(tray[0].id, "show-main");
    EXPECT_EQ(tray[0].title, "Show Velmont Deck");
    EXPECT_EQ(tray[1].id, "command-palette");
    EXPECT_EQ(tray[1].title, "Command Palette");
    EXPECT_EQ(tray[2].kind, menu::Item::Kind::Separator);
    EXPECT_EQ(tray[3].kind, menu::Item::Kind::Standard);
    EXPECT_EQ(tray[3].standard, menu::Standard::Quit);
}

TEST_F(Lifecycle, TheTrayBringsAHiddenApplicationBackAndReachesThePalette) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    ASSERT_TRUE(platform_->hide_app());
    menu::handle_menu_event(app_->palette_services(), "command-palette");
    ASSERT_TRUE(win("palette").visible);
    EXPECT_FALSE(win("main").visible);

    // Unlike a Reopen event, which leaves main hidden while the palette is presenting, this item
    // ends the presentation and shows main, yet sends the same app-reopened event.
    menu::handle_menu_event(app_->palette_services(), "show-main");
    EXPECT_FALSE(app_->palette_presentation().active());
    EXPECT_TRUE(win("main").visible);
    EXPECT_TRUE(win("main").focused);
    EXPECT_FALSE(platform_->app_hidden());
    EXPECT_EQ(events(), std::vector<std::string>{"app-reopened"});
}

TEST_F(Lifecycle, MenuItemsCancelThePaletteAndShowTheMainWindow) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    palette::imp::show_palette(app_->palette_services());
    ASSERT_TRUE(win("palette").visible);
    menu::handle_menu_event(app_->palette_services(), "settings");
    EXPECT_FALSE(app_->palette_presentation().active());
    EXPECT_TRUE(win("main").visible);
    EXPECT_TRUE(win("main").focused);
    // Sent twice to show that repeats are not merged, then followed by an unknown id, which sends
    // nothing.
    menu::handle_menu_event(app_->palette_services(), "check-updates");
    menu::handle_menu_event(app_->palette_services(), "check-updates");
    menu::handle_menu_event(app_->palette_services(), "no-such-item");
    EXPECT_EQ(events(), (std::vector<std::string>{"menu-open-config", "menu-check-updates", "menu-check-updates"}));

    // Hidden first, so that a palette item raising main would be noticed. The item sends no event
    // either, so the count stays at 3.
    ASSERT_TRUE(platform_->hide_window("main"));
    menu::handle_menu_event(app_->palette_services(), "command-palette");
    EXPECT_FALSE(win("main").visible);
    EXPECT_EQ(events().size(), 3u);
}

}  // namespace
