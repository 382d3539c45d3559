// The usage-tracing commands in process, and the road of one Claude Code
// event through deck-ipc: tracing switched on, the tracer script posting,
// the dashboard counting.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "child_run.hpp"
#include "commands/commands.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "usage_fixture.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage/usage_spool.hpp"
#include "usage/usage_store.hpp"
#include "usage_collector/collector_state.hpp"

namespace {

using velmont_core::Settings;
using velmont_core::ToolId;
using vdeck_test::free_port;
using vdeck_test::home;
using vdeck_test::text;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

// Leaves Claude as the one enabled tool and turns the watcher off, so hooks and events come from
// tracing alone. Nothing is saved here; the caller does that. The port is picked anew on each
// call, so a test that needs the port must keep the returned settings.
Settings traced_settings(bool enabled) {
    Settings s = Settings::defaults();
    for (ToolId t : velmont_core::all_tools) s.tools.get(t).enabled = false;
    s.tools.claude.enabled = true;
    s.watcher_enabled = false;
    s.usage_tracing.enabled = enabled;
    s.usage_tracing.collector_port = free_port();
    return s;
}

class TracingCommands : public vdeck_test::ShellFixture {
protected:
    velmont_deck::dispatch::Dispatcher dispatcher{*app_, velmont_deck::commands::all()};

    // Runs a command that is expected to succeed and returns its parsed answer. It uses EXPECT
    // because a fatal gtest assertion cannot stand in a function that returns a value; an
    // unparsable answer gives a default Value and the test goes on.
    json::Value answer(const std::string& command, std::string_view args = "{}") {
        auto r = call(dispatcher, command, args);
        EXPECT_TRUE(r.ok) << r.json;
        auto v = json::parse(r.json);
        return v ? *v : json::Value();
    }
    // Names of everything emitted so far, in order. The list grows through a test, so later counts
    // include earlier commands.
    std::vector<std::string> events() {
        std::vector<std::string> names;
        for (const auto& e : platform_->emitted()) names.push_back(e.name);
        return names;
    }
};

TEST_F(TracingCommands, StatusWithTracingOffMakesNoConnection) {
    ASSERT_TRUE(traced_settings(false).save());
    json::Value s = answer("cmd_usage_tracing_status");
    EXPECT_FALSE(s.find("enabled")->as_bool());
    EXPECT_FALSE(s.find("collectorRunning")->as_bool());
    // Claude is second in this list, which is why other tests read its diagnostics at index 1.
    EXPECT_EQ(json::write(*s.find("supportedTools")).value(), R"(["codex","claude","cursor","kiro","grok"])");
    EXPECT_EQ(s.find("storedEventCount")->as_number().u, 0u);
    // Each supported tool has a diagnostics entry, although Claude alone is enabled in these
    // settings.
    EXPECT_EQ(s.find("toolDiagnostics")->as_array().size(), 5u);
}

TEST_F(TracingCommands, SwitchingOnAndOff) {
    ASSERT_TRUE(traced_settings(false).save());
    json::Value on = answer("cmd_set_usage_tracing_enabled", R"({"enabled": true})");
    EXPECT_TRUE(on.find("enabled")->as_bool());
    EXPECT_TRUE(on.find("collectorRunning")->as_bool());
    // The saved settings held no token of the test's own, so switching on has to provide one: the
    // 6 characters of the prefix and 36 more make 42.
    const std::string token = Settings::load()->usage_tracing.collector_token;
    EXPECT_TRUE(token.starts_with("trace-") && token.size() == 42) << token;
    EXPECT_TRUE(on.find("toolDiagnostics")->as_array()[1].find("hookInstalled")->as_bool());
    EXPECT_EQ(events(), std::vector<std::string>{"sources-changed"});

    // On again keeps the token; off keeps it too.
    answer("cmd_set_usage_tracing_enabled", R"({"enabled": true})");
    json::Value off = answer("cmd_set_usage_tracing_enabled", R"({"enabled": false})");
    EXPECT_FALSE(off.find("enabled")->as_bool());
    EXPECT_FALSE(off.find("collectorRunning")->as_bool());
    EXPECT_FALSE(off.find("toolDiagnostics")->as_array()[1].find("hookInstalled")->as_bool());
    EXPECT_EQ(Settings::load()->usage_tracing.collector_token, token);
    // A stopped collector reports no port at all, not the configured one.
    EXPECT_EQ(app_->usage_collector().running_port(), std::nullopt);
    // One event for each of the three switches: on, on again and off. Repeating a state is
    // announced too.
    EXPECT_EQ(events().size(), 3u);

    EXPECT_EQ(text(call(dispatcher, "cmd_set_usage_tracing_enabled", "{}")),
              "err \"command cmd_set_usage_tracing_enabled missing required key enabled\"");
}

TEST_F(TracingCommands, AFailedStartIsReportedAndTheSwitchStaysSaved) {
    Settings s = traced_settings(false);
    ASSERT_TRUE(s.save());
    // Takes the configured port before the switch, so the collector's bind must fail.
    auto other = std::make_unique<vdeck_test::OtherProgramOnPort>(s.usage_tracing.collector_port);
    ASSERT_TRUE(other->listening());
    auto r = call(dispatcher, "cmd_set_usage_tracing_enabled", R"({"enabled": true})");
    // The port is let go before the assertions, as an ASSERT that fails leaves the test at once.
    other.reset();
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.json.starts_with(R"({"code":"usage_collector_failed","details":null,"message":"failed to bind usage collector: )"))
        << r.json;
    // The switch is saved before the collector starts and is not rolled back when the start fails.
    // The hooks and the event come after a successful start, so neither is seen here.
    EXPECT_TRUE(Settings::load()->usage_tracing.enabled);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(home() / ".claude/settings.json"));
}

