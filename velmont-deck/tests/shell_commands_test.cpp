// The settings, window, palette and paste commands, through the dispatcher
// on the headless platform and as a black box through deck-ipc.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "commands/commands.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "palette/hotkey_text.hpp"
#include "palette/panel.hpp"
#include "palette/shortcuts.hpp"
#include "runtime/telemetry.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "windows/menu.hpp"

using namespace velmont_deck;
using velmont_core::Settings;
using velmont_core::settings::ColorScheme;
using vdeck_test::ok;
using vdeck_test::text;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

// The argument object of cmd_save_settings, with the whole document in it: a save sends every
// setting, not just the changed ones.
std::string settings_arg(const Settings& s) {
    return R"({"settings":)" + *json::write(json::to_value(s)) + "}";
}

// The file's raw text, so that a refused save can be shown to have left every byte as it was.
std::string stored() { return vdeck_test::read_file(Settings::config_path()); }

// Starts each test from a saved document and registered hot keys, so there is an earlier state
// that a save can change or must leave alone.
class ShellCommands : public vdeck_test::ShellFixture {
protected:
    void SetUp() override {
        base_ = Settings::defaults();
        base_.usage_tracing.collector_token = "trace-stored";
        // A saved document with tracing on starts the collector: on a port
        // the system picks.
        base_.usage_tracing.collector_port = 0;
        // The scheme and the tools path are set to values a test can tell from what it sends, as a
        // save must keep the stored ones.
        base_.color_scheme = ColorScheme::Light;
        base_.cli_tools_path = "/opt/tools.json";
        ASSERT_TRUE(base_.save());
        // Without this there would be no keys for a save to replace, and registered_main_key would
        // have no first pair to read.
        ASSERT_TRUE(palette::register_palette_shortcuts(app_->palette_services(), base_));
    }

    // The code and message of a rejection with an error object.
    std::pair<std::string, std::string> error_of(const dispatch::Reply& r) {
        EXPECT_FALSE(r.ok) << r.json;
        auto v = json::parse(r.json);
        if (!v || !v->is_object()) return {"<not an object>", r.json};
        EXPECT_TRUE(v->find("details")->is_null());
        return {v->find("code")->as_string(), v->find("message")->as_string()};
    }
    // The palette's own key is the first of the registered pairs. Keys are compared by id, the
    // number that parsing the text gives.
    uint32_t registered_main_key() { return app_->palette_shortcuts().registered().pairs.at(0).hotkey.id; }
    uint32_t id_of(const char* t) { return palette::parse_hotkey(t)->id; }

    dispatch::Dispatcher dispatcher_{*app_, commands::all()};
    Settings base_;
};

TEST_F(ShellCommands, SaveKeepsTheStoredSchemeAndToolsPathAndRegistersTheNewKeys) {
    Settings edited = base_;
    // The UI's copy can be out of date for these two fields. Sending dark and no path must leave
    // light and /opt/tools.json in the file.
    edited.color_scheme = ColorScheme::Dark;
    edited.cli_tools_path.reset();
    edited.paste_into_focused = true;
    edited.palette_shortcut = "Cmd+Shift+P";
    edited.telemetry.enabled = false;
    // Switched on first, so that finding it off afterwards can only come from the save.
    app_->telemetry().set_enabled(true);
    EXPECT_EQ(text(call(dispatcher_, "cmd_save_settings", settings_arg(edited))), ok("null"));

    // The comparison is of the whole document: everything sent is stored, except for the two
    // fields put back here.
    Settings expected = edited;
    expected.color_scheme = ColorScheme::Light;
    expected.cli_tools_path = "/opt/tools.json";
    EXPECT_EQ(Settings::load().value(), expected);
    EXPECT_EQ(registered_main_key(), id_of("Cmd+Shift+P"));
    EXPECT_FALSE(app_->telemetry().enabled());
    // Nothing is applied or announced for the scheme the UI sent.
    EXPECT_EQ(platform_->theme(), platform::ThemeOverride::System);
    EXPECT_TRUE(platform_->emitted().empty());
}

