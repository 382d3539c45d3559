#include "hooks/hook_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "hook_fixture.hpp"
#include "hooks/copilot_hook_sync.hpp"
#include "hooks/grok_hook_sync.hpp"
#include "hooks/kiro_hook_sync.hpp"
#include "json/write.hpp"

namespace {

using namespace velmont_core;
using namespace vdeck_test;
namespace fs = std::filesystem;

std::string compact(const json::Value& v) { return *json::write_sorted(v); }

const char* const all_events = R"({"id": "all", "command": "run", "events": [
    {"name": "PreToolUse"}, {"name": "PostToolUse"}, {"name": "PostToolUseFailure"}, {"name": "UserPromptSubmit"},
    {"name": "UserPromptExpansion"}, {"name": "Stop"}, {"name": "SessionStart"}, {"name": "SessionEnd"},
    {"name": "PreCompact"}, {"name": "PostCompact"}, {"name": "Notification"}, {"name": "PermissionRequest"}]})";

TEST(HookSyncEntries, EventNamesAndSkipNotesPerTool) {
    struct Case {
        ToolId tool;
        std::vector<std::string> events;
        std::vector<std::string> skipped;
    };
    const std::vector<std::string> canonical{"PreToolUse", "PostToolUse", "PostToolUseFailure", "UserPromptSubmit",
                                             "UserPromptExpansion", "Stop", "SessionStart", "SessionEnd",
                                             "PreCompact", "PostCompact", "Notification", "PermissionRequest"};
    const Case cases[] = {
        {ToolId::Codex,
         {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop", "SessionStart", "PreCompact", "PostCompact",
          "PermissionRequest"},
         {"PostToolUseFailure", "UserPromptExpansion", "SessionEnd", "Notification"}},
        {ToolId::Cursor,
         {"preToolUse", "postToolUse", "postToolUseFailure", "beforeSubmitPrompt", "stop", "sessionStart",
          "sessionEnd", "preCompact"},
         {"UserPromptExpansion", "PostCompact", "Notification", "PermissionRequest"}},
        {ToolId::Claude, canonical, {}},
        {ToolId::Openstandard, canonical, {}},
        {ToolId::Antigravity, canonical, {}},
    };
    auto hook = library_hook("all", all_events);
    for (const auto& c : cases) {
        hook_sync::Notes notes;
        auto entries = hook_sync::hook_entries(c.tool, hook.manifest, hook.item.source_path, nullptr, notes);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.event);
        EXPECT_EQ(names, c.events) << wire_name(c.tool);
        std::vector<std::string> expected_notes;
        for (const auto& s : c.skipped)
            expected_notes.push_back(s + " is not supported by " + message_name(c.tool) + "; entry skipped.");
        EXPECT_EQ(notes, expected_notes) << wire_name(c.tool);
    }
}

TEST(HookSyncEntries, EntryShapes) {
    auto hook = library_hook("fmt", R"({"id": "fmt", "command": "run", "timeout": 5, "loopLimit": 3,
        "events": [{"name": "UserPromptSubmit"}, {"name": "PreToolUse", "matcher": "Write|Edit"}]})");
    json::Value mark = hook_sync::marker("fmt", "H");
    struct Case {
        ToolId tool;
        const json::Value* marker;
        std::string first, second;
    } cases[] = {
        {ToolId::Cursor, &mark,
         R"({"_velmontDeck":{"hookId":"fmt","sourceHash":"H","version":1},"command":"run","loop_limit":3,"timeout":5})",
         R"({"_velmontDeck":{"hookId":"fmt","sourceHash":"H","version":1},"command":"run","loop_limit":3,"matcher":"Write|Edit","timeout":5})"},
        {ToolId::Claude, &mark,
         R"({"_velmontDeck":{"hookId":"fmt","sourceHash":"H","version":1},"hooks":[{"command":"run","timeout":5,"type":"command"}]})",
         R"({"_velmontDeck":{"hookId":"fmt","sourceHash":"H","version":1},"hooks":[{"command":"run","timeout":5,"type":"command"}],"matcher":"Write|Edit"})"},
        {ToolId::Codex, nullptr, R"({"hooks":[{"command":"run","timeout":5,"type":"command"}]})",
         R"({"hooks":[{"command":"run","timeout":5,"type":"command"}],"matcher":"Write|Edit"})"},
    };
    for (const auto& c : cases) {
        hook_sync::Notes notes;
        auto entries = hook_sync::hook_entries(c.tool, hook.manifest, hook.item.source_path, c.marker, notes);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(compact(entries[0].entry), c.first) << wire_name(c.tool);
        EXPECT_EQ(compact(entries[1].entry), c.second) << wire_name(c.tool);
    }

    // Without a timeout neither shape carries one.
    auto bare = library_hook("bare", R"({"command": "x", "events": [{"name": "Stop"}]})");
    hook_sync::Notes notes;
    EXPECT_EQ(compact(hook_sync::hook_entries(ToolId::Cursor, bare.manifest, "/h", nullptr, notes)[0].entry),
              R"({"command":"x"})");
    EXPECT_EQ(compact(hook_sync::hook_entries(ToolId::Claude, bare.manifest, "/h", nullptr, notes)[0].entry),
              R"({"hooks":[{"command":"x","type":"command"}]})");
}

