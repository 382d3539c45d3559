/*
 * Checks the state that orders showing and hiding the command palette, first alone and then
 * through the panel code on the headless platform. Each request hands out a new generation, and
 * the later start, resume or complete step passes it back and acts only if it is still the latest.
 * The first start records what dismissal must restore, and complete returns it. The panel tests
 * drain the main queue before they look at a window, because the steps run from there.
 */
#include <gtest/gtest.h>

#include "palette/panel.hpp"
#include "palette/presentation_state.hpp"
#include "shell_fixture.hpp"

using namespace velmont_deck;
using palette::PalettePresentationState;
using palette::RestoreTarget;
using Phase = PalettePresentationState::Phase;

namespace {

TEST(PalettePresentationState, OnlyTheLatestGenerationActs) {
    PalettePresentationState s;
    EXPECT_FALSE(s.active());
    uint64_t g1 = s.request_show();
    EXPECT_TRUE(s.active());
    uint64_t g2 = s.request_show();
    EXPECT_EQ(g2, g1 + 1);
    // The first toggle's step finds itself overtaken.
    EXPECT_FALSE(s.start(g1, RestoreTarget::FocusMain));
    // An overtaken step gets an empty result, which differs from RestoreTarget::Nothing: that one
    // means the step was valid but had nothing to restore.
    EXPECT_FALSE(s.complete(g1));
    EXPECT_EQ(s.phase(), Phase::Requested);
    EXPECT_TRUE(s.start(g2, RestoreTarget::FocusMain));
    EXPECT_EQ(s.phase(), Phase::Presenting);

    // Showing again keeps the target recorded first.
    uint64_t g3 = s.request_show();
    EXPECT_TRUE(s.resume(g3, RestoreTarget::HideApp));
    uint64_t g4 = s.request_hide();
    // A hide request only raises the generation. The phase stays Presenting until complete runs
    // with g4, and the target is FocusMain from g2's start, not the HideApp offered to resume.
    EXPECT_EQ(s.phase(), Phase::Presenting);
    EXPECT_EQ(s.complete(g4), RestoreTarget::FocusMain);
    EXPECT_EQ(s.phase(), Phase::Idle);
    EXPECT_FALSE(s.active());
}

TEST(PalettePresentationState, ShowThenHideBeforeEitherStepRan) {
    PalettePresentationState s;
    uint64_t show = s.request_show();
    uint64_t hide = s.request_hide();
    EXPECT_FALSE(s.start(show, RestoreTarget::Nothing));
    // The show never started, so no target was recorded, yet the latest hide still completes and
    // leaves the state idle.
    EXPECT_EQ(s.complete(hide), RestoreTarget::Nothing);
    EXPECT_FALSE(s.active());
}

TEST(PalettePresentationState, CancelStopsEveryPendingStep) {
    PalettePresentationState s;
    uint64_t g = s.request_show();
    // Cancelling makes g useless to every later step, and even the current generation cannot start
    // or resume from idle.
    s.cancel();
    EXPECT_FALSE(s.active());
    EXPECT_FALSE(s.start(g, RestoreTarget::FocusMain));
    EXPECT_FALSE(s.resume(g, RestoreTarget::FocusMain));
    // With the current generation a start still needs a request first.
    EXPECT_FALSE(s.start(s.generation(), RestoreTarget::FocusMain));
    EXPECT_FALSE(s.resume(s.generation(), RestoreTarget::FocusMain));
    EXPECT_EQ(s.complete(s.generation()), RestoreTarget::Nothing);
}

class PalettePanel : public vdeck_test::ShellFixture {
protected:
    void SetUp() override { ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services())); }

    // Runs the queued main-thread work first, then returns a copy of the record, so call it again
    // after each request. The label must name an existing window.
    platform::HeadlessPlatform::WindowRecord win(const char* label) {
        platform_->drain_main();
        return *platform_->window(label);
    }
    PalettePresentationState& state() { return app_->palette_presentation(); }
};

