/*
 * Checks how hooks reach each tool's configuration and how their state is read back. A test starts
 * from quiet_settings, makes library hooks out of JSON manifests, calls api::sync_hooks with a map
 * of desired hooks, and then compares the returned result with the files under home(). Later steps
 * often build on files an earlier sync wrote, so the order of calls within a test matters.
 * Inspection takes its items and manifests separately, which lets a test change the settings
 * between a sync and the look at its outcome.
 */
#include "api/api_hooks.hpp"

#include <gtest/gtest.h>

#include "hook_fixture.hpp"
#include "hooks/internal_hooks.hpp"

namespace {

using namespace velmont_core;
using namespace vdeck_test;
namespace fs = std::filesystem;

// Tracing is off so that no tracer hook joins the ones a test sets up, and every tool is enabled
// so that a missing hook has another cause than a disabled tool.
Settings quiet_settings() {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = false;
    for (ToolId t : all_tools) s.tools.get(t).enabled = true;
    return s;
}

// The hook ids of the managed entries in a shared configuration file.
std::vector<std::string> managed_ids(const fs::path& file) {
    // Gives "event:hookId" for each marked entry, such as "Stop:on". Entries without the mark are
    // passed over, and a missing file or one without "hooks" gives an empty list.
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    json::Value root = read_json(file);
    const json::Value* hooks = root.find("hooks");
    if (!hooks) return out;
    for (const auto& m : hooks->as_object())
        for (const auto& e : m.value.as_array())
            if (const json::Value* mark = e.find("_velmontDeck")) out.push_back(m.key + ":" + mark->find("hookId")->as_string());
    return out;
}

// Each hook but "on" has one reason to be left out for Codex: switched off, not in the map, aimed
// at Kiro, or unreadable. The skill shows that the kind is checked as well.
TEST(ApiSyncHooks, ChoosesTheDesiredHooksForTheTool) {
    Settings s = quiet_settings();
    auto on = library_hook("on", R"({"id": "on", "command": "a", "events": [{"name": "Stop"}]})");
    auto off = library_hook("off", R"({"id": "off", "command": "b", "events": [{"name": "Stop"}]})");
    auto unlisted = library_hook("unlisted", R"({"id": "unlisted", "command": "c", "events": [{"name": "Stop"}]})");
    auto kiro_only = library_hook("k", R"({"id": "k", "command": "d", "events": [{"name": "Stop"}], "targets": ["kiro"]})");
    auto broken = library_hook("broken", R"({"id": "broken", "command": "e", "events": [{"name": "Stop"}]})");
    // The manifest is spoiled after the item was made, so the item is still in the list and
    // desired while its file no longer parses.
    write_file(broken.item.source_path / "hook.json", "{");
    // The copy keeps the source path of a valid hook, so its kind and id are all that set it
    // apart.
    CapabilityItem skill = on.item;
    skill.kind = CapabilityKind::Skill;
    skill.id = "skill:on";
    std::vector<CapabilityItem> items{skill, on.item, off.item, unlisted.item, kiro_only.item, broken.item};
    std::map<std::string, bool> desired{{"skill:on", true}, {"hook:on", true}, {"hook:off", false},
                                        {"hook:k", true}, {"hook:broken", true}};

    // Empty notes and errors mean that the broken manifest is passed over without a word, even
    // though the map asks for it.
    SyncHooksResult r = api::sync_hooks(items, s, ToolId::Codex, desired);
    EXPECT_EQ(r, (SyncHooksResult{HookSyncOutcome::Wrote, {}, {}}));
    fs::path codex = home() / ".codex" / "hooks.json";
    EXPECT_EQ(managed_ids(codex), std::vector<std::string>{"Stop:on"});

    // Kiro is reached through its own files; an absent target list does not include it.
    s.tools.kiro.enabled = true;
    // Kiro gets one file per hook, named by the hook's id, instead of entries in a shared file.
    EXPECT_EQ(api::sync_hooks(items, s, ToolId::Kiro, desired).outcome, HookSyncOutcome::Wrote);
    EXPECT_TRUE(fs::exists(home() / ".kiro" / "hooks" / "k.json"));
    EXPECT_FALSE(fs::exists(home() / ".kiro" / "hooks" / "on.json"));

    // Nothing desired: the managed entries go.
    EXPECT_EQ(api::sync_hooks(items, s, ToolId::Codex, {}).outcome, HookSyncOutcome::Removed);
    // The file held nothing but the managed entry, so it is deleted and not left behind empty.
    EXPECT_FALSE(fs::exists(codex));
}

TEST(ApiSyncHooks, OpenclawAndSwitchedOffHooksTouchNothing) {
    Settings s = quiet_settings();
    auto hook = library_hook("h", R"({"id": "h", "command": "a", "events": [{"name": "Stop"}],
        "targets": ["openclaw", "codex"]})");
    fs::path claw = home() / ".openclaw" / "hooks.json";
    // Hooks are switched on and a file is named, so neither setting can be the reason that nothing
    // is written for Openclaw.
    s.tools.openclaw.hooks_enabled = true;
    s.tools.openclaw.hooks_file = claw;
    EXPECT_EQ(api::sync_hooks({hook.item}, s, ToolId::Openclaw, {{"hook:h", true}}), SyncHooksResult{});
    EXPECT_FALSE(fs::exists(claw));