TEST(HookSyncEntries, HookDirIsShellQuoted) {
    struct Case {
        const char* command;
        const char* folder;
        const char* expected;
    } cases[] = {
        {"${HOOK_DIR}/a.sh --in ${HOOK_DIR}", "/h/my hooks", "'/h/my hooks'/a.sh --in '/h/my hooks'"},
        {"sh ${HOOK_DIR}/run", "/h/it's $HOME `x`", "sh '/h/it'\\''s $HOME `x`'/run"},
        {"$HOOK_DIR ${HOOK_DIRX} ${HOOK_DIR", "/h", "$HOOK_DIR ${HOOK_DIRX} ${HOOK_DIR"},
        {"${HOOK_DIR}${HOOK_DIR}", "/h", "'/h''/h'"},
    };
    for (const auto& c : cases) EXPECT_EQ(hook_sync::expand_hook_dir(c.command, c.folder), c.expected) << c.command;
}

TEST(HookSyncEntries, SourceHashOfTheRawManifestBytes) {
    auto a = library_hook("a", R"({"command": "x", "events": [{"name": "Stop"}]})");
    auto b = library_hook("b", R"({"command":"x","events":[{"name":"Stop"}]})");
    EXPECT_EQ(hook_sync::source_hash(a.item.source_path).size(), 64u);
    EXPECT_NE(hook_sync::source_hash(a.item.source_path), hook_sync::source_hash(b.item.source_path));
    EXPECT_EQ(hook_sync::source_hash(home() / "nowhere"), "");

    // Built-in hooks have no hook.json: their marker carries the manifest's hash.
    CapabilityItem builtin = a.item;
    builtin.source_id = "velmont-deck";
    EXPECT_EQ(hook_sync::hook_source_hash(builtin, a.manifest), hook_sync::manifest_hash(a.manifest));
    EXPECT_EQ(hook_sync::hook_source_hash(a.item, a.manifest), hook_sync::source_hash(a.item.source_path));
}

// --- the shared configuration file -----------------------------------------

struct SharedConfig : ::testing::Test {
    LibraryHook stop = library_hook("stop", R"({"id": "stop-hook", "command": "run", "events": [{"name": "Stop"}]})");
    LibraryHook other = library_hook("other", R"({"id": "other", "command": "o", "events": [{"name": "Stop"}]})");

    static std::string pretty(const std::string& compact_text) {
        return *json::write_sorted(parse(compact_text), json::Style::Pretty) + "\n";
    }
    hook_sync::WriterResult sync(ToolId tool, std::vector<LibraryHook> hooks) {
        std::vector<hook_sync::DesiredPair> pairs;
        for (auto& h : hooks) pairs.push_back({h.item, h.manifest});
        return hook_sync::sync_json_hooks(default_adapter(tool), pairs);
    }
};