TEST_F(PalettePanel, SetUpBuildsTheTransparentPanelOnce) {
    auto w = win("palette");
    EXPECT_TRUE(w.panel);
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(w.config.title, "Command Palette");
    EXPECT_EQ(w.config.width, 680);
    EXPECT_EQ(w.config.height, 460);
    EXPECT_TRUE(w.config.transparent);
    EXPECT_FALSE(w.config.decorations);
    EXPECT_FALSE(w.config.resizable);
    // Setting up again when the panel already exists also succeeds.
    EXPECT_TRUE(palette::imp::setup_palette(app_->palette_services()));
}

TEST_F(PalettePanel, DismissalGivesTheFocusBackToTheMainWindow) {
    ASSERT_TRUE(platform_->show_window("main"));
    // The main window must hold the focus before the palette opens, because that is when the
    // target to restore is recorded.
    ASSERT_TRUE(platform_->focus_window("main"));
    palette::imp::toggle_palette(app_->palette_services());
    EXPECT_TRUE(win("palette").visible);
    EXPECT_TRUE(win("palette").focused);
    EXPECT_FALSE(win("main").focused);
    palette::imp::toggle_palette(app_->palette_services());
    EXPECT_FALSE(win("palette").visible);
    EXPECT_TRUE(win("main").focused);
    EXPECT_FALSE(state().active());
}

TEST_F(PalettePanel, OverAHiddenApplicationThePaletteComesAlone) {
    ASSERT_TRUE(platform_->show_window("main"));
    ASSERT_TRUE(platform_->hide_app());
    palette::imp::show_palette(app_->palette_services());
    EXPECT_TRUE(win("palette").visible);
    EXPECT_FALSE(win("main").visible);
    palette::imp::hide_palette(app_->palette_services());
    EXPECT_FALSE(win("palette").visible);
    // Hiding the palette puts the application back into the hidden state it was in, instead of
    // leaving the main window exposed.
    EXPECT_TRUE(platform_->app_hidden());
}

TEST_F(PalettePanel, ASecondShowKeepsTheFirstRestoreTarget) {
    // Another application is in front: nothing to restore.
    palette::imp::show_palette(app_->palette_services());
    ASSERT_TRUE(win("palette").visible);
    // Main takes the focus between the two shows. If the second show replaced the recorded target,
    // hiding would focus main again, and the last check would fail.
    ASSERT_TRUE(platform_->show_window("main"));
    ASSERT_TRUE(platform_->focus_window("main"));
    palette::imp::show_palette(app_->palette_services());
    EXPECT_TRUE(win("palette").focused);
    palette::imp::hide_palette(app_->palette_services());
    EXPECT_FALSE(win("palette").visible);
    EXPECT_FALSE(win("main").focused);
}

TEST_F(PalettePanel, CancelledShowsNeverStart) {
    palette::imp::show_palette(app_->palette_services());
    // The cancel comes before anything drains the queue, so the show's step is still waiting and
    // finds its generation outdated when it runs.
    state().cancel();
    palette::imp::hide_palette(app_->palette_services());
    EXPECT_FALSE(win("palette").visible);
    EXPECT_FALSE(state().active());
}

TEST(PalettePanelMissing, EveryRequestEndsIdle) {
    auto p = std::make_unique<platform::HeadlessPlatform>();
    // The application takes ownership of the platform, so this plain pointer is kept for the
    // checks and is valid only while app lives.
    auto* headless = p.get();
    AppContext app(std::move(p), PoolSizes{2, 1});
    headless->refuse_panels(true);
    // The window is built; only its conversion fails, silently.
    ASSERT_TRUE(palette::imp::setup_palette(app.palette_services()));
    // Without a panel to present, each request must still bring the state back to idle, or it
    // would look active with nothing on screen.
    for (auto request : {palette::imp::show_palette, palette::imp::toggle_palette, palette::imp::hide_palette}) {
        request(app.palette_services());
        headless->drain_main();
        EXPECT_FALSE(app.palette_presentation().active());
        EXPECT_FALSE(headless->window("palette")->visible);
    }
}

}  // namespace