// A path that starts with ~/ passes the check for absolute paths, and it is stored with the tilde,
// not expanded.
TEST_F(ShellCommands, SaveTakesToolFoldersUnderTheHomeFolderAsWritten) {
    Settings edited = base_;
    edited.tools.codex.skills_path = "~/codex-skills";
    edited.tools.codex.hooks_file = "~/.codex/hooks.json";
    ASSERT_EQ(text(call(dispatcher_, "cmd_save_settings", settings_arg(edited))), ok("null"));
    EXPECT_EQ(Settings::load()->tools.codex.skills_path, "~/codex-skills");
}

TEST_F(ShellCommands, SaveCreatesATokenOnlyForTracingWithoutOne) {
    struct Case {
        bool tracing;
        std::string sent;
        std::string pattern;
    };
    // In the first case the stored document already has a token, yet an empty one sent with
    // tracing on gets a newly made one, as "trace-stored" does not fit the pattern. A token that
    // was sent is kept. With tracing off the empty one is stored as it is.
    const std::vector<Case> cases{
        {true, "", "trace-[0-9a-f-]{36}"},
        {true, "trace-mine", "trace-mine"},
        {false, "", ""},
    };
    for (const Case& c : cases) {
        Settings edited = base_;
        edited.usage_tracing.enabled = c.tracing;
        edited.usage_tracing.collector_token = c.sent;
        ASSERT_EQ(text(call(dispatcher_, "cmd_save_settings", settings_arg(edited))), ok("null"));
        std::string token = Settings::load()->usage_tracing.collector_token;
        // The whole token has to match, so the empty pattern accepts only an empty token.
        EXPECT_TRUE(std::regex_match(token, std::regex(c.pattern))) << c.pattern << " vs " << token;
    }
}

TEST_F(ShellCommands, SaveRefusalsLeaveTheFileAndTheHotKeysAsTheyWere) {
    const std::string before = stored();
    const uint32_t main_key = registered_main_key();
    struct Case {
        const char* what;
        std::function<void(Settings&)> edit;
        std::function<void()> arrange;
        std::string code;
        std::string message_start;
    };
    // A file-size limit fails the write of the temporary, also for root.
    std::optional<vdeck_test::FileSizeLimit> limit;
    // The cases cover each point at which a save can be refused: the check of the keys, their
    // registration, the check of the tool folders and the write itself. When the write fails, the
    // new key must not stay registered either.
    const std::vector<Case> cases{
        {"two equal hot keys", [](Settings& s) { s.palette_quick_search_shortcuts.skills = s.palette_shortcut; },
         [] {}, "invalid_shortcut", "Duplicate shortcut: Cmd+Alt+A"},
        {"a text that does not parse", [](Settings& s) { s.palette_shortcut = "Cmd+A+B"; }, [] {},
         "invalid_shortcut", "Invalid shortcut: Cmd+A+B"},
        {"a key the service refuses", [](Settings& s) { s.palette_shortcut = "Cmd+F9"; },
         [this] { platform_->refuse_hotkey(id_of("Cmd+F9"), "Cmd+F9 is grabbed by another program"); },
         "shortcut_register_failed", "Cmd+F9 is grabbed by another program"},
        {"a save that fails", [](Settings& s) { s.palette_shortcut = "Cmd+F10"; }, [&limit] { limit.emplace(16); },
         "internal", "Settings save failed: File too large"},
        // A tool folder that is not absolute would be read from the
        // program's working folder.
        {"a relative skills folder", [](Settings& s) { s.tools.codex.skills_path = "rel-skills"; }, [] {},
         "invalid_tool_path", "Codex skillsPath \"rel-skills\" is not an absolute path"},
        {"an empty rules folder", [](Settings& s) { s.tools.claude.rules_path = ""; }, [] {}, "invalid_tool_path",
         "Claude rulesPath \"\" is not an absolute path"},
        {"a relative hooks file of a tool that is off", [](Settings& s) { s.tools.kiro.hooks_dir = "hooks"; }, [] {},
         "invalid_tool_path", "Kiro hooksDir \"hooks\" is not an absolute path"},
    };
    for (const Case& c : cases) {
        c.arrange();
        Settings edited = base_;
        // Makes the sent document differ from the stored one in every case, so that a write that
        // should not have happened would show in the file.
        edited.paste_into_focused = true;
        c.edit(edited);
        auto [code, message] = error_of(call(dispatcher_, "cmd_save_settings", settings_arg(edited)));
        // The limit holds for the whole process, so it is lifted as soon as the save has answered.
        // For the other cases this does nothing.
        limit.reset();
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
        EXPECT_EQ(stored(), before) << c.what;
        EXPECT_EQ(registered_main_key(), main_key) << c.what;
        // The count catches what the main key alone would not: a quick-search key that was
        // dropped, or the refused key left in the service.
        EXPECT_EQ(platform_->hotkeys().size(), 4u) << c.what;
    }
}