// The user's file in their own layout: the merge writes it back with sorted
// keys, their entries first under each event, and the removal leaves
// exactly their content.
TEST_F(SharedConfig, UserEntriesSurviveSyncAndRemoval) {
    fs::path file = home() / ".claude" / "settings.json";
    write_file(file, R"({"model": "opus", "hooks": {
  "Stop": [{"hooks": [{"type": "command", "command": "user-stop"}]}, "odd but mine", 7],
  "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "guard", "type": "command"}]}]},
  "permissions": {"allow": ["Read"]}})");
    const std::string head = R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "guard",
            "type": "command"
          }
        ],
        "matcher": "Bash"
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "user-stop",
            "type": "command"
          }
        ]
      },
      "odd but mine",
      7)";
    const std::string ours = R"(,
      {
        "_velmontDeck": {
          "hookId": "stop-hook",
          "sourceHash": ")" + hook_sync::source_hash(stop.item.source_path) + R"(",
          "version": 1
        },
        "hooks": [
          {
            "command": "run",
            "type": "command"
          }
        ]
      })";
    const std::string tail = R"(
    ]
  },
  "model": "opus",
  "permissions": {
    "allow": [
      "Read"
    ]
  }
}
)";
    auto wrote = sync(ToolId::Claude, {stop});
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(wrote->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(file), head + ours + tail);

    auto removed = sync(ToolId::Claude, {});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(file), head + tail);
}

TEST_F(SharedConfig, RefusesFilesItCannotRewriteSafely) {
    const std::string broken = "Hook config file is not valid JSON; refusing to overwrite";
    const std::string not_object = "Hook config file has a \"hooks\" member that is not an object; refusing to overwrite";
    struct Case {
        const char* content;
        const std::string& message;
    } cases[] = {
        {"[1, 2]", broken},
        {"null", broken},
        {"", broken},
        {"{\"hooks\": {", broken},
        {"{\"a\": \"\xff\"}", broken},
        {R"({"hooks": [{"command": "mine"}]})", not_object},
        {R"({"hooks": "echo"})", not_object},
    };
    fs::path file = home() / ".codex" / "hooks.json";
    for (const auto& c : cases) {
        write_file(file, c.content);
        for (bool desired : {true, false}) {
            auto r = desired ? sync(ToolId::Codex, {stop}) : sync(ToolId::Codex, {});
            ASSERT_FALSE(r) << c.content;
            EXPECT_EQ(r.error().code, "hook_target_broken_json") << c.content;
            EXPECT_EQ(r.error().message, c.message) << c.content;
            EXPECT_EQ(r.error().path, file);
            EXPECT_EQ(read_file(file), c.content);
        }
    }
}

// A configuration the user keeps as a link (a dotfile) is read and written
// where its chain of links ends, the link staying a link; it is never
// deleted, so the link never dangles. A chain that ends at anything but a
// file, or in a folder that is not there, is refused and left as it is.
TEST_F(SharedConfig, AConfigurationKeptAsALinkIsWrittenWhereItLeads) {
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);
    fs::path file = *adapter.hooks_file;
    fs::path kept = home() / "dotfiles" / "codex-hooks.json";
    const fs::path link_text = "../dotfiles/codex-hooks.json";
    auto state = [&] {
        auto states = hook_sync::inspect_hooks({stop.item}, {{stop.item.id, stop.manifest}}, adapter);
        return states.size() == 1 ? states[0].state : LinkState::ForeignLink;
    };
    const std::string mine = R"({"hooks": [{"command": "mine", "type": "command"}]})";
    write_file(kept, R"({"hooks": {"Stop": [)" + mine + "]}}");
    fs::create_directories(file.parent_path());
    fs::create_symlink(link_text, file);
    EXPECT_EQ(state(), LinkState::Disabled);

    auto wrote = sync(ToolId::Codex, {stop});
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(wrote->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(fs::read_symlink(file), link_text);
    json::Value root = read_json(kept);
    const json::Array& list = root.find("hooks")->find("Stop")->as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], parse(mine));
    EXPECT_TRUE(list[1].find("_velmontDeck"));
    EXPECT_EQ(state(), LinkState::Enabled);
    EXPECT_EQ(sync(ToolId::Codex, {stop})->outcome, HookSyncOutcome::NoOp);
    EXPECT_TRUE(vdeck_test::temporaries_in(home()).empty());

    // Nothing left in Codex's file: a plain file would go, the one a link
    // leads to stays, empty.
    write_file(kept, "{}");
    ASSERT_TRUE(sync(ToolId::Codex, {stop}));
    auto emptied = sync(ToolId::Codex, {});
    ASSERT_TRUE(emptied) << emptied.error().message;
    EXPECT_EQ(emptied->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(fs::read_symlink(file), link_text);
    EXPECT_EQ(compact(read_json(kept)), "{}");

    // A link to where no file is yet: the file is made there.
    fs::remove(kept);
    ASSERT_TRUE(sync(ToolId::Codex, {stop}));
    EXPECT_EQ(fs::read_symlink(file), link_text);
    EXPECT_EQ(state(), LinkState::Enabled);

    const fs::path end = home() / "dotfiles" / "end";
    struct Refused {
        const char* name;
        std::function<void()> make;  // what stands at `file` (and where it leads)
        std::string message;
    } refused[] = {
        {"a link to a folder", [&] { fs::create_directories(end); fs::create_symlink(end, file); },
         end.string() + " is not a regular file"},
        {"a link to a pipe", [&] { ::mkfifo(end.c_str(), 0600); fs::create_symlink(end, file); },
         end.string() + " is not a regular file"},
        {"a link into a missing folder", [&] { fs::create_symlink(home() / "gone" / "hooks.json", file); },
         file.string() + " is a link to " + (home() / "gone" / "hooks.json").string() + ", whose folder does not exist"},
        {"a loop of links", [&] { fs::create_symlink(end, file); fs::create_symlink(file, end); },
         file.string() + " is a loop of links"},
        {"a folder", [&] { fs::create_directory(file); }, "Hook config path is not a regular file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::remove_all(end);
        c.make();
        for (bool desired : {true, false}) {
            auto r = desired ? sync(ToolId::Codex, {stop}) : sync(ToolId::Codex, {});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "conflict_real_file_at_target");
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().path, file);
        }
        EXPECT_EQ(state(), LinkState::ForeignFile);
        EXPECT_FALSE(fs::exists(home() / "gone"));
    }
}