    fs::path codex = home() / ".codex" / "hooks.json";
    // The managed entry belongs to no known item. That it survives shows a switched-off tool's
    // file is neither added to nor tidied up.
    write_file(codex, R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "old"}}]}})");
    s.tools.codex.hooks_enabled = false;
    EXPECT_EQ(api::sync_hooks({hook.item}, s, ToolId::Codex, {{"hook:h", true}}), SyncHooksResult{});
    EXPECT_EQ(managed_ids(codex), std::vector<std::string>{"Stop:old"});
}

// The manifest names an event Codex lacks and the file is not JSON. The refusal comes back alone,
// without the note on the event.
TEST(ApiSyncHooks, ARefusalComesBackAsTheOneError) {
    Settings s = quiet_settings();
    auto hook = library_hook("h", R"({"id": "h", "command": "a", "events": [{"name": "SessionEnd"}, {"name": "Stop"}]})");
    fs::path codex = home() / ".codex" / "hooks.json";
    write_file(codex, "not json");
    SyncHooksResult r = api::sync_hooks({hook.item}, s, ToolId::Codex, {{"hook:h", true}});
    EXPECT_EQ(r.outcome, HookSyncOutcome::NoOp);
    EXPECT_TRUE(r.notes.empty());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], (HookSyncError{codex, "hook_target_broken_json",
                                          "Hook config file is not valid JSON; refusing to overwrite"}));

    // With the broken file gone, the same call gets as far as the events and reports the skipped
    // one.
    fs::remove(codex);
    r = api::sync_hooks({hook.item}, s, ToolId::Codex, {{"hook:h", true}});
    EXPECT_EQ(r.notes, std::vector<std::string>{"SessionEnd is not supported by Codex; entry skipped."});
}

TEST(ApiSyncHooks, TracerHooksFollowTheSettingsNotTheDesiredMap) {
    Settings s = quiet_settings();
    s.usage_tracing.enabled = true;
    s.usage_tracing.capture_tools = {ToolId::Codex};
    fs::path codex = home() / ".codex" / "hooks.json";
    fs::path cursor = home() / ".cursor" / "hooks.json";
    std::string tracer = "velmont-deck-usage-tracer-codex";

    // The map says false, yet the tracer is written, because the capture list names Codex.
    SyncHooksResult r = api::sync_hooks({}, s, ToolId::Codex, {{"hook:" + tracer, false}});
    EXPECT_EQ(r.outcome, HookSyncOutcome::Wrote);
    // Of the tracer's events Codex lacks PostToolUseFailure; it costs a note, and the other two
    // are still installed.
    EXPECT_EQ(r.notes, std::vector<std::string>{"PostToolUseFailure is not supported by Codex; entry skipped."});
    EXPECT_EQ(managed_ids(codex), (std::vector<std::string>{"PostToolUse:" + tracer, "UserPromptSubmit:" + tracer}));
    std::string text = read_file(codex);
    // The script path, collector address and tool name are each quoted as one shell argument.
    EXPECT_NE(text.find("/bin/sh '" + home().string() + "/.velmont-deck/hooks/usage-tracer.sh' "
                        "'http://127.0.0.1:17321/events' 'codex'"),
              std::string::npos);

    // Cursor is not captured: no tracer entry, even when the map asks for it.
    api::sync_hooks({}, s, ToolId::Cursor, {{"hook:velmont-deck-usage-tracer-cursor", true}});
    EXPECT_FALSE(fs::exists(cursor));

    // Inspection sees the tracer hook with its manifest hash; a port change makes it stale.
    auto all = api::items_with_internal_hooks({}, s);
    auto states = api::inspect_tool_hooks(all, api::hook_manifests(all, s), adapter_registry::resolve(s, ToolId::Codex));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, LinkState::Enabled);
    s.usage_tracing.collector_port = 18000;
    // The item list stays the same, but the manifests are made again with port 18000. They no
    // longer match the entry written for the former port, hence Stale.
    states = api::inspect_tool_hooks(all, api::hook_manifests(all, s), adapter_registry::resolve(s, ToolId::Codex));
    EXPECT_EQ(states[0].state, LinkState::Stale);

    // Tracing itself stays enabled; emptying the capture list is enough to have the entry removed.
    s.usage_tracing.capture_tools = {};
    EXPECT_EQ(api::sync_hooks({}, s, ToolId::Codex, {}).outcome, HookSyncOutcome::Removed);
    // The tracer is still among the items, so inspection reports it as Disabled and does not drop
    // it.
    states = api::inspect_tool_hooks(all, api::hook_manifests(all, s), adapter_registry::resolve(s, ToolId::Codex));
    EXPECT_EQ(states[0].state, LinkState::Disabled);
}