TEST_F(TracingCommands, AStatusSaysWhatHoldsTheCollectorsPort) {
    Settings s = traced_settings(true);
    s.usage_tracing.collector_token = "trace-here";
    ASSERT_TRUE(s.save());
    const uint16_t port = s.usage_tracing.collector_port;
    // Tells a missing key from a null one. Without that, an answer that lost portHeldBy altogether
    // would pass as nobody holding the port.
    auto held_by = [&] {
        json::Value status = answer("cmd_usage_tracing_status");
        const json::Value* held = status.find("portHeldBy");
        if (!held) return std::string("no such key");
        return held->is_null() ? std::string("nobody") : held->as_string();
    };
    // Each case takes the port in its own way through hold, which returns the function that
    // releases it again.
    struct Case {
        const char* name;
        std::function<std::function<void()>()> hold;  // gives what lets go
        const char* held_by;
    };
    const Case cases[] = {
        {"nothing there, the collector stopped", [] { return [] {}; }, "nobody"},
        {"this collector", [&] {
             // The collector's own hold on its port is no conflict, so the status names nobody.
             EXPECT_TRUE(app_->usage_collector().apply_settings(s));
             return [this] { app_->usage_collector().stop(); };
         }, "nobody"},
        {"another program", [&] {
             // The holder is shared because std::function needs a copyable callable, which a
             // lambda owning a unique_ptr is not. The lambda is mutable so that it can reset its
             // pointer.
             auto other = std::make_shared<vdeck_test::OtherProgramOnPort>(port);
             EXPECT_TRUE(other->listening());
             return [other]() mutable { other.reset(); };
         }, "anotherProgram"},
        {"the collector of another home, with its own token", [&] {
             // A second collector on the same port, with settings that differ in the token alone.
             // The status tells it apart both from this collector and from a foreign program.
             auto other = std::make_shared<velmont_deck::usage_collector::UsageCollectorState>();
             Settings theirs = s;
             theirs.usage_tracing.collector_token = "trace-theirs";
             EXPECT_TRUE(other->start(theirs));
             return [other] { other->shutdown(); };
         }, "anotherVelmontDeck"},
    };
    for (const Case& c : cases) {
        auto let_go = c.hold();
        EXPECT_EQ(held_by(), c.held_by) << c.name;
        // Every case uses the same port, so it must be free again before the next one starts.
        let_go();
    }
}