TEST_F(SharedConfig, NonListEventValuesAreKept) {
    fs::path file = home() / ".agents" / "hooks.json";
    write_file(file, R"({"hooks": {"Notification": {"mine": true}, "SessionStart": "echo hi"}})");
    auto r = sync(ToolId::Openstandard, {stop});
    ASSERT_TRUE(r) << r.error().message;
    json::Value hooks = *read_json(file).find("hooks");
    EXPECT_EQ(*hooks.find("Notification"), parse(R"({"mine": true})"));
    EXPECT_EQ(*hooks.find("SessionStart"), json::Value("echo hi"));
    EXPECT_EQ(hooks.find("Stop")->as_array().size(), 1u);

    // Nor is such a value replaced when a hook wants its event.
    write_file(file, R"({"hooks": {"Stop": "echo mine"}})");
    auto clash = sync(ToolId::Openstandard, {stop});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code, "conflict_real_file_at_target");
    EXPECT_EQ(read_file(file), R"({"hooks": {"Stop": "echo mine"}})");
}

TEST_F(SharedConfig, WhatIsLeftWhenNoManagedEntryRemains) {
    const std::string managed = R"({"_velmontDeck": {"hookId": "gone", "sourceHash": "", "version": 1}, "command": "x"})";
    struct Case {
        ToolId tool;
        std::string before;
        HookSyncOutcome outcome;
        std::optional<std::string> after;  // compact sorted; none: deleted
    } cases[] = {
        {ToolId::Codex, R"({"hooks": {"Stop": [)" + managed + "]}}", HookSyncOutcome::Removed, std::nullopt},
        {ToolId::Openstandard, R"({"hooks": {"Stop": [)" + managed + "]}}", HookSyncOutcome::Removed, std::nullopt},
        {ToolId::Cursor, R"({"version": 1, "hooks": {"stop": [)" + managed + "]}}", HookSyncOutcome::Removed,
         std::nullopt},
        {ToolId::Codex, R"({"theme": "x", "hooks": {"Stop": [)" + managed + "]}}", HookSyncOutcome::Wrote,
         R"({"theme":"x"})"},
        {ToolId::Claude, R"({"hooks": {"Stop": [)" + managed + "]}}", HookSyncOutcome::Wrote, "{}"},
        {ToolId::Antigravity, R"({"hooks": {"Stop": [)" + managed + "]}}", HookSyncOutcome::Wrote, "{}"},
    };
    for (const auto& c : cases) {
        fs::path file = *default_adapter(c.tool).hooks_file;
        write_file(file, c.before);
        auto r = sync(c.tool, {});
        ASSERT_TRUE(r) << wire_name(c.tool) << ": " << r.error().message;
        EXPECT_EQ(r->outcome, c.outcome) << wire_name(c.tool) << " " << c.before;
        if (c.after) {
            EXPECT_EQ(compact(read_json(file)), *c.after) << wire_name(c.tool);
        } else {
            EXPECT_FALSE(fs::exists(file)) << wire_name(c.tool);
        }
    }
}