TEST(ApiSyncHooks, EachTracedToolsHookFollowsCaptureToolsExceptKiroAndGrok) {
    // For Codex, Claude and Cursor the state follows the capture list; for Kiro and Grok the hook
    // is expected in both rounds.
    struct Case {
        ToolId tool;
        bool on_when_unlisted;
    } cases[] = {{ToolId::Codex, false}, {ToolId::Claude, false}, {ToolId::Cursor, false}, {ToolId::Kiro, true},
                 {ToolId::Grok, true}};
    for (const auto& c : cases) {
        // The listed round comes first and no new home is made between the two, so the unlisted
        // round has to take out what the first one wrote wherever the hook should go.
        for (bool listed : {true, false}) {
            Settings s = quiet_settings();
            s.usage_tracing.enabled = true;
            s.usage_tracing.capture_tools = listed ? std::vector<ToolId>{c.tool} : std::vector<ToolId>{};
            SyncHooksResult r = api::sync_hooks({}, s, c.tool, {});
            EXPECT_TRUE(r.errors.empty()) << wire_name(c.tool);
            auto all = api::items_with_internal_hooks({}, s);
            auto states = api::inspect_tool_hooks(all, api::hook_manifests(all, s), adapter_registry::resolve(s, c.tool));
            ASSERT_EQ(states.size(), 1u) << wire_name(c.tool);  // only the tool's own tracer
            EXPECT_EQ(states[0].item_id, internal_hooks::usage_tracer_item_id(c.tool));
            bool on = listed || c.on_when_unlisted;
            EXPECT_EQ(states[0].state, on ? LinkState::Enabled : LinkState::Disabled)
                << wire_name(c.tool) << (listed ? " listed" : " unlisted");
        }
    }
}