TEST_F(TracingCommands, SwitchingOnTellsTheViewsWhenTheStartsLookHasSettledTheStoredEvents) {
    ASSERT_TRUE(traced_settings(false).save());
    // The library holds alpha and beta before the switch, so the look at the start can match those
    // two names and no others.
    for (const char* name : {"alpha", "beta"})
        vdeck_test::write_file(home() / ".velmont/skills" / name / "SKILL.md",
                               std::string("---\nname: ") + name + "\n---\n");
    const velmont_core::usage_store::UsageStore store;
    // Stored before: one attributed, two the library now holds, one it
    // does not, and one that names nothing.
    vdeck_test::put_row(store, {{"skill_name", "pdf"}, {"capability_id", "skill:pdf"}});
    vdeck_test::put_row(store, {{"skill_name", "alpha"}});
    vdeck_test::put_row(store, {{"skill_name", "beta"}});
    vdeck_test::put_row(store, {{"skill_name", "gone"}});
    vdeck_test::put_row(store, {{"tool_name", "Bash"}});
    auto counts = [](const json::Value& status) {
        return std::to_string(status.find("storedEventCount")->as_number().u) + " " +
               std::to_string(status.find("resolvedEventCount")->as_number().u) + " " +
               std::to_string(status.find("unresolvedEventCount")->as_number().u);
    };
    answer("cmd_set_usage_tracing_enabled", R"({"enabled": true})");

    // The command can answer before the stored events are settled, so the test polls for the
    // event. The limit of 20 seconds only matters when it never comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto told = [&] {
        const auto names = events();
        return std::find(names.begin(), names.end(), "usage-events-reconciled") != names.end();
    };
    while (!told() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(told()) << ::testing::PrintToString(events());
    // Five rows are stored and four are counted, as the Bash row names no capability. Resolved are
    // pdf, which keeps the id it was stored with although the library lacks it, and alpha and
    // beta; gone stays unresolved.
    EXPECT_EQ(counts(answer("cmd_usage_tracing_status")), "4 3 1");
}

TEST_F(TracingCommands, SyncWithTracingOffTakesTheHooksOut) {
    Settings s = traced_settings(true);
    s.usage_tracing.collector_token = "trace-x";
    ASSERT_TRUE(s.save());
    // Installs the hooks directly, without a command, so that the sync below has something to
    // remove.
    ASSERT_TRUE(velmont_core::tracer_hooks::sync_tracer_hooks(s));
    s.usage_tracing.enabled = false;
    ASSERT_TRUE(s.save());
    json::Value r = answer("cmd_sync_usage_tracer_hooks");
    EXPECT_EQ(json::write(*r.find("syncedTools")).value(), "[]");
    EXPECT_FALSE(r.find("status")->find("enabled")->as_bool());
    EXPECT_FALSE(velmont_core::tracer_hooks::tracer_hook_installed(s, ToolId::Claude));
    // The sync reports its result in the answer and emits no event, unlike the switch.
    EXPECT_TRUE(events().empty());

    // On with an empty token: a token is made and saved first.
    s.usage_tracing.enabled = true;
    s.usage_tracing.collector_token.clear();
    ASSERT_TRUE(s.save());
    json::Value on = answer("cmd_sync_usage_tracer_hooks");
    // Claude is the one enabled tool, so it is the one synced. The same call also starts the
    // collector.
    EXPECT_EQ(json::write(*on.find("syncedTools")).value(), R"(["claude"])");
    EXPECT_TRUE(on.find("status")->find("collectorRunning")->as_bool());
    EXPECT_TRUE(Settings::load()->usage_tracing.collector_token.starts_with("trace-"));
}