// A Wayland session without the shortcuts portal: keybinder cannot grab.
TEST_F(ShellCommands, WithoutGlobalHotKeysASaveStoresTheKeysAndTheUserIsToldOnce) {
    // Set after SetUp has registered the keys, so it is the saves that first meet the missing
    // service.
    platform_->set_hotkeys_available(false);
    // Two saves with different keys: both are stored, but only the first may lead to a
    // notification.
    for (const char* key : {"Cmd+Shift+P", "Cmd+Shift+O"}) {
        Settings edited = base_;
        edited.palette_shortcut = key;
        ASSERT_EQ(text(call(dispatcher_, "cmd_save_settings", settings_arg(edited))), ok("null")) << key;
        EXPECT_EQ(Settings::load()->palette_shortcut, key);
    }
    auto told = platform_->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "Velmont Deck");
    EXPECT_NE(told[0].second.find("Open the Command Palette from the View menu"), std::string::npos) << told[0].second;

    // The keys are still checked, and the palette is still on the menu.
    Settings bad = base_;
    bad.palette_shortcut = "Cmd+A+B";
    EXPECT_EQ(error_of(call(dispatcher_, "cmd_save_settings", settings_arg(bad))).first, "invalid_shortcut");
    // The refused text has not replaced the key from the second round of the loop.
    EXPECT_EQ(Settings::load()->palette_shortcut, "Cmd+Shift+O");
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    // The menu entry is the way in that the notification points to, so it has to work without any
    // hot key.
    menu::handle_menu_event(app_->palette_services(), "command-palette");
    // Showing a window is queued for the main loop. Until the queue is drained the window's state
    // has not changed.
    platform_->drain_main();
    EXPECT_TRUE(platform_->window("palette")->visible);
}

// A save has to read the stored document first, to keep its scheme and tools path. If that cannot
// be read, the save is refused, so the user's broken file is not written over.
TEST_F(ShellCommands, SaveAndSchemeChangeReportASettingsFileThatDoesNotLoad) {
    vdeck_test::write_file(Settings::config_path(), "{oops");
    auto [code, message] = error_of(call(dispatcher_, "cmd_save_settings", settings_arg(base_)));
    EXPECT_EQ(code, "manifest_malformed");
    auto [code2, message2] = error_of(call(dispatcher_, "cmd_set_color_scheme", R"({"colorScheme":"dark"})"));
    EXPECT_EQ(code2, "manifest_malformed");
    EXPECT_EQ(message2.rfind("failed to parse settings: ", 0), 0u) << message2;
    EXPECT_EQ(stored(), "{oops");
    // The stored scheme could not be changed, so neither the windows nor the UI may be told of a
    // new one.
    EXPECT_EQ(platform_->theme(), platform::ThemeOverride::System);
    EXPECT_TRUE(platform_->emitted().empty());
}

