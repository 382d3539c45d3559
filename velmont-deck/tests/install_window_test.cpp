// The install window's openers and the context they leave, on the headless
// platform.

#include "install/install_window.hpp"

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "library/workspace_target_store.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"

using velmont_core::WorkspaceTargetStore;
using velmont_deck::platform::HeadlessPlatform;
using velmont_deck::platform::PhysicalPosition;
using velmont_deck::platform::PhysicalSize;
using velmont_deck::platform::Rgba;
using vdeck_test::home;
namespace fs = std::filesystem;

namespace {

// Drives the install window's commands through a dispatcher and checks the reply text, the
// headless platform's window records and the events it emitted. An opener that succeeds sets a
// context, which cmd_take_install_context reads back without clearing it. The first opener builds
// the window; a later one reuses it, puts it back over the main window and emits
// install-context-changed. An opener that fails leaves context, position and event count as they
// were.
class InstallWindowTest : public vdeck_test::ShellFixture {
protected:
    // The expected x of 220 and y of 90 in the tests below follow from this geometry, so it has to
    // be set before an opener runs.
    InstallWindowTest() : dispatcher_(*app_, velmont_deck::commands::all()) {
        // The main window: 1000 × 700 at (100, 50), one pixel per unit.
        platform_->set_physical_geometry("main", PhysicalSize{1000, 700}, PhysicalPosition{100, 50}, 1);
    }

    // Gives the whole reply as one string, "ok " or "err " followed by JSON, so the tests also pin
    // key order and null fields.
    std::string ask(const std::string& command, const std::string& args = "{}") {
        return vdeck_test::text(call(dispatcher_, command, args));
    }

    // The folder's own name comes back from the commands as workspaceLabel, which is why the tests
    // expect "project".
    velmont_core::WorkspaceTarget remember(const std::string& name) {
        fs::create_directories(home() / name);
        return WorkspaceTargetStore().add(home() / name).value();
    }

    // Counts from the start of the test and is never reset, so expected values add up: 1 after one
    // reopening, 2 after the next.
    int context_changes() {
        int n = 0;
        for (const auto& d : platform_->emitted())
            if (d.kind == HeadlessPlatform::Delivery::Kind::Event && d.name == "install-context-changed") ++n;
        return n;
    }

    // Returns a copy, so call it again after a command to see the new state. The window must
    // exist.
    HeadlessPlatform::WindowRecord install() { return platform_->window("install").value(); }

    // A member of the derived class, so it is built after the fixture's app_ and destroyed before
    // it.
    velmont_deck::dispatch::Dispatcher dispatcher_;
};

const std::string no_context =
    R"(err {"code":"no_install_context","details":null,"message":"No install context set"})";

}  // namespace

TEST_F(InstallWindowTest, TheFirstOpenerBuildsTheWindowOverTheMainWindow) {
    // Asked before any opener has run, to show that the context starts out unset.
    EXPECT_EQ(ask("cmd_take_install_context"), no_context);
    EXPECT_EQ(ask("cmd_open_library_install_window"), "ok null");

    HeadlessPlatform::WindowRecord w = install();
    EXPECT_EQ(w.config.title, "Install Skills");
    EXPECT_EQ(w.config.page, "index.html");
    EXPECT_EQ(w.config.width, 760);
    EXPECT_EQ(w.config.height, 620);
    EXPECT_EQ(w.config.min_width, 560);
    EXPECT_EQ(w.config.min_height, 420);
    EXPECT_TRUE(w.config.resizable);
    EXPECT_FALSE(w.config.visible);  // built hidden, then shown
    EXPECT_EQ(w.config.parent, std::optional<std::string>("main"));
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);
    // Centred over the main window: 100 + 240 / 2 = 220 across and 50 + 80 / 2 = 90 down.
    EXPECT_EQ(w.x, 100 + (1000 - 760) / 2.0);
    EXPECT_EQ(w.y, 50 + (700 - 620) / 2.0);
    EXPECT_EQ(w.window_background, (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(w.webview_background, (Rgba{255, 255, 255, 255}));
    // A window built now reads the context when its page starts.
    EXPECT_EQ(context_changes(), 0);

    const std::string library = R"(ok {"workspaceId":null,"workspaceLabel":null,"update":null})";
    // Taken twice on purpose: reading must leave the context in place, so the second answer equals
    // the first.
    EXPECT_EQ(ask("cmd_take_install_context"), library);
    EXPECT_EQ(ask("cmd_take_install_context"), library);
}

TEST_F(InstallWindowTest, AnOpenerWhileTheWindowIsOpenReplacesTheContextAndTellsIt) {
    auto target = remember("project");
    ASSERT_EQ(ask("cmd_open_install_window", R"({"workspaceId":")" + target.id + R"("})"), "ok null");
    EXPECT_EQ(ask("cmd_take_install_context"),
              R"(ok {"workspaceId":")" + target.id + R"(","workspaceLabel":"project","update":null})");
    EXPECT_EQ(context_changes(), 0);

    // Moved away and unfocused, then opened again for an update.
    ASSERT_TRUE(platform_->set_outer_position("install", 5, 5));
    // Optional arguments left out here come back as null, and the command itself adds the scope
    // "workspace".
    ASSERT_EQ(ask("cmd_open_update_window", R"({"workspaceId":")" + target.id +
                                                R"(","provider":"quillery","installRef":"acme/tools","name":"pdf"})"),
              "ok null");
    EXPECT_EQ(ask("cmd_take_install_context"),
              R"(ok {"workspaceId":")" + target.id +
                  R"(","workspaceLabel":"project","update":{"provider":"quillery","installRef":"acme/tools","name":"pdf",)"
                  R"("scope":"workspace","sourceId":null,"destSubpath":null,"slug":null}})");
    // The move to (5, 5) is undone: reopening centres the window over the main window again.
    EXPECT_EQ(install().x, 220);
    EXPECT_EQ(install().y, 90);
    EXPECT_EQ(context_changes(), 1);

    // The new context replaces the old one whole: the workspace fields return to null instead of
    // keeping the earlier target's values.
    ASSERT_EQ(ask("cmd_open_library_update_window",
                  R"({"provider":"quillery","installRef":"acme/tools","name":"pdf","sourceId":"default","destSubpath":"docs"})"),
              "ok null");
    EXPECT_EQ(ask("cmd_take_install_context"),
              R"(ok {"workspaceId":null,"workspaceLabel":null,"update":{"provider":"quillery","installRef":"acme/tools",)"
              R"("name":"pdf","scope":"library","sourceId":"default","destSubpath":"docs","slug":null}})");
    EXPECT_EQ(context_changes(), 2);
}