TEST_F(TracingCommands, SavingTheSettingsAppliesThemToTheCollector) {
    Settings s = traced_settings(true);
    s.usage_tracing.collector_token = "trace-saved";
    ASSERT_TRUE(s.save());
    // Sends the whole settings object through the command, as a save in the interface would, and
    // not through Settings::save, which writes the file without touching the collector.
    auto save = [&](const Settings& edited) {
        return text(call(dispatcher, "cmd_save_settings", R"({"settings":)" + *json::write(json::to_value(edited)) + "}"));
    };
    // One save is enough to start the collector on the saved port and install the hook; the switch
    // command is not needed.
    ASSERT_EQ(save(s), "ok null");
    EXPECT_EQ(app_->usage_collector().running_port(), s.usage_tracing.collector_port);
    EXPECT_TRUE(velmont_core::tracer_hooks::tracer_hook_installed(s, ToolId::Claude));

    s.usage_tracing.enabled = false;
    ASSERT_EQ(save(s), "ok null");
    EXPECT_EQ(app_->usage_collector().running_port(), std::nullopt);
    EXPECT_FALSE(velmont_core::tracer_hooks::tracer_hook_installed(s, ToolId::Claude));

    // A blank token cannot start the collector; the settings stay saved.
    s.usage_tracing.enabled = true;
    s.usage_tracing.collector_token = " ";
    // A single space counts as empty. The refusal comes after the file was written, which is why
    // the blank token is found there on the next line.
    EXPECT_EQ(save(s), R"(err {"code":"usage_collector_failed","details":null,"message":"usage tracing token is empty"})");
    EXPECT_EQ(Settings::load()->usage_tracing.collector_token, " ");
}

TEST_F(TracingCommands, APostAfterASaveThatMovesTheLibraryGoesToTheLibraryNowInUse) {
    Settings s = traced_settings(true);
    s.usage_tracing.collector_token = "trace-moved";
    ASSERT_TRUE(s.save());
    // The same skill name sits at a different depth in each library, so the stored id shows which
    // one was consulted: skill:alpha here, skill:tools/alpha in the other.
    vdeck_test::write_file(home() / ".velmont/skills/alpha/SKILL.md", "---\nname: alpha\n---\n");
    vdeck_test::write_file(home() / "other/skills/tools/alpha/SKILL.md", "---\nname: alpha\n---\n");
    auto save = [&](const Settings& edited) {
        return text(call(dispatcher, "cmd_save_settings", R"({"settings":)" + *json::write(json::to_value(edited)) + "}"));
    };
    ASSERT_EQ(save(s), "ok null");
    // As the tracer script posts a prompt that names the skill.
    const std::string url = "http://127.0.0.1:" + std::to_string(s.usage_tracing.collector_port) + "/events";
    // Runs the installed tracer script with the collector's address and the tool name as arguments
    // and the event on its standard input.
    auto prompt = [&](const std::string& session) {
        const std::string body =
            R"({"hook_event_name": "UserPromptSubmit", "prompt": "/alpha", "session_id": ")" + session + R"("})";
        return vdeck_test::run_with_input({"/bin/sh", velmont_core::tracer_hooks::script_path().string(), url, "claude"},
                                          body);
    };
    // Row order is the order of storing, so the first prompt's id comes first.
    auto stored = [] {
        return vdeck_test::column_values(velmont_core::usage_store::UsageStore(),
                                         "SELECT capability_id FROM usage_events ORDER BY rowid");
    };
    // A script that ended well does not prove that the row is written yet, so this polls for up to
    // 10 seconds. The last comparison is made after the loop and decides the result.
    auto stored_soon = [&](const std::vector<std::string>& wanted) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stored() != wanted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return stored() == wanted;
    };
    ASSERT_EQ(prompt("s1"), 0);
    ASSERT_TRUE(stored_soon({"skill:alpha"})) << ::testing::PrintToString(stored());

    // Saved the moment after: the next post already goes by the new library.
    s.shared_root = home() / "other";
    ASSERT_EQ(save(s), "ok null");
    ASSERT_EQ(prompt("s2"), 0);
    // The first row keeps the id it got from the old library; moving the library does not rewrite
    // it.
    EXPECT_TRUE(stored_soon({"skill:alpha", "skill:tools/alpha"})) << ::testing::PrintToString(stored());
}