TEST_F(ShellCommands, SchemeChangeIsStoredAppliedAndAnnounced) {
    EXPECT_EQ(text(call(dispatcher_, "cmd_set_color_scheme", R"({"colorScheme":"dark"})")), ok("null"));
    EXPECT_EQ(Settings::load()->color_scheme, ColorScheme::Dark);
    EXPECT_EQ(platform_->theme(), platform::ThemeOverride::Dark);
    // The window's own background has to follow as well as the theme, and it is checked as an
    // exact colour.
    EXPECT_EQ(platform_->window("main")->window_background, (platform::Rgba{14, 15, 19, 255}));
    auto sent = platform_->emitted();
    // Exactly one event, with the scheme's lower-case name as its payload.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "color-scheme-changed");
    EXPECT_EQ(sent[0].payload, json::Value("dark"));

    // A later save does not undo it.
    ASSERT_EQ(text(call(dispatcher_, "cmd_save_settings", settings_arg(base_))), ok("null"));
    EXPECT_EQ(Settings::load()->color_scheme, ColorScheme::Dark);
}

TEST_F(ShellCommands, ShowMainCancelsThePaletteAndShowsTheWindow) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    palette::imp::show_palette(app_->palette_services());
    platform_->drain_main();
    // Makes sure the palette was really open; otherwise finding it hidden below would prove
    // nothing.
    ASSERT_TRUE(platform_->window("palette")->visible);
    EXPECT_EQ(text(call(dispatcher_, "cmd_show_main")), ok("null"));
    platform_->drain_main();
    EXPECT_TRUE(platform_->window("main")->visible);
    EXPECT_FALSE(platform_->window("palette")->visible);
    // Hiding the window is not enough: the presentation has to be ended too, or the palette would
    // still count as open.
    EXPECT_FALSE(app_->palette_presentation().active());
}

TEST_F(ShellCommands, PaletteCommands) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    EXPECT_EQ(text(call(dispatcher_, "cmd_toggle_palette")), ok("null"));
    platform_->drain_main();
    EXPECT_TRUE(platform_->window("palette")->visible);

    // No quick-search key has been pressed, so the mode is the default one.
    EXPECT_EQ(text(call(dispatcher_, "cmd_take_palette_launch_mode")), ok("\"deck\""));
    // The press leaves a mode behind for the palette to fetch. Taking it also clears it: the first
    // call gives skills, the second is back to deck.
    palette::handle_shortcut_press(app_->palette_services(), id_of("Cmd+Alt+Ctrl+S"));
    EXPECT_EQ(text(call(dispatcher_, "cmd_take_palette_launch_mode", "{}", "palette")), ok("\"skills\""));
    EXPECT_EQ(text(call(dispatcher_, "cmd_take_palette_launch_mode", "{}", "palette")), ok("\"deck\""));
}

TEST_F(ShellCommands, PasteHidesThePaletteAndTypesLater) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    palette::imp::show_palette(app_->palette_services());
    platform_->drain_main();
    // The reply comes before the keys are typed: the palette has to be out of the way first, so
    // that the paste reaches the window behind it.
    EXPECT_EQ(text(call(dispatcher_, "cmd_paste_to_frontmost")), ok(R"({"pasted":true,"needsPermission":false})"));
    platform_->drain_main();
    EXPECT_FALSE(platform_->window("palette")->visible);
    // The keystroke comes some time after the reply, so the test polls for it every 10 ms and
    // gives up after 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform_->paste_keystrokes() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked as a count, so a paste typed twice fails as well.
    EXPECT_EQ(platform_->paste_keystrokes(), 1);
}

