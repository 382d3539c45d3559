#include <gtest/gtest.h>

#include <future>

#include "commands/commands.hpp"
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
    dispatch::Dispatcher dispatcher_{*app_, commands::all()};
};

std::string compact(const Settings& s) { return json::write(json::to_value(s)).value_or("<unwritable>"); }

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
    EXPECT_EQ(text(call(dispatcher_, "cmd_load_settings", R"({"ignored":true})")), ok(compact(stored)));
}

TEST_F(SettingsCommands, LoadFailuresRejectWithTheCoreErrorCode) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string code;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {"not JSON", [] { vdeck_test::write_file(Settings::config_path(), "{\"sharedRoot\": "); }, "manifest_malformed",
         "failed to parse settings: "},
        {"wrong shape", [] { vdeck_test::write_file(Settings::config_path(), "[]"); }, "manifest_malformed",
         "failed to parse settings: "},
        {"unreadable", [] { fs::create_directories(Settings::config_path()); }, "internal", "Is a directory"},
    };
    for (const Case& c : cases) {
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
    on.usage_tracing.collector_port = 0;
    on.usage_tracing.collector_token = "trace-order";
    Settings off = on;
    off.usage_tracing.enabled = false;
    const std::string save_on = "{\"settings\":" + compact(on) + "}", save_off = "{\"settings\":" + compact(off) + "}";
    for (int round = 0; round < 12; ++round) {
        std::promise<void> first, second;
        auto answered = [](std::promise<void>& p) { return [&p](dispatch::Reply) { p.set_value(); }; };
        dispatcher_.dispatch({"cmd_save_settings", *json::parse(round % 2 ? save_on : save_off), "main", {}}, answered(first));
        dispatcher_.dispatch({"cmd_save_settings", *json::parse(round % 2 ? save_off : save_on), "main", {}}, answered(second));
        first.get_future().wait();
        second.get_future().wait();
        const bool saved_on = Settings::load()->usage_tracing.enabled;
        EXPECT_EQ(app_->usage_collector().running_port().has_value(), saved_on) << "round " << round;
        EXPECT_EQ(velmont_core::tracer_hooks::tracer_hook_installed(on, velmont_core::ToolId::Claude), saved_on)
            << "round " << round;
    }
}

}  // namespace