// The workspace lookup has to come before the context, the position or the event is touched, or a
// failed opener would leave a half-made change.
TEST_F(InstallWindowTest, AWorkspaceThatIsGoneChangesNothing) {
    auto target = remember("project");
    ASSERT_EQ(ask("cmd_open_install_window", R"({"workspaceId":")" + target.id + R"("})"), "ok null");
    ASSERT_TRUE(WorkspaceTargetStore().remove(target.id));
    // A position no opener would choose, so a wrongly repeated placement would show up as x = 220.
    ASSERT_TRUE(platform_->set_outer_position("install", 5, 5));
    const std::string gone =
        R"(err {"code":"workspace_not_found","details":null,"message":"Workspace target no longer exists"})";
    EXPECT_EQ(ask("cmd_open_update_window", R"({"workspaceId":")" + target.id +
                                                R"(","provider":"quillery","installRef":"acme/tools","name":"pdf"})"),
              gone);
    EXPECT_EQ(ask("cmd_open_install_window", R"({"workspaceId":"ws-nope"})"), gone);
    // The label survives the removal of its target, so it is held in the context and not looked up
    // when the context is taken.
    EXPECT_EQ(ask("cmd_take_install_context"),
              R"(ok {"workspaceId":")" + target.id + R"(","workspaceLabel":"project","update":null})");
    EXPECT_EQ(install().x, 5);
    EXPECT_EQ(context_changes(), 0);
    // The frame refuses what is not text before anything is looked at.
    EXPECT_EQ(ask("cmd_open_install_window", R"({"workspaceId":7})"),
              R"(err "invalid args `workspaceId` for command `cmd_open_install_window`: invalid type: integer `7`, expected a string")");
}

TEST_F(InstallWindowTest, PlacementFollowsTheMainWindowsScale) {
    // At scale 2 this is the same main window in units: 2000 × 1400 becomes 1000 × 700 and (200,
    // 100) becomes (100, 50).
    platform_->set_physical_geometry("main", PhysicalSize{2000, 1400}, PhysicalPosition{200, 100}, 2);
    ASSERT_EQ(ask("cmd_open_library_install_window"), "ok null");
    // 1520 × 1240 pixels is 760 × 620 units at scale 2. The second opener must convert both
    // windows before centring, and the position (0, 0) shows that it really moved this one.
    platform_->set_physical_geometry("install", PhysicalSize{1520, 1240}, PhysicalPosition{0, 0}, 2);
    ASSERT_EQ(ask("cmd_open_library_install_window"), "ok null");
    EXPECT_EQ(install().x, 220);
    EXPECT_EQ(install().y, 90);
}

TEST_F(InstallWindowTest, WithoutAMainWindowItIsCentredOnTheScreen) {
    ASSERT_TRUE(platform_->close_window("main"));
    // Set before the opener, so the window is built with the dark background and not the white
    // one.
    platform_->set_theme(velmont_deck::platform::ThemeOverride::Dark);
    ASSERT_EQ(ask("cmd_open_library_install_window"), "ok null");
    HeadlessPlatform::WindowRecord w = install();
    EXPECT_EQ(w.config.parent, std::nullopt);
    // The headless screen is 1920 × 1080, which gives x = 580 and y = 230.
    EXPECT_EQ(w.x, (1920 - 760) / 2.0);
    EXPECT_EQ(w.y, (1080 - 620) / 2.0);
    EXPECT_EQ(w.window_background, (Rgba{14, 15, 19, 255}));
}

TEST_F(InstallWindowTest, ClosingDestroysTheWindowAndTheNextOpenerBuildsItAgain) {
    ASSERT_EQ(ask("cmd_open_library_install_window"), "ok null");
    ASSERT_TRUE(platform_->close_window("install"));
    ASSERT_EQ(ask("cmd_open_library_install_window"), "ok null");
    EXPECT_TRUE(install().visible);
    // Still zero after two openers: the event goes only to a window that is already open. Had
    // closing merely hidden the window, this would be 1.
    EXPECT_EQ(context_changes(), 0);
}