TEST_F(ShellCommands, PasteWithoutPermissionAsksAndLeavesThePalette) {
    ASSERT_TRUE(palette::imp::setup_palette(app_->palette_services()));
    palette::imp::show_palette(app_->palette_services());
    platform_->drain_main();
    // Taken away only after the palette is open, so the refusal is the one thing that differs from
    // the test above.
    platform_->set_paste_permitted(false);
    EXPECT_EQ(text(call(dispatcher_, "cmd_paste_to_frontmost")), ok(R"({"pasted":false,"needsPermission":true})"));
    platform_->drain_main();
    EXPECT_EQ(platform_->paste_prompts(), 1);
    // Nothing was pasted, so the palette stays for the user to try again.
    EXPECT_TRUE(platform_->window("palette")->visible);
    // A keystroke would come late, as in the test above, so its absence means something only after
    // a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(platform_->paste_keystrokes(), 0);
}

TEST(ShellCommandsDeckIpc, SchemeChangeAndSaveRoundTrip) {
    Settings s = Settings::defaults();
    // Tracing is off here, so that changing settings in the separate process does not start a
    // collector.
    s.usage_tracing.enabled = false;
    ASSERT_TRUE(s.save());
    // One request a line, each with an id that comes back in its answer. Refused requests stand
    // between good ones, to show that an error does not end the run.
    std::string input = R"({"cmd":"cmd_set_color_scheme","args":{"colorScheme":"light"},"id":1})"
                        "\n"
                        R"({"cmd":"cmd_set_color_scheme","args":{"colorScheme":"Dark"},"id":2})"
                        "\n"
                        R"({"cmd":"cmd_show_main","id":3})"
                        "\n"
                        R"({"cmd":"cmd_save_settings","args":{},"id":4})"
                        "\n"
                        R"({"cmd":"cmd_take_palette_launch_mode","window":"palette","id":5})"
                        "\n"
                        R"({"cmd":"cmd_toggle_palette","id":6})"
                        "\n"
                        R"({"cmd":"cmd_paste_to_frontmost","id":7})"
                        "\n"
                        R"({"cmd":"cmd_open_url","args":{"input":{"url":"file:///etc/passwd"}},"id":8})"
                        "\n";
    auto run = vdeck_test::run_deck_ipc(input);
    EXPECT_EQ(run.status, 0);
    // Eight requests give nine lines, because the scheme change also sends an event.
    ASSERT_EQ(run.lines.size(), 9u);
    // The event is written before the answer to the request that caused it, and it has no id.
    EXPECT_EQ(run.lines[0], R"({"event":"color-scheme-changed","payload":"light"})");
    EXPECT_EQ(run.lines[1], R"({"id":1,"ok":null})");
    // Variant names are matched by case: "light" is taken and "Dark" is not.
    EXPECT_EQ(run.lines[2],
              R"({"id":2,"err":"invalid args `colorScheme` for command `cmd_set_color_scheme`: unknown variant `Dark`, expected one of `system`, `light`, `dark`"})");
    EXPECT_EQ(run.lines[3], R"({"id":3,"ok":null})");
    EXPECT_EQ(run.lines[4], R"({"id":4,"err":"command cmd_save_settings missing required key settings"})");
    EXPECT_EQ(run.lines[5], R"({"id":5,"ok":"deck"})");
    EXPECT_EQ(run.lines[6], R"({"id":6,"ok":null})");
    EXPECT_EQ(run.lines[7], R"({"id":7,"ok":{"pasted":true,"needsPermission":false}})");
    // The URL is refused for its scheme, and the message repeats it in full.
    EXPECT_EQ(run.lines[8],
              R"({"id":8,"err":{"code":"url_not_openable","details":null,"message":"Refusing to open a non-http(s) URL: file:///etc/passwd"}})");
    // Read back by the test itself, from the file the other process wrote. The refused "Dark" and
    // the save without settings have left the first change in place.
    EXPECT_EQ(Settings::load()->color_scheme, ColorScheme::Light);
}

}  // namespace
