/*
 * Checks how tracer hooks are brought in line with the settings. sync_tracer_hooks puts down the
 * script, the token header and a manifest per tracer tool, adds a hook to the configuration of
 * tools that are on and takes it out of those that are off. The fixture's tests change the
 * settings, sync, and then look at the files or ask tracer_hook_installed, so a changed setting
 * reaches the files only with the next sync. The last test covers the search for the _velmontDeck
 * marker by its hook id.
 */
#include "usage/tracer_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hooks/internal_hooks.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/adapter_registry.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// Gives -1 when stat fails, which equals no mode, so a missing file fails the mode checks.
int mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Starts with tracing on but every tool off, so a test switches on just the tools it is about. The
// token and port are distinctive enough to search for in the written files.
class TracerHooksTest : public ::testing::Test {
protected:
    Settings settings = Settings::defaults();
    void SetUp() override {
        for (ToolId t : all_tools) settings.tools.get(t).enabled = false;
        settings.usage_tracing.enabled = true;
        settings.usage_tracing.collector_token = "trace-secret";
        settings.usage_tracing.collector_port = 4321;
    }
    fs::path manifest(ToolId tool) { return internal_hooks::usage_tracer_hook_dir(tool) / "hook.json"; }
};

TEST_F(TracerHooksTest, SyncWritesTheScriptTheManifestsAndTheOneToolThatIsOn) {
    settings.tools.claude.enabled = true;
    // A tracer hook left in Codex's configuration from an earlier sync.
    settings.tools.codex.enabled = true;
    // The first sync installs the Codex hook and the check after it proves there is one to remove;
    // without it the later EXPECT_FALSE could pass on a hook that never existed.
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    ASSERT_TRUE(tracer_hooks::tracer_hook_installed(settings, ToolId::Codex));
    settings.tools.codex.enabled = false;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));

    EXPECT_EQ(read_file(tracer_hooks::script_path()), tracer_hooks::script_text());
    EXPECT_EQ(mode_of(tracer_hooks::script_path()), 0755);
    EXPECT_EQ(read_file(tracer_hooks::token_header_path()), "x-velmont-deck-token: trace-secret\n");
    // The token is readable by its owner alone, while the script needs its execute bits.
    EXPECT_EQ(mode_of(tracer_hooks::token_header_path()), 0600);
    for (ToolId t : internal_hooks::tracer_tools) EXPECT_TRUE(fs::exists(manifest(t))) << wire_name(t);
    EXPECT_EQ(tracer_hooks::synced_tracer_tools(settings), std::vector<ToolId>{ToolId::Claude});
    EXPECT_TRUE(tracer_hooks::tracer_hook_installed(settings, ToolId::Claude));
    EXPECT_FALSE(tracer_hooks::tracer_hook_installed(settings, ToolId::Codex));
    // The token is in no tool's file.
    EXPECT_EQ(read_file(home() / ".claude/settings.json").find("trace-secret"), std::string::npos);
    EXPECT_EQ(read_file(manifest(ToolId::Claude)).find("trace-secret"), std::string::npos);

    const std::string claude = read_file(manifest(ToolId::Claude));
    // Parsing the manifest and writing it again must give the same bytes, which pins sorted keys,
    // the pretty layout and one newline at the end.
    EXPECT_EQ(claude, json::write_sorted(*json::parse(claude), json::Style::Pretty).value() + "\n");
    auto doc = json::parse(claude);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->find("$schema")->as_string(), "velmont-deck.hook.v1");
    EXPECT_EQ(doc->find("events")->as_array().size(), 4u);
    EXPECT_EQ(json::write(*doc->find("targets")).value(), R"(["claude"])");
    EXPECT_EQ(doc->find("timeout")->as_number().u, 2u);
    EXPECT_FALSE(doc->find("loopLimit"));
    EXPECT_EQ(json::write(doc->find("events")->as_array()[0]).value(), R"({"matcher":".*","name":"UserPromptSubmit"})");
    EXPECT_EQ(json::parse(read_file(manifest(ToolId::Codex)))->find("events")->as_array().size(), 3u);

    // A second sync writes the same bytes.
    const std::string script = read_file(tracer_hooks::script_path());
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    EXPECT_EQ(read_file(manifest(ToolId::Claude)), claude);
    EXPECT_EQ(read_file(tracer_hooks::script_path()), script);
}