TEST_F(SharedConfig, MissingFile) {
    auto none = sync(ToolId::Cursor, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->outcome, HookSyncOutcome::NoOp);
    EXPECT_FALSE(fs::exists(home() / ".cursor"));

    ASSERT_TRUE(sync(ToolId::Cursor, {stop}));
    json::Value root = read_json(home() / ".cursor" / "hooks.json");
    EXPECT_EQ(*root.find("version"), json::Value(1));
    EXPECT_EQ(root.find("hooks")->find("stop")->as_array().size(), 1u);

    // An existing version stays whatever it is.
    write_file(home() / ".cursor" / "hooks.json", R"({"version": 2})");
    ASSERT_TRUE(sync(ToolId::Cursor, {stop}));
    EXPECT_EQ(*read_json(home() / ".cursor" / "hooks.json").find("version"), json::Value(2));
}

TEST_F(SharedConfig, HooksSwitchedOffTouchNothing) {
    fs::path file = home() / ".codex" / "hooks.json";
    const std::string before = R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "old"}}]}})";
    write_file(file, before);
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);
    adapter.hooks_enabled = false;
    auto r = hook_sync::sync_json_hooks(adapter, {{stop.item, stop.manifest}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, HookSyncOutcome::NoOp);
    EXPECT_TRUE(r->notes.empty());
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(hook_sync::inspect_hooks({stop.item}, {{stop.item.id, stop.manifest}}, adapter).empty());

    adapter.hooks_enabled = true;
    adapter.hooks_file.reset();
    EXPECT_EQ(hook_sync::sync_json_hooks(adapter, {{stop.item, stop.manifest}})->outcome, HookSyncOutcome::NoOp);
}

TEST_F(SharedConfig, SingleHookTouchesOnlyItsOwnEntries) {
    fs::path file = home() / ".codex" / "hooks.json";
    ASSERT_TRUE(sync(ToolId::Codex, {stop, other}));
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);

    auto off = hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, false);
    ASSERT_TRUE(off);
    json::Value root = read_json(file);
    const auto& list = root.find("hooks")->find("Stop")->as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].find("_velmontDeck")->find("hookId")->as_string(), "other");

    ASSERT_TRUE(hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, true));
    EXPECT_EQ(read_json(file).find("hooks")->find("Stop")->as_array().size(), 2u);

    // Removing the last one deletes Codex's file.
    ASSERT_TRUE(hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, false));
    auto last = hook_sync::sync_single_json_hook(adapter, other.item, other.manifest, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->outcome, HookSyncOutcome::Removed);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SharedConfig, AReplacedFileKeepsItsMode) {
    fs::path file = home() / ".claude" / "settings.json";
    write_file(file, R"({"model": "x"})");
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(sync(ToolId::Claude, {stop}));
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(vdeck_test::temporaries_in(home() / ".claude").empty());
}

TEST_F(SharedConfig, Inspection) {
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);
    fs::path file = *adapter.hooks_file;
    auto untargeted = library_hook("kiro-only", R"({"command": "k", "events": [{"name": "Stop"}], "targets": ["kiro"]})");
    CapabilityItem skill = stop.item;
    skill.kind = CapabilityKind::Skill;
    std::vector<CapabilityItem> items{stop.item, skill, untargeted.item};
    hook_sync::ManifestMap manifests{{stop.item.id, stop.manifest}, {untargeted.item.id, untargeted.manifest}};
    auto state = [&] {
        auto states = hook_sync::inspect_hooks(items, manifests, adapter);
        EXPECT_EQ(states.size(), 1u);  // not the skill, not the Kiro-only hook
        if (states.empty()) return LinkState::ForeignLink;
        EXPECT_EQ(states[0].item_id, stop.item.id);
        EXPECT_EQ(states[0].target_path, file);
        EXPECT_EQ(states[0].current_link_target, file);
        return states[0].state;
    };

    EXPECT_EQ(state(), LinkState::Disabled);  // no file
    ASSERT_TRUE(sync(ToolId::Codex, {stop}));
    EXPECT_EQ(state(), LinkState::Enabled);
    write_file(stop.item.source_path / "hook.json", R"({"id": "stop-hook", "command": "run2", "events": [{"name": "Stop"}]})");
    EXPECT_EQ(state(), LinkState::Stale);
    ASSERT_TRUE(hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, false));
    write_file(file, R"({"other": 1})");
    EXPECT_EQ(state(), LinkState::Disabled);
    write_file(file, "{broken");
    EXPECT_EQ(state(), LinkState::Broken);
    write_file(file, R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": 5}}]}})");
    EXPECT_EQ(state(), LinkState::Disabled);
    // The first entry in event-key order decides.
    std::string hash = hook_sync::source_hash(stop.item.source_path);
    write_file(file, R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": "old"}}],
        "PreToolUse": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": ")" + hash + R"("}}]}})");
    EXPECT_EQ(state(), LinkState::Enabled);
    // A link to where no file is yet reads as no file.
    fs::remove(file);
    fs::create_symlink(home() / "elsewhere.json", file);
    EXPECT_EQ(state(), LinkState::Disabled);
}