TEST(UsageTracingThroughDeckIpc, AClaudeEventIsStoredAttributedAndCountedAndTheTokenStaysPrivate) {
    Settings s = traced_settings(false);
    ASSERT_TRUE(s.save());
    vdeck_test::write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\nPDF.\n");

    // Builds a test for the reply to one request. The comma after the number matters: without it
    // the prefix for 1 would also match replies to 10 or 11.
    auto answer_to = [](std::string id) {
        return [id = R"({"id":)" + id + ","](const std::string& line) { return line.starts_with(id); };
    };
    // The session stays open through the test, since the collector lives in that process and has
    // to be running when the hook posts.
    vdeck_test::DeckIpcSession deck;
    ASSERT_TRUE(deck.started());
    deck.send(R"({"id": 1, "cmd": "cmd_set_usage_tracing_enabled", "args": {"enabled": true}})");
    const std::optional<std::string> switched = deck.read_until(answer_to("1"), std::chrono::seconds(20));
    ASSERT_TRUE(switched && switched->find(R"("collectorRunning":true)") != std::string::npos)
        << switched.value_or("no answer");
    // The deck process made this token and saved it; the test reads it back from the settings
    // file.
    const std::string token = Settings::load()->usage_tracing.collector_token;

    // The hook's own command, as Claude Code would run it.
    auto hooks = json::parse(vdeck_test::read_file(home() / ".claude/settings.json"));
    ASSERT_TRUE(hooks);
    const std::string command =
        hooks->find("hooks")->find("PostToolUse")->as_array()[0].find("hooks")->as_array()[0].find("command")->as_string();
    // The hook's command line must not carry the token, which would otherwise stand readable in
    // Claude's settings.
    EXPECT_EQ(command.find(token), std::string::npos);
    const std::string payload = R"({"hook_event_name": "PostToolUse", "session_id": "s", "tool_name": "Skill",
        "tool_input": {"skill": "pdf"}, "cwd": ")" + home().string() + R"("})";
    EXPECT_EQ(vdeck_test::run_with_input({"/bin/sh", "-c", command}, payload), 0);

    // A post that came while the catalog was still being made is answered
    // at once and attributed a moment later.
    std::optional<json::Value> dashboard;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each query has a fresh id from 2 upwards, so a late reply to an earlier one is not taken for
    // the current answer.
    for (int id = 2; std::chrono::steady_clock::now() < until; ++id) {
        deck.send(R"({"id": )" + std::to_string(id) +
                  R"(, "cmd": "cmd_query_usage_dashboard", "args": {"range": "today", "items": []}})");
        if (auto line = deck.read_until(answer_to(std::to_string(id)), std::chrono::seconds(20)))
            if (auto v = json::parse(*line)) dashboard = std::move(*v);
        // Stays null when there was no answer or the answer was an error; the loop then simply
        // asks again.
        const json::Value* total = dashboard && dashboard->find("ok") ? dashboard->find("ok")->find("overview") : nullptr;
        if (total && total->find("totalEvents")->as_number().u > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends the process before the checks on disk, so the files below are read when it no longer
    // writes to them.
    EXPECT_EQ(deck.finish().status, 0);
    ASSERT_TRUE(dashboard && dashboard->find("ok"));
    const json::Value& d = *dashboard->find("ok");
    EXPECT_EQ(d.find("overview")->find("totalEvents")->as_number().u, 1u);
    EXPECT_EQ(d.find("overview")->find("resolvedEvents")->as_number().u, 1u);
    EXPECT_EQ(d.find("topCapabilities")->as_array().at(0).find("capabilityId")->as_string(), "skill:pdf");
    // The post was taken into the store and did not stay behind in the spool.
    EXPECT_FALSE(velmont_core::usage_spool::has_spooled_posts());

    // Only the settings and the private header file hold the token.
    std::vector<std::string> holding;
    // Searches every regular file under the home for the token's text, so a new place that leaks
    // it fails the test without being named here.
    for (const auto& e : fs::recursive_directory_iterator(home()))
        if (e.is_regular_file() && vdeck_test::read_file(e.path()).find(token) != std::string::npos)
            holding.push_back(fs::relative(e.path(), home()).string());
    // Directory iteration has no fixed order, so the paths are sorted before the comparison.
    std::sort(holding.begin(), holding.end());
    EXPECT_EQ(holding, (std::vector<std::string>{".velmont-deck/collector-token", ".velmont-deck/config.json"}));
}

}  // namespace
