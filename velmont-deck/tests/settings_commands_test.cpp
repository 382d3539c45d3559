/*
 * Runs the load and save commands through the dispatcher and compares their replies with what is
 * on disk. Loading is checked for a missing, a stored and a broken settings file. Saving is
 * checked for its effects beyond the file: the usage collector, the tracer hooks and the hook
 * files in tool folders must end up agreeing with the settings stored last. The tests share the
 * fixture's app and one dispatcher, and those with several cases give each a home of its own, so
 * that no files carry over.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "hook_file_fixture.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage_collector/collector_state.hpp"

using namespace velmont_deck;
using velmont_core::Settings;
using vdeck_test::ok;
using vdeck_test::text;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

class SettingsCommands : public vdeck_test::ShellFixture {
protected:
    // Built on the fixture's app with the full command table, so a test reaches a command by its
    // name, as a window's call would.
    dispatch::Dispatcher dispatcher_{*app_, commands::all()};
};

// The form in which a reply carries the settings. A document that cannot be written gives a marker
// that matches no real reply.
std::string compact(const Settings& s) { return json::write(json::to_value(s)).value_or("<unwritable>"); }

// Loading must not have side effects: neither the file nor the program's folder may appear just
// because the defaults were asked for.
TEST_F(SettingsCommands, LoadWithoutAFileAnswersTheDefaultsAndWritesNothing) {
    EXPECT_EQ(text(call(dispatcher_, "cmd_load_settings")), ok(compact(Settings::defaults())));
    EXPECT_FALSE(fs::exists(Settings::config_path()));
    EXPECT_FALSE(fs::exists(vdeck_test::home() / ".velmont-deck"));
}

TEST_F(SettingsCommands, LoadAnswersTheStoredDocument) {
    Settings stored = Settings::defaults();
    stored.paste_into_focused = true;
    stored.palette_shortcut = "Cmd+Shift+P";
    ASSERT_TRUE(stored.save());
    // The command takes no arguments, and one it does not know is no error.
    EXPECT_EQ(text(call(dispatcher_, "cmd_load_settings", R"({"ignored":true})")), ok(compact(stored)));
}

TEST_F(SettingsCommands, LoadFailuresRejectWithTheCoreErrorCode) {
    struct Case {
        const char* what;
        // Run only after the case's own home is in place, because the lambdas ask for the config
        // path when called.
        std::function<void()> arrange;
        std::string code;
        std::string message_start;
    };
    // A folder in the place of the file makes the read fail for every user, root included, which
    // taking away permissions would not.
    const std::vector<Case> cases{
        {"not JSON", [] { vdeck_test::write_file(Settings::config_path(), "{\"sharedRoot\": "); }, "manifest_malformed",
         "failed to parse settings: "},
        {"wrong shape", [] { vdeck_test::write_file(Settings::config_path(), "[]"); }, "manifest_malformed",
         "failed to parse settings: "},
        {"unreadable", [] { fs::create_directories(Settings::config_path()); }, "internal", "Is a directory"},
    };
    for (const Case& c : cases) {
        // Lives for one round of the loop, so the broken file of one case is gone before the next.
        vdeck_test::TempHome home;
        c.arrange();
        auto reply = call(dispatcher_, "cmd_load_settings");
        ASSERT_FALSE(reply.ok) << c.what;
        auto value = json::parse(reply.json);
        ASSERT_TRUE(value && value->is_object()) << reply.json;
        EXPECT_EQ(*value->find("code"), json::Value(c.code)) << c.what;
        EXPECT_TRUE(value->find("details")->is_null());
        EXPECT_EQ(value->find("message")->as_string().rfind(c.message_start, 0), 0u) << reply.json;
    }
}

// Two saves at once, switching tracing on and off: whichever reached the
// file last is what the collector and the hooks follow.
TEST_F(SettingsCommands, OverlappingSavesApplyTheCopySavedLast) {
    Settings on = Settings::defaults();
    on.watcher_enabled = false;
    on.usage_tracing.enabled = true;
    // Port 0 lets the system pick a free one, so that the rounds cannot collide with a port in
    // use.
    on.usage_tracing.collector_port = 0;
    on.usage_tracing.collector_token = "trace-order";
    // The two copies differ in the tracing switch alone, so the switch read back tells which save
    // came last.
    Settings off = on;
    off.usage_tracing.enabled = false;
    const std::string save_on = "{\"settings\":" + compact(on) + "}", save_off = "{\"settings\":" + compact(off) + "}";
    for (int round = 0; round < 12; ++round) {
        std::promise<void> first, second;
        auto answered = [](std::promise<void>& p) { return [&p](dispatch::Reply) { p.set_value(); }; };
        // Both saves are sent before either is waited for, so they can overlap. The order swaps
        // each round: round 0 sends off and then on, round 1 on and then off.
        dispatcher_.dispatch({"cmd_save_settings", *json::parse(round % 2 ? save_on : save_off), "main", {}}, answered(first));
        dispatcher_.dispatch({"cmd_save_settings", *json::parse(round % 2 ? save_off : save_on), "main", {}}, answered(second));
        // Both replies must be in before anything is read, and before the promises the callbacks
        // refer to go out of scope.
        first.get_future().wait();
        second.get_future().wait();
        // The test does not assume which save wins. It takes the file as the answer and expects
        // the collector and the Claude hook to match it.
        const bool saved_on = Settings::load()->usage_tracing.enabled;
        EXPECT_EQ(app_->usage_collector().running_port().has_value(), saved_on) << "round " << round;
        EXPECT_EQ(velmont_core::tracer_hooks::tracer_hook_installed(on, velmont_core::ToolId::Claude), saved_on)
            << "round " << round;
    }
}

// A hooks folder the settings no longer name (its hooksDir changed, the
// files not moved along) keeps none of the program's hook files running
// where the Manager no longer looks: the save takes them out as a switch-off
// would (the one kept as a link emptied, the link kept) and leaves the
// user's file. A folder moved along with the setting, or moved and linked
// back, stays as it is; a file that cannot be taken out is named.
TEST_F(SettingsCommands, ASaveThatMovesAHooksFolderTakesTheProgramsHookFilesOutOfTheOldOne) {
    using namespace vdeck_test;
    namespace core = velmont_core;
    // Asks for the home at each call, since every case has a new one.
    auto moved_dir = [](const HookFileTool& t) { return home() / "work" / (t.name() + "-hooks"); };
    const struct Case {
        const char* name;
        // What the user does with the old folder between the hooks being written and the save.
        std::function<void(const HookFileTool&)> user;
        bool taken_out;
        bool lint_stays = false;  // the note of its emptying cannot be made
    } cases[] = {
        {"the setting changed, the files left", [](const HookFileTool&) {}, true},
        {"the folder moved along", [&](const HookFileTool& t) { fs::rename(t.dir(), moved_dir(t)); }, false},
        {"the folder moved along and linked back",
         [&](const HookFileTool& t) {
             fs::rename(t.dir(), moved_dir(t));
             fs::create_symlink(moved_dir(t), t.dir());
         },
         false},
        {"the setting changed, a linked file that cannot be noted",
         [](const HookFileTool&) { fs::create_directories(core::paths::state_dir() / "emptied-hook-files.lock"); },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome fresh;
        Settings before = Settings::defaults();
        before.watcher_enabled = false;
        before.usage_tracing.enabled = false;
        ASSERT_TRUE(before.save());
        Settings after = before;
        auto fmt = simple("fmt"), lint = simple("lint");
        for (const auto& t : hook_file_tools()) {
            // Writes the program's own hooks, fmt and lint, into the old folder; lint.json is then
            // turned into a link to a file in dotfiles.
            ASSERT_TRUE(t.sync(default_adapter(t.tool), pairs_of({fmt, lint})));
            keep_in_dotfiles(t, t.dir(), "lint");
            write_file(t.dir() / "mine.json", t.foreign);
            // Only the parent is made: the rename needs it, but the target folder itself must not
            // exist yet.
            fs::create_directories(moved_dir(t).parent_path());
            after.tools.get(t.tool).hooks_dir = moved_dir(t);
        }
        for (const auto& t : hook_file_tools()) c.user(t);
        // One save changes the folder of every tool in the list, so the loop below reads the same
        // reply for each.
        auto saved = call(dispatcher_, "cmd_save_settings", "{\"settings\":" + compact(after) + "}");
        for (const auto& t : hook_file_tools()) {
            SCOPED_TRACE(t.name());
            const fs::path linked = home() / "dotfiles" / t.name() / "lint.json";
            // Where the user's file and the link are expected now: still in the old folder if the
            // files were left, else in the new one.
            const fs::path at = c.taken_out ? t.dir() : moved_dir(t);
            EXPECT_EQ(read_file(at / "mine.json"), t.foreign);
            EXPECT_TRUE(fs::is_symlink(at / "lint.json"));
            if (!c.taken_out) {
                core::ResolvedAdapter adapter = core::adapter_registry::resolve(after, t.tool);
                EXPECT_EQ(t.state_of(fmt, adapter), core::LinkState::Enabled);
                EXPECT_EQ(t.state_of(lint, adapter), core::LinkState::Enabled);
                continue;
            }
            EXPECT_FALSE(fs::exists(t.dir() / "fmt.json"));
            if (c.lint_stays) {
                ASSERT_FALSE(saved.ok);
                EXPECT_NE(saved.json.find("hooks_left_in_old_folder"), std::string::npos) << saved.json;
                EXPECT_NE(saved.json.find((t.dir() / "lint.json").string() + " is left as it is"), std::string::npos)
                    << saved.json;
                // The hooks are still in the linked file, which is why the reply has to name it.
                EXPECT_NE(read_json(linked), parse(t.emptied));
            } else {
                EXPECT_TRUE(saved.ok) << saved.json;
                EXPECT_EQ(read_json(linked), parse(t.emptied));
            }
        }
        if (!c.lint_stays) {
            EXPECT_TRUE(saved.ok) << saved.json;
        }
        // The new folders are stored even when the reply is an error: the error reports what was
        // left behind, it does not undo the save.
        EXPECT_EQ(Settings::load()->tools, after.tools);
    }
}

}  // namespace