// A sync that would write back exactly the entries already there leaves
// the file as it is, however the user laid it out: bytes, mode and time.
// Once an entry changes, the file is rewritten and the user's own numbers
// go back as they were written.
TEST(HookConfigFiles, UntouchedUnlessAManagedEntryChanges) {
    auto stop = library_hook("stop", R"({"id": "stop-hook", "command": "run", "timeout": 30,
        "events": [{"name": "Stop"}, {"name": "PreToolUse", "matcher": "Bash"}]})");
    auto other = library_hook("other", R"({"id": "other", "command": "o", "events": [{"name": "PreToolUse"}]})");
    using Sync = hook_sync::WriterResult (*)(const ResolvedAdapter&, const std::vector<hook_sync::DesiredPair>&);
    struct Case {
        ToolId tool;
        Sync sync;
        // Shared configurations also hold the user's own settings and entries.
        bool shared;
    } cases[] = {
        {ToolId::Claude, hook_sync::sync_json_hooks, true},
        {ToolId::Codex, hook_sync::sync_json_hooks, true},
        {ToolId::Cursor, hook_sync::sync_json_hooks, true},
        {ToolId::Grok, grok_hook_sync::sync_grok_hooks, false},
        {ToolId::Kiro, kiro_hook_sync::sync_kiro_hooks, false},
        {ToolId::Copilot, copilot_hook_sync::sync_copilot_hooks, false},
    };
    const std::string numbers = R"([0.10,1e400,18446744073709551616,-0,2.50E-3])";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(wire_name(c.tool)));
        ResolvedAdapter adapter = default_adapter(c.tool);
        fs::path file = c.shared ? *adapter.hooks_file : *adapter.hooks_dir / "stop-hook.json";
        auto first = c.sync(adapter, {{stop.item, stop.manifest}});
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_EQ(first->outcome, HookSyncOutcome::Wrote);

        // The user's layout: one line, keys in another order, a setting of
        // their own and, in a shared file, their own entry after ours.
        json::Value root = read_json(file);
        if (c.shared) {
            json::Value mine = json::Value::object();
            mine.push("zNumbers", parse(numbers));
            for (auto& member : root.as_object()) mine.push(member.key, std::move(member.value));
            json::Value* list = mine.find("hooks")->find(c.tool == ToolId::Cursor ? "stop" : "Stop");
            ASSERT_TRUE(list);
            list->push_back(parse(R"({"command": "mine", "matcher": "*"})"));
            root = std::move(mine);
        }
        const std::string text = *json::write(root, json::Style::Compact);
        write_file(file, text + "\r\n");
        ::chmod(file.c_str(), 0640);
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(3);
        fs::last_write_time(file, old_time);

        auto again = c.sync(adapter, {{stop.item, stop.manifest}});
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->outcome, HookSyncOutcome::NoOp);
        EXPECT_EQ(read_file(file), text + "\r\n");
        struct stat st {};
        ::stat(file.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(fs::last_write_time(file), old_time);

        if (!c.shared) continue;
        auto changed = c.sync(adapter, {{stop.item, stop.manifest}, {other.item, other.manifest}});
        ASSERT_TRUE(changed) << changed.error().message;
        EXPECT_EQ(changed->outcome, HookSyncOutcome::Wrote);
        const std::string rewritten = read_file(file);
        EXPECT_NE(rewritten.find("\"zNumbers\": [\n    0.10,\n    1e400,\n    18446744073709551616,\n    -0,\n"
                                 "    2.50E-3\n  ]"),
                  std::string::npos)
            << rewritten;
        EXPECT_NE(rewritten.find("\"mine\""), std::string::npos);
    }
}

}  // namespace