TEST_F(TracerHooksTest, WhichToolsAreOn) {
    for (ToolId t : internal_hooks::tracer_tools) settings.tools.get(t).enabled = true;
    settings.usage_tracing.capture_tools = {ToolId::Claude};
    // Kiro and Grok need not be listed; Codex and Cursor must be.
    EXPECT_EQ(tracer_hooks::synced_tracer_tools(settings),
              (std::vector<ToolId>{ToolId::Claude, ToolId::Kiro, ToolId::Grok}));
    // The main switch wins over both the enabled flags and the capture list.
    settings.usage_tracing.enabled = false;
    EXPECT_TRUE(tracer_hooks::synced_tracer_tools(settings).empty());
}

TEST_F(TracerHooksTest, HookFoldersOfKiroAndGrok) {
    settings.tools.kiro.enabled = true;
    settings.tools.grok.enabled = true;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    for (ToolId t : {ToolId::Kiro, ToolId::Grok}) {
        // These two tools get a hook file of their own, named after the hook id, in the folder
        // their adapter resolves to.
        const auto adapter_dir = *adapter_registry::resolve(settings, t).hooks_dir;
        EXPECT_TRUE(fs::exists(adapter_dir / (internal_hooks::usage_tracer_hook_id(t) + ".json"))) << wire_name(t);
        EXPECT_TRUE(tracer_hooks::tracer_hook_installed(settings, t)) << wire_name(t);
    }
    settings.usage_tracing.enabled = false;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    EXPECT_FALSE(tracer_hooks::tracer_hook_installed(settings, ToolId::Kiro));
    // Switching tracing off leaves the script and the manifests.
    EXPECT_TRUE(fs::exists(tracer_hooks::script_path()));
    EXPECT_TRUE(fs::exists(manifest(ToolId::Grok)));
}

// A tool's file that cannot be taken fails the sync, and keeps every other
// tool's tracer hook where the settings want it: switched off, none stays.
TEST_F(TracerHooksTest, AForeignHookConfigurationFailsTheSyncAndHoldsBackNoOtherTool) {
    for (ToolId t : internal_hooks::tracer_tools) settings.tools.get(t).enabled = true;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    // The broken text replaces a file that already held a hook, so the next sync has something to
    // remove but cannot parse it. It must leave the bytes alone, as rewriting them would lose what
    // the user has there.
    write_file(home() / ".claude/settings.json", "{ not json");
    settings.usage_tracing.enabled = false;
    auto synced = tracer_hooks::sync_tracer_hooks(settings);
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().find(".claude/settings.json"), std::string::npos) << synced.error();
    EXPECT_EQ(read_file(home() / ".claude/settings.json"), "{ not json");
    for (ToolId t : internal_hooks::tracer_tools) {
        if (t != ToolId::Claude) {
            EXPECT_FALSE(tracer_hooks::tracer_hook_installed(settings, t)) << wire_name(t);
        }
    }
}

// What the user adds to a tracer hook of the program's stays when the
// tracer hooks are reloaded with another port and when tracing goes off.
TEST_F(TracerHooksTest, WhatTheUserAddsToATracerHookStays) {
    for (ToolId t : internal_hooks::tracer_tools) settings.tools.get(t).enabled = true;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    const std::string mine = R"({"command": "~/bin/my-bash-guard.sh", "type": "command"})";
    struct Case {
        fs::path file;
        std::function<void(json::Value&)> add;
    };
    // Adds the user's command inside the group that bears the program's marker, beside the
    // program's own command. A sync that dropped marked groups whole would delete it.
    auto into_group = [&](json::Value& root) {
        for (auto& group : root.find("hooks")->find("PostToolUse")->as_array())
            if (group.find("_velmontDeck")) group.find("hooks")->push_back(*json::parse(mine));
    };
    const Case cases[] = {
        {home() / ".claude/settings.json", into_group},
        {home() / ".codex/hooks.json", into_group},
        {home() / ".grok/hooks" / (internal_hooks::usage_tracer_hook_id(ToolId::Grok) + ".json"), into_group},
        {home() / ".kiro/hooks" / (internal_hooks::usage_tracer_hook_id(ToolId::Kiro) + ".json"),
         [](json::Value& root) {
             root.find("hooks")->push_back(*json::parse(R"({"name": "~/bin/my-bash-guard.sh", "trigger": "Stop",
                 "action": {"type": "command", "command": "g"}})"));
         }},
        {home() / ".cursor/hooks.json",
         [](json::Value& root) {
             // A Cursor entry holds its command directly, so the user's command replaces the one
             // the sync wrote instead of standing beside it. It has to survive both later syncs
             // all the same.
             root.find("hooks")->find("postToolUse")->as_array()[0].set("command", "~/bin/my-bash-guard.sh");
         }},
    };
    for (const auto& c : cases) {
        auto root = json::parse(read_file(c.file));
        ASSERT_TRUE(root) << c.file;
        c.add(*root);
        write_file(c.file, *json::write(*root, json::Style::Pretty));
    }
    // The new port forces the hooks to be rewritten. Afterwards the old address must be gone and
    // the new one present, with the user's command still there.
    settings.usage_tracing.collector_port = 4322;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    for (const auto& c : cases) {
        EXPECT_NE(read_file(c.file).find("my-bash-guard.sh"), std::string::npos) << c.file;
        EXPECT_NE(read_file(c.file).find("127.0.0.1:4322"), std::string::npos) << c.file;
        EXPECT_EQ(read_file(c.file).find("127.0.0.1:4321"), std::string::npos) << c.file;
    }
    settings.usage_tracing.enabled = false;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    // With tracing off the user's part stays but the marker goes, so nothing that remains counts
    // as a tracer hook.
    for (const auto& c : cases) {
        EXPECT_NE(read_file(c.file).find("my-bash-guard.sh"), std::string::npos) << c.file;
        EXPECT_EQ(read_file(c.file).find("_velmontDeck"), std::string::npos) << c.file;
    }
}