// A tool's hooks folder set to another tool's and back: while they share
// it, each tool's sync keeps the other's files, and the way back takes the
// moving tool's files out of the folder, though another tool still reads
// it, leaving that tool's own.
TEST(ApiLeaveHookFolders, AFolderSetToAnotherToolsAndBackKeepsNoHookFileOfTheMoversThere) {
    // Each of the three tools is paired with each of the others in both roles, which makes 3 × 2 =
    // 6 combinations.
    const ToolId folder_tools[] = {ToolId::Grok, ToolId::Kiro, ToolId::Copilot};
    for (ToolId mover : folder_tools) {
        for (ToolId host : folder_tools) {
            if (mover == host) continue;
            SCOPED_TRACE(std::string(wire_name(mover)) + "'s folder set to " + std::string(wire_name(host)) + "'s");
            // A home of its own for each pair keeps files of the previous pair from satisfying or
            // spoiling the checks.
            TempHome fresh;
            Settings s = quiet_settings();
            // This is the closing part of a manifest, appended to the opening "id" and "command"
            // below. Both hooks target all three tools, so the desired maps alone decide which
            // tool gets which.
            const std::string targets =
                R"(, "events": [{"name": "PreToolUse"}], "targets": ["grok", "kiro", "copilot"]})";
            auto moving = library_hook("moving", R"({"id": "moving", "command": "m")" + targets);
            auto staying = library_hook("staying", R"({"id": "staying", "command": "s")" + targets);
            const std::vector<CapabilityItem> items{moving.item, staying.item};
            const std::map<std::string, bool> movers{{"hook:moving", true}}, hosts{{"hook:staying", true}};
            auto state = [&](const Settings& settings, ToolId tool, const std::string& id) {
                auto states = api::inspect_tool_hooks(items, api::hook_manifests(items, settings),
                                                      adapter_registry::resolve(settings, tool));
                for (const auto& st : states)
                    if (st.item_id == id) return st.state;
                // Stands for "no state reported for this id"; the test expects this value nowhere,
                // so a missing entry fails the comparison.
                return LinkState::ForeignLink;
            };
            auto synced = [&](const Settings& settings) {
                // In the first round the mover syncs before the host has written its file. The
                // second round makes each of them sync with the other's file already in place,
                // which is where a shared folder could lose one.
                for (int round = 0; round < 2; ++round) {
                    EXPECT_TRUE(api::sync_hooks(items, settings, mover, movers).errors.empty());
                    EXPECT_TRUE(api::sync_hooks(items, settings, host, hosts).errors.empty());
                }
                EXPECT_EQ(state(settings, mover, "hook:moving"), LinkState::Enabled);
                EXPECT_EQ(state(settings, host, "hook:staying"), LinkState::Enabled);
            };
            synced(s);
            // Both folders are resolved from the settings before the move, so the checks below
            // keep looking at the original places.
            const fs::path own_dir = *adapter_registry::resolve(s, mover).hooks_dir;
            const fs::path host_dir = *adapter_registry::resolve(s, host).hooks_dir;

            Settings shared = s;
            shared.tools.get(mover).hooks_dir = host_dir;
            // Leaving the old folder takes the mover's file out of it; the file in the new folder
            // comes from the sync that follows.
            EXPECT_TRUE(api::leave_hook_folders(s, shared).empty());
            EXPECT_FALSE(fs::exists(own_dir / "moving.json"));
            synced(shared);

            EXPECT_TRUE(api::leave_hook_folders(shared, s).empty());
            EXPECT_FALSE(fs::exists(host_dir / "moving.json"));
            // The host's hook must survive the cleaning of a folder that it still uses.
            EXPECT_EQ(state(s, host, "hook:staying"), LinkState::Enabled);
            // Leaving removes files but installs none, so the mover's hook stays Disabled in its
            // own folder until a sync writes it again.
            EXPECT_EQ(state(s, mover, "hook:moving"), LinkState::Disabled);
        }
    }
}

TEST(ApiSyncHooks, InspectionDispatchesByTool) {
    Settings s = quiet_settings();
    auto hook = library_hook("h", R"({"id": "h", "command": "a", "events": [{"name": "Stop"}],
        "targets": ["openclaw", "kiro", "copilot", "grok", "antigravity"]})");
    std::vector<CapabilityItem> items{hook.item};
    auto manifests = api::hook_manifests(items, s);
    // Openclaw is left out of the syncs although the manifest targets it; the first case below
    // expects no state for it at all.
    for (ToolId t : {ToolId::Kiro, ToolId::Copilot, ToolId::Grok, ToolId::Antigravity})
        api::sync_hooks(items, s, t, {{"hook:h", true}});
    // An absent target marks a tool for which inspection reports nothing.
    struct Case {
        ToolId tool;
        std::optional<fs::path> target;
    } cases[] = {
        {ToolId::Openclaw, std::nullopt},
        {ToolId::Kiro, home() / ".kiro" / "hooks" / "h.json"},
        {ToolId::Copilot, home() / ".copilot" / "hooks" / "h.json"},
        {ToolId::Grok, home() / ".grok" / "hooks" / "h.json"},
        {ToolId::Antigravity, home() / ".gemini" / "config" / "hooks.json"},
    };
    for (const auto& c : cases) {
        auto states = api::inspect_tool_hooks(items, manifests, adapter_registry::resolve(s, c.tool));
        if (!c.target) {
            EXPECT_TRUE(states.empty());
            continue;
        }
        ASSERT_EQ(states.size(), 1u) << wire_name(c.tool);
        // The expected path appears twice because the state carries it in two fields. It is the
        // hook's own file for Kiro, Copilot and Grok, and the shared hooks.json for Antigravity.
        EXPECT_EQ(states[0], (ToolCapabilityState{c.tool, "hook:h", *c.target, LinkState::Enabled, *c.target}));
    }
}

}  // namespace
