/*
 * Checks how the per-tool usage tracer hooks are named, built, switched on and merged into lists
 * the caller already holds. Two separate rules are pinned down: whether a tracer is present at
 * all, and whether it is active for a given tool. Presence depends on the tracing switch and the
 * tool being enabled, while activity can also depend on the capture list. Tests start from
 * settings with everything on and then turn off single conditions, so a changed result points at
 * one cause.
 */
#include "hooks/internal_hooks.hpp"

#include <gtest/gtest.h>

#include "api/api_hooks.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
namespace fs = std::filesystem;

// Switches on each tool and tracing, but leaves the capture list, port and token at their
// defaults; a test that depends on one of those sets it itself.
Settings all_tools_on() {
    Settings s = Settings::defaults();
    for (ToolId t : all_tools) s.tools.get(t).enabled = true;
    s.usage_tracing.enabled = true;
    return s;
}

// Keeps order and duplicates, so comparing the result also catches a reordered or doubled item.
std::vector<std::string> ids(const std::vector<CapabilityItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

TEST(InternalHooks, NamesItemAndManifest) {
    EXPECT_EQ(internal_hooks::usage_tracer_hook_id(ToolId::Codex), "velmont-deck-usage-tracer-codex");
    EXPECT_EQ(internal_hooks::usage_tracer_item_id(ToolId::Codex), "hook:velmont-deck-usage-tracer-codex");
    EXPECT_EQ(internal_hooks::usage_tracer_hook_dir(ToolId::Grok),
              home() / ".velmont-deck" / "hooks" / "velmont-deck-usage-tracer-grok");

    fs::path dir = internal_hooks::usage_tracer_hook_dir(ToolId::Claude);
    CapabilityItem item = internal_hooks::usage_tracer_item(ToolId::Claude, dir);
    EXPECT_EQ(item.id, "hook:velmont-deck-usage-tracer-claude");
    EXPECT_EQ(item.kind, CapabilityKind::Hook);
    EXPECT_EQ(item.name, "velmont-deck-usage-tracer-claude");
    EXPECT_EQ(item.relative_path, "velmont-deck-usage-tracer-claude");
    EXPECT_EQ(item.source_path, dir);
    EXPECT_EQ(item.source_id, "velmont-deck");
    EXPECT_EQ(item.source_label, "Velmont Deck");
    EXPECT_EQ(item.source, (SourceRef{"~/.velmont-deck", ".velmont-deck"}));
    EXPECT_TRUE(item.valid);

    Settings s = all_tools_on();
    HookManifest claude = internal_hooks::usage_tracer_manifest(s, ToolId::Claude, dir);
    EXPECT_EQ(claude.id, "velmont-deck-usage-tracer-claude");
    EXPECT_EQ(claude.name, "Velmont Deck Usage Tracer");
    EXPECT_EQ(claude.description, "Forward terminal hook events to Velmont Deck's local usage collector.");
    using E = HookCanonicalEvent;
    // Claude alone has the extra UserPromptExpansion event; the loop below holds the other four
    // tools to three events. Vector equality makes the order of events part of the expectation.
    EXPECT_EQ(claude.events, (std::vector<HookEventSpec>{{E::UserPromptSubmit, ".*"}, {E::UserPromptExpansion, ".*"},
                                                         {E::PostToolUse, ".*"}, {E::PostToolUseFailure, ".*"}}));
    EXPECT_EQ(claude.timeout, 2u);
    EXPECT_FALSE(claude.loop_limit);
    EXPECT_EQ(claude.targets, std::vector<ToolId>{ToolId::Claude});
    EXPECT_TRUE(hook_sync::validate(claude));
    for (ToolId t : {ToolId::Codex, ToolId::Cursor, ToolId::Kiro, ToolId::Grok})
        EXPECT_EQ(internal_hooks::usage_tracer_events(t),
                  (std::vector<HookEventSpec>{{E::UserPromptSubmit, ".*"}, {E::PostToolUse, ".*"},
                                              {E::PostToolUseFailure, ".*"}}));
}

TEST(InternalHooks, CommandCarriesScriptPortAndToolButNeverTheToken) {
    Settings s = all_tools_on();
    s.usage_tracing.collector_port = 17321;
    s.usage_tracing.collector_token = "trace-secret";
    // The script is shared by the tools and sits beside the hook folder, so the last path
    // component is dropped: hooks/t-codex gives hooks/usage-tracer.sh. The tool is told apart only
    // by the final argument.
    std::string cmd = internal_hooks::usage_tracer_command(s, ToolId::Codex, "/h/.velmont-deck/hooks/t-codex");
    EXPECT_EQ(cmd, "/bin/sh '/h/.velmont-deck/hooks/usage-tracer.sh' 'http://127.0.0.1:17321/events' 'codex'");

    // A quote in the home folder stays inside one argument; the hash follows the port.
    std::string quoted = internal_hooks::usage_tracer_command(s, ToolId::Kiro, "/it's/hooks/x");
    // Inside single quotes the shell has no escape, so the quote is written by closing the string,
    // adding an escaped quote and reopening it. The C++ literal doubles that backslash.
    EXPECT_EQ(quoted, "/bin/sh '/it'\\''s/hooks/usage-tracer.sh' 'http://127.0.0.1:17321/events' 'kiro'");
    fs::path dir = internal_hooks::usage_tracer_hook_dir(ToolId::Codex);
    std::string before = hook_sync::manifest_hash(internal_hooks::usage_tracer_manifest(s, ToolId::Codex, dir));
    // A new token must leave the hash alone, since the token is not part of the command. The port
    // is part of the URL there, so changing it must give a different hash.
    s.usage_tracing.collector_token = "trace-other";
    EXPECT_EQ(hook_sync::manifest_hash(internal_hooks::usage_tracer_manifest(s, ToolId::Codex, dir)), before);
    s.usage_tracing.collector_port = 17322;
    EXPECT_NE(hook_sync::manifest_hash(internal_hooks::usage_tracer_manifest(s, ToolId::Codex, dir)), before);
}

// Codex, Claude and Cursor need an entry in the capture list, while Kiro and Grok are on without
// one. Turning tracing off, or disabling the tool, overrides both: in the fourth case Cursor is
// listed yet stays off.
TEST(InternalHooks, SwitchRule) {
    struct Case {
        bool tracing;
        std::vector<ToolId> capture;
        std::vector<ToolId> disabled;
        std::vector<ToolId> on;  // of the nine tools
    } cases[] = {
        {false, {ToolId::Codex, ToolId::Kiro, ToolId::Grok}, {}, {}},
        {true, {ToolId::Codex}, {}, {ToolId::Codex, ToolId::Kiro, ToolId::Grok}},
        {true, {}, {}, {ToolId::Kiro, ToolId::Grok}},
        {true, {ToolId::Codex, ToolId::Claude, ToolId::Cursor}, {ToolId::Cursor, ToolId::Kiro},
         {ToolId::Codex, ToolId::Claude, ToolId::Grok}},
        // Listing a tool without a tracer hook does not give it one in the item test.
        {true, {ToolId::Copilot}, {}, {ToolId::Kiro, ToolId::Grok}},
    };
    for (const auto& c : cases) {
        Settings s = all_tools_on();
        s.usage_tracing.enabled = c.tracing;
        s.usage_tracing.capture_tools = c.capture;
        for (ToolId t : c.disabled) s.tools.get(t).enabled = false;
        std::vector<CapabilityItem> items;
        internal_hooks::append_items(items, s);
        std::vector<ToolId> on;
        // Pairs each tool with each item, so an item that answered for a second tool would add an
        // extra entry and fail. The outer loop makes the result follow the order of all_tools,
        // which the expected lists must match.
        for (ToolId t : all_tools)
            for (const auto& item : items)
                if (internal_hooks::item_enabled_for_tool(s, item, t)) on.push_back(t);
        EXPECT_EQ(on, c.on);
    }

    Settings s = all_tools_on();
    CapabilityItem codex = internal_hooks::usage_tracer_item(ToolId::Codex, "/x");
    // Grok's own tracer would be on under these settings, so the refusal comes from the item
    // belonging to Codex.
    EXPECT_FALSE(internal_hooks::item_enabled_for_tool(s, codex, ToolId::Grok));
    CapabilityItem impostor = internal_hooks::usage_tracer_item(ToolId::Grok, "/x");
    // The id still matches Grok's tracer; only the source differs, which shows that a matching id
    // is not enough.
    impostor.source_id = "lib";
    EXPECT_FALSE(internal_hooks::item_enabled_for_tool(s, impostor, ToolId::Grok));
}

TEST(InternalHooks, ItemsAndManifestsFollowThePresenceRule) {
    Settings s = all_tools_on();
    s.usage_tracing.capture_tools = {};  // switched off, still present
    EXPECT_EQ(ids(api::items_with_internal_hooks({}, s)),
              (std::vector<std::string>{"hook:velmont-deck-usage-tracer-codex", "hook:velmont-deck-usage-tracer-claude",
                                        "hook:velmont-deck-usage-tracer-cursor", "hook:velmont-deck-usage-tracer-kiro",
                                        "hook:velmont-deck-usage-tracer-grok"}));

    // Disabling the tool removes its item altogether, unlike the empty capture list above, which
    // only switches tracers off.
    s.tools.cursor.enabled = false;
    CapabilityItem mine;
    mine.id = "hook:velmont-deck-usage-tracer-claude";
    mine.kind = CapabilityKind::Hook;
    mine.source_id = "lib";
    CapabilityItem skill;
    skill.id = "skill:a";
    // Existing items keep their places and the tracers follow. The Claude tracer is not added
    // because its id is already taken.
    auto all = api::items_with_internal_hooks({skill, mine}, s);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"skill:a", "hook:velmont-deck-usage-tracer-claude",
                                                  "hook:velmont-deck-usage-tracer-codex",
                                                  "hook:velmont-deck-usage-tracer-kiro",
                                                  "hook:velmont-deck-usage-tracer-grok"}));
    EXPECT_EQ(all[1].source_id, "lib");  // the existing item stays

    // Manifests treat a clash the opposite way: the empty entry under Claude's key is replaced by
    // the built one. The size is therefore 4, Claude plus Codex, Kiro and Grok, with Cursor still
    // disabled. Keys carry the "hook:" prefix, while the manifest's own id does not.
    hook_sync::ManifestMap manifests{{"hook:velmont-deck-usage-tracer-claude", HookManifest{}}};
    internal_hooks::insert_manifests(manifests, s);
    EXPECT_EQ(manifests.size(), 4u);
    EXPECT_FALSE(manifests.contains("hook:velmont-deck-usage-tracer-cursor"));
    EXPECT_EQ(manifests.at("hook:velmont-deck-usage-tracer-claude").id, "velmont-deck-usage-tracer-claude");

    s.usage_tracing.enabled = false;
    EXPECT_TRUE(api::items_with_internal_hooks({}, s).empty());
    hook_sync::ManifestMap none;
    internal_hooks::insert_manifests(none, s);
    EXPECT_TRUE(none.empty());
}

}  // namespace