TEST_F(TracerHooksTest, AHomeWithAQuoteStillGivesAWorkingCommand) {
    vdeck_test::TempHome quoted;
    // HOME is pointed at a folder with a single quote in its name before the sync, because the
    // path in the hook command comes from it.
    fs::path odd = quoted.path() / "it's";
    fs::create_directories(odd);
    ::setenv("HOME", odd.c_str(), 1);
    settings.tools.claude.enabled = true;
    ASSERT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    auto doc = json::parse(read_file(manifest(ToolId::Claude)));
    const std::string command = doc->find("command")->as_string();
    // Inside single quotes a shell knows no escape, so the quoting is closed, an escaped quote is
    // written and the quoting is opened again: it's becomes it'\''s.
    EXPECT_NE(command.find("it'\\''s"), std::string::npos) << command;
}

// A tool whose hooks file is not absolute gets no tracer hook: the file
// would be written wherever the program runs.
TEST_F(TracerHooksTest, AToolWithAPathThatIsNotAbsoluteGetsNone) {
    settings.tools.claude.enabled = true;
    settings.tools.claude.hooks_file = "settings.json";
    const fs::path before = fs::current_path();
    // A relative path is resolved against the working directory, so that is moved to the test
    // home, where a stray settings.json would be found. The directory belongs to the whole process
    // and is put back at the end. Passing over the tool is no error, so the sync still succeeds.
    fs::current_path(home());
    EXPECT_TRUE(tracer_hooks::sync_tracer_hooks(settings));
    EXPECT_FALSE(tracer_hooks::tracer_hook_installed(settings, ToolId::Claude));
    EXPECT_FALSE(fs::exists(home() / "settings.json"));
    fs::current_path(before);
}

TEST(TracerHookMarkers, FoundAtAnyDepthOnlyForTheirId) {
    const char* doc = R"({"hooks": {"Stop": [{"hooks": [], "x": [{"_velmontDeck": {"hookId": "h1"}}]}]}})";
    // The marker sits under hooks, Stop, a group and a further list x, so the search cannot lean
    // on one tool's layout. A hookId that is the number 1 does not match the text "1".
    EXPECT_TRUE(tracer_hooks::contains_hook_marker(*json::parse(doc), "h1"));
    EXPECT_FALSE(tracer_hooks::contains_hook_marker(*json::parse(doc), "h2"));
    EXPECT_FALSE(tracer_hooks::contains_hook_marker(*json::parse(R"({"_velmontDeck": {"hookId": 1}})"), "1"));
    // A file that does not parse and one that is not there both count as having no marker.
    write_file(home() / "broken.json", "{");
    EXPECT_FALSE(tracer_hooks::file_contains_hook_marker(home() / "broken.json", "h1"));
    EXPECT_FALSE(tracer_hooks::file_contains_hook_marker(home() / "missing.json", "h1"));
}

}  // namespace
