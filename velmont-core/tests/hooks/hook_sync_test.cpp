/*
 * Checks how library hooks become entries of a tool's configuration, and how those entries are
 * merged into, kept in and taken out of files that may also hold the user's own content. The first
 * tests call the entry and hash helpers directly; the later ones lay out a file under the test
 * home, run a sync, then compare the file, the outcome and the notes. The `_velmontDeck` marker
 * ties both halves together: a sync finds its own entries by it, and inspection compares its
 * source hash with the library's. A full sync takes the complete desired set, so an empty set
 * means removal, while the single-hook call adds or removes one hook. Several tests run in steps
 * that build on the file the step before left, so their order matters.
 */
#include "hooks/hook_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/managed_copy.hpp"
#include "hook_fixture.hpp"
#include "hooks/copilot_hook_sync.hpp"
#include "hooks/grok_hook_sync.hpp"
#include "hooks/kiro_hook_sync.hpp"
#include "json/write.hpp"

namespace {

using namespace velmont_core;
using namespace vdeck_test;
namespace fs = std::filesystem;

// Sorted keys make the text independent of member order, so entries can be compared as plain
// strings. The writer's result is dereferenced unchecked: pass only values that can be written.
std::string compact(const json::Value& v) { return *json::write_sorted(v); }

// One manifest that asks for twelve events in a fixed order. The expected lists below follow this
// same order, as entries and notes are compared as sequences and not as sets.
const char* const all_events = R"({"id": "all", "command": "run", "events": [
    {"name": "PreToolUse"}, {"name": "PostToolUse"}, {"name": "PostToolUseFailure"}, {"name": "UserPromptSubmit"},
    {"name": "UserPromptExpansion"}, {"name": "Stop"}, {"name": "SessionStart"}, {"name": "SessionEnd"},
    {"name": "PreCompact"}, {"name": "PostCompact"}, {"name": "Notification"}, {"name": "PermissionRequest"}]})";

// For each tool, the events kept and the events skipped together make up the twelve of the
// manifest: 8 and 4 for Codex, 8 and 4 for Cursor, 12 and 0 for the others. An event added to the
// manifest therefore needs a place in one list of every case.
TEST(HookSyncEntries, EventNamesAndSkipNotesPerTool) {
    struct Case {
        ToolId tool;
        std::vector<std::string> events;
        std::vector<std::string> skipped;
    };
    // The manifest's own event names, in the manifest's order. Tools that take them unchanged
    // share this list, while Cursor's spellings differ by more than case: `UserPromptSubmit`
    // becomes `beforeSubmitPrompt`.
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
        // A null marker yields entries without `_velmontDeck`; only the event names matter here.
        // Notes are appended to the vector passed in, so a new one is made per tool.
        auto entries = hook_sync::hook_entries(c.tool, hook.manifest, hook.item.source_path, nullptr, notes);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.event);
        EXPECT_EQ(names, c.events) << wire_name(c.tool);
        std::vector<std::string> expected_notes;
        // A skipped event is named in the note as the manifest spells it, not in the tool's
        // spelling, since the tool has none for it. One note is expected per skipped event.
        for (const auto& s : c.skipped)
            expected_notes.push_back(s + " is not supported by " + message_name(c.tool) + "; entry skipped.");
        EXPECT_EQ(notes, expected_notes) << wire_name(c.tool);
    }
}

// Two shapes are pinned down as exact text. Cursor gets a flat entry with the matcher and
// `loop_limit` beside the command; the other two get a group whose `hooks` list holds one command,
// with the matcher on the group and the loop limit left out.
TEST(HookSyncEntries, EntryShapes) {
    auto hook = library_hook("fmt", R"({"id": "fmt", "command": "run", "timeout": 5, "loopLimit": 3,
        "events": [{"name": "UserPromptSubmit"}, {"name": "PreToolUse", "matcher": "Write|Edit"}]})");
    // Made from the id and the source hash alone, before any command is known. The `commandHash`
    // in the expected text is thus filled in per entry while the entries are built.
    json::Value mark = hook_sync::marker("fmt", "H");
    // The marker names the command the program wrote by the SHA-256 of its
    // compact, key-sorted text: a group's one command, a flat entry whole.
    auto marked = [](const std::string& command) {
        // Returns only the opening of an object, up to and including a comma, so the caller has to
        // add the remaining members and the closing brace. The marker can stand first because an
        // underscore sorts before the lowercase letters of the other keys.
        return R"({"_velmontDeck":{"commandHash":")" + managed_copy::hash_bytes(command) +
               R"(","hookId":"fmt","sourceHash":"H","version":1},)";
    };
    // This text is both what a group holds and what its hash is taken of. The matcher lies outside
    // it, so both groups carry the same hash, whereas Cursor's hash covers the whole flat entry
    // and changes with the matcher.
    const std::string run = R"({"command":"run","timeout":5,"type":"command"})";
    // `first` belongs to the event without a matcher and `second` to the one with `Write|Edit`, in
    // the manifest's order. The Codex case passes no marker and shows the bare group.
    struct Case {
        ToolId tool;
        const json::Value* marker;
        std::string first, second;
    } cases[] = {
        {ToolId::Cursor, &mark,
         marked(R"({"command":"run","loop_limit":3,"timeout":5})") + R"("command":"run","loop_limit":3,"timeout":5})",
         marked(R"({"command":"run","loop_limit":3,"matcher":"Write|Edit","timeout":5})") +
             R"("command":"run","loop_limit":3,"matcher":"Write|Edit","timeout":5})"},
        {ToolId::Claude, &mark, marked(run) + R"("hooks":[)" + run + "]}",
         marked(run) + R"("hooks":[)" + run + R"(],"matcher":"Write|Edit"})"},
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

// `${HOOK_DIR}` is replaced wherever it stands by the folder in single quotes, so spaces, `$` and
// backticks in a path reach the shell as plain characters. A quote inside the path closes the
// string, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`. Near misses such
// as `$HOOK_DIR`, `${HOOK_DIRX}` and an unclosed brace stay as they are.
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

// The two manifests say the same and differ only in white space, yet their hashes must differ: the
// hash is of the bytes in the file and not of the parsed value. Reformatting a hook.json is
// therefore enough to change it. A folder that is not there gives an empty string and no error.
TEST(HookSyncEntries, SourceHashOfTheRawManifestBytes) {
    auto a = library_hook("a", R"({"command": "x", "events": [{"name": "Stop"}]})");
    auto b = library_hook("b", R"({"command":"x","events":[{"name":"Stop"}]})");
    EXPECT_EQ(hook_sync::source_hash(a.item.source_path).size(), 64u);
    EXPECT_NE(hook_sync::source_hash(a.item.source_path), hook_sync::source_hash(b.item.source_path));
    EXPECT_EQ(hook_sync::source_hash(home() / "nowhere"), "");

    // Built-in hooks have no hook.json: their marker carries the manifest's hash.
    CapabilityItem builtin = a.item;
    // Nothing but `source_id` is changed, so this field alone decides which hash is taken, even
    // though the item still points at a folder with a hook.json.
    builtin.source_id = "velmont-deck";
    EXPECT_EQ(hook_sync::hook_source_hash(builtin, a.manifest), hook_sync::manifest_hash(a.manifest));
    EXPECT_EQ(hook_sync::hook_source_hash(a.item, a.manifest), hook_sync::source_hash(a.item.source_path));
}

// --- the shared configuration file -----------------------------------------

struct SharedConfig : ::testing::Test {
    // The name passed to `library_hook` differs from the manifest's id. It is the id, `stop-hook`,
    // that ends up as `hookId` in the marker. Both hooks use the same event, so that tests can put
    // them into one list.
    LibraryHook stop = library_hook("stop", R"({"id": "stop-hook", "command": "run", "events": [{"name": "Stop"}]})");
    LibraryHook other = library_hook("other", R"({"id": "other", "command": "o", "events": [{"name": "Stop"}]})");

    static std::string pretty(const std::string& compact_text) {
        return *json::write_sorted(parse(compact_text), json::Style::Pretty) + "\n";
    }
    // Runs a full sync with the tool's default adapter. The list is the whole desired state:
    // managed entries of hooks that are not in it are taken out, so `{}` removes all of them.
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
    // Keys are out of order, and the `Stop` list holds a string and a number beside a proper
    // group. Such elements are no hook entries, but they are the user's and have to come through
    // in place.
    write_file(file, R"({"model": "opus", "hooks": {
  "Stop": [{"hooks": [{"type": "command", "command": "user-stop"}]}, "odd but mine", 7],
  "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "guard", "type": "command"}]}]},
  "permissions": {"allow": ["Read"]}})");
    // The expected text is cut in three so that both results can be put together from it: `head +
    // ours + tail` after the sync and `head + tail` after the removal. This part ends right after
    // the 7, without a newline or comma.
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
    // Begins with the comma that separates the managed group from the user's last element, so
    // leaving this part out still gives valid JSON.
    const std::string ours = R"(,
      {
        "_velmontDeck": {
          "commandHash": ")" + managed_copy::hash_bytes(R"({"command":"run","type":"command"})") + R"(",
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

    // Works on the file the first sync wrote. What remains is the user's content in the program's
    // layout, sorted and indented; their original line breaks do not come back.
    auto removed = sync(ToolId::Claude, {});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(file), head + tail);
}

// A refusal has to leave the bytes on disk alone, whether the sync wants to add a hook or to
// remove them all.
TEST_F(SharedConfig, RefusesFilesItCannotRewriteSafely) {
    const std::string broken = "Hook config file is not valid JSON; refusing to overwrite";
    const std::string not_object = "Hook config file has a \"hooks\" member that is not an object; refusing to overwrite";
    // `[1, 2]` and `null` are valid JSON but get the same message as broken text, because the root
    // has to be an object. An empty file is refused too and not treated as a missing one, and so
    // is a string with a byte that is not UTF-8. `message` is a reference to one of the two
    // strings above, which outlive the loop.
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
    // Used for inspection and for the file's path. The syncs in this test build the same default
    // adapter again inside the fixture's `sync`.
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);
    fs::path file = *adapter.hooks_file;
    fs::path kept = home() / "dotfiles" / "codex-hooks.json";
    // A relative link is resolved from the folder the link stands in, here the one of the Codex
    // file, and not from the working directory. The test later compares this text to see that the
    // link was neither replaced nor rewritten.
    const fs::path link_text = "../dotfiles/codex-hooks.json";
    // Returns `ForeignLink` when inspection does not give exactly one state. No check in this test
    // expects that value, so a wrong number of states shows up as a failure.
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
    // The link still holds the same text, and the new content is read from `kept`: the write went
    // to the end of the chain and did not put a plain file over the link.
    EXPECT_EQ(fs::read_symlink(file), link_text);
    json::Value root = read_json(kept);
    const json::Array& list = root.find("hooks")->find("Stop")->as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], parse(mine));
    EXPECT_TRUE(list[1].find("_velmontDeck"));
    EXPECT_EQ(state(), LinkState::Enabled);
    EXPECT_EQ(sync(ToolId::Codex, {stop})->outcome, HookSyncOutcome::NoOp);
    // Searches the whole home, as a temporary file could be left beside the link or beside the
    // file it leads to.
    EXPECT_TRUE(vdeck_test::temporaries_in(home()).empty());

    // Nothing left in Codex's file: a plain file would go, the one a link
    // leads to stays, empty.
    write_file(kept, "{}");
    // Adds the managed entry to an empty object first, so that the removal after it has something
    // to take out and leaves nothing behind.
    ASSERT_TRUE(sync(ToolId::Codex, {stop}));
    auto emptied = sync(ToolId::Codex, {});
    ASSERT_TRUE(emptied) << emptied.error().message;
    // `Wrote` and not `Removed`: the same step on a plain Codex file would delete it.
    EXPECT_EQ(emptied->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(fs::read_symlink(file), link_text);
    EXPECT_EQ(compact(read_json(kept)), "{}");

    // A link to where no file is yet: the file is made there.
    fs::remove(kept);
    ASSERT_TRUE(sync(ToolId::Codex, {stop}));
    EXPECT_EQ(fs::read_symlink(file), link_text);
    EXPECT_EQ(state(), LinkState::Enabled);

    const fs::path end = home() / "dotfiles" / "end";
    // The first three cases name the place the link leads to in their message, the loop names the
    // link itself, and the plain folder gets a message without a path. The pipe has to be told
    // from a file before it is read, as opening a FIFO for reading blocks until there is a writer.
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
        // Clears what the case before left. Removing a link does not remove what it leads to, so
        // `end` has to go separately; otherwise making it again as a pipe or a link would fail.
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
        // Inspection reports the same obstacle as a state and not as an error.
        EXPECT_EQ(state(), LinkState::ForeignFile);
        // The missing folder of the third case must not be created on the way to the refusal.
        EXPECT_FALSE(fs::exists(home() / "gone"));
    }
}

// A value under an event that is not a list is left alone as long as no hook needs that event:
// `Stop` is added beside the object and the string.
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
    // Here the hook's own event holds a string. The sync fails as a whole and writes nothing; it
    // neither wraps the string in a list nor skips the event.
    auto clash = sync(ToolId::Openstandard, {stop});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code, "conflict_real_file_at_target");
    EXPECT_EQ(read_file(file), R"({"hooks": {"Stop": "echo mine"}})");
}

TEST_F(SharedConfig, WhatIsLeftWhenNoManagedEntryRemains) {
    // An entry whose hook is not among the desired ones. The marker with its `hookId` is enough
    // for the sync to treat it as its own, even with an empty source hash.
    const std::string managed = R"({"_velmontDeck": {"hookId": "gone", "sourceHash": "", "version": 1}, "command": "x"})";
    // Whether an emptied file is deleted depends on the tool: those of Codex, Openstandard and
    // Cursor go, those of Claude and Antigravity stay as `{}`. Cursor's `version` does not count
    // as content worth keeping, but a setting such as `theme` does. The emptied `Stop` list and
    // the emptied `hooks` object are dropped in both outcomes.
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

// With nothing desired and no file, not even the tool's folder is made. With a hook to write, a
// new Cursor file also gets `version` 1.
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
    // An entry that a sync with hooks enabled would take out, as its hook is not desired. That it
    // stays shows that the switch stops removals as well as additions.
    const std::string before = R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "old"}}]}})";
    write_file(file, before);
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);
    adapter.hooks_enabled = false;
    auto r = hook_sync::sync_json_hooks(adapter, {{stop.item, stop.manifest}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, HookSyncOutcome::NoOp);
    EXPECT_TRUE(r->notes.empty());
    EXPECT_EQ(read_file(file), before);
    // Inspection gives no states at all when hooks are off, which differs from one state that says
    // `Disabled`.
    EXPECT_TRUE(hook_sync::inspect_hooks({stop.item}, {{stop.item.id, stop.manifest}}, adapter).empty());

    // Enabled again but without a file path: the absent path alone also ends in `NoOp`, and not in
    // an error.
    adapter.hooks_enabled = true;
    adapter.hooks_file.reset();
    EXPECT_EQ(hook_sync::sync_json_hooks(adapter, {{stop.item, stop.manifest}})->outcome, HookSyncOutcome::NoOp);
}

TEST_F(SharedConfig, SingleHookTouchesOnlyItsOwnEntries) {
    fs::path file = home() / ".codex" / "hooks.json";
    ASSERT_TRUE(sync(ToolId::Codex, {stop, other}));
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);

    // Unlike a full sync, the call is told nothing about `other`, and the last argument says
    // whether this one hook is wanted. The entry of `other` has to stay although it was not
    // passed.
    auto off = hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, false);
    ASSERT_TRUE(off);
    json::Value root = read_json(file);
    // A reference into `root`, which has to live as long as the list is used.
    const auto& list = root.find("hooks")->find("Stop")->as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].find("_velmontDeck")->find("hookId")->as_string(), "other");

    ASSERT_TRUE(hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, true));
    EXPECT_EQ(read_json(file).find("hooks")->find("Stop")->as_array().size(), 2u);

    // Removing the last one deletes Codex's file.
    ASSERT_TRUE(hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, false));
    // `stop` was taken out just before, so this removes the last managed entry of a file without
    // other content.
    auto last = hook_sync::sync_single_json_hook(adapter, other.item, other.manifest, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->outcome, HookSyncOutcome::Removed);
    EXPECT_FALSE(fs::exists(file));
}

// A command the user puts into a group of the program's is theirs: when the
// program rewrites the group (its hook.json changed, the tracer's command
// changed) or takes it out (switched off), the command stays, in a group of
// the user's with the same matcher where the program's group stood, and a
// note says so. The program's own command is told by the hash its marker
// keeps of it, so its command edited in place is the user's too. A round
// with nothing of the program's to change leaves the file as it is.
TEST(HookGroups, WhatTheUserAddsToTheProgramsGroupStays) {
    const std::string mine = R"({"type": "command", "command": "~/bin/my-bash-guard.sh"})";
    // Builds the same hook with another timeout. The id, event and matcher stay, while the source
    // hash and the hash of the command change, which is what makes a later sync rewrite the group.
    auto check = [](const std::string& timeout) {
        return library_hook("check", R"({"id": "check", "command": "${HOOK_DIR}/check.sh", "timeout": )" + timeout +
                                         R"(, "events": [{"name": "PreToolUse", "matcher": "Bash"}],
            "targets": ["claude", "codex", "openstandard", "antigravity"]})");
    };
    using Group = json::Value;
    // `apply` changes the program's group in the parsed file, and `users` is then asked about the
    // changed group. For the command edited in place the answer is the whole list, including the
    // timeout the program once wrote, as the edited command no longer matches the hash in the
    // marker.
    struct Edit {
        const char* name;
        std::function<void(Group&)> apply;
        std::function<json::Array(const Group&)> users;  // what of the group is the user's, from the edited one
    };
    const Edit edits[] = {
        {"a command added after the program's", [&](Group& g) { g.find("hooks")->push_back(parse(mine)); },
         [&](const Group&) { return json::Array{parse(mine)}; }},
        {"a command added before the program's",
         [&](Group& g) {
             // Puts the user's command at index 0, so a sync that took the first command for its
             // own would keep the wrong one. The hash has to decide and not the position.
             json::Array& list = g.find("hooks")->as_array();
             list.insert(list.begin(), parse(mine));
         },
         [&](const Group&) { return json::Array{parse(mine)}; }},
        {"the program's command edited in place",
         [](Group& g) { g.find("hooks")->as_array()[0].set("command", "~/bin/check.sh --strict"); },
         [](const Group& g) { return g.find("hooks")->as_array(); }},
    };
    struct Way {
        const char* name;
        bool desired;  // the hook is still in the tool afterwards
        std::function<hook_sync::WriterResult(const ResolvedAdapter&)> sync;
    };
    // Two ways go through the full sync and two through the single-hook call; within each pair one
    // takes the hook out and one writes it with timeout 20. All four have to treat the user's
    // command alike.
    const Way ways[] = {
        {"switched off", false, [](const ResolvedAdapter& a) { return hook_sync::sync_json_hooks(a, {}); }},
        {"its hook.json changed", true,
         [&](const ResolvedAdapter& a) {
             auto changed = check("20");
             return hook_sync::sync_json_hooks(a, {{changed.item, changed.manifest}});
         }},
        {"switched off alone, as the tracer's hook is", false,
         [&](const ResolvedAdapter& a) {
             auto h = check("10");
             return hook_sync::sync_single_json_hook(a, h.item, h.manifest, false);
         }},
        {"rewritten alone, as the tracer's hook is reloaded", true,
         [&](const ResolvedAdapter& a) {
             auto changed = check("20");
             return hook_sync::sync_single_json_hook(a, changed.item, changed.manifest, true);
         }},
    };
    for (ToolId tool : {ToolId::Claude, ToolId::Codex, ToolId::Openstandard, ToolId::Antigravity}) {
        for (const Edit& edit : edits) {
            for (const Way& way : ways) {
                SCOPED_TRACE(std::string(wire_name(tool)) + ", " + edit.name + ", " + way.name);
                // A home of its own for each of the 4 x 3 x 4 = 48 combinations, so nothing
                // written in one is found by the next. It is made before the adapter, whose paths
                // lie under the home.
                TempHome fresh;
                ResolvedAdapter adapter = default_adapter(tool);
                const fs::path file = *adapter.hooks_file;
                // The user's own group under the event stays first.
                const std::string own = R"({"hooks": [{"type": "command", "command": "mine-first"}]})";
                write_file(file, R"({"hooks": {"PreToolUse": [)" + own + "]}}");
                auto first = check("10");
                ASSERT_TRUE(hook_sync::sync_json_hooks(adapter, {{first.item, first.manifest}}));
                json::Value root = read_json(file);
                // Index 1, because managed groups go after the user's own one at index 0. This is
                // a reference into `root`: the edit changes `root` itself, which is then written
                // back to the file.
                Group& ours = root.find("hooks")->find("PreToolUse")->as_array()[1];
                ASSERT_TRUE(ours.find("_velmontDeck"));
                edit.apply(ours);
                const json::Array users = edit.users(ours);
                write_file(file, *json::write(root, json::Style::Pretty));

                // Nothing of the program's to change: the file stays as it is.
                const std::string edited = read_file(file);
                // Compares pointers, which works because `edit` refers to an element of `edits`;
                // the block runs for the first edit only. A foreign command in the group is no
                // reason to rewrite it: with the same manifest the group is left whole, and the
                // split waits until the program's part has to change.
                if (edit.name == edits[0].name) {
                    auto same = hook_sync::sync_json_hooks(adapter, {{first.item, first.manifest}});
                    ASSERT_TRUE(same) << same.error().message;
                    EXPECT_EQ(same->outcome, HookSyncOutcome::NoOp);
                    EXPECT_EQ(read_file(file), edited);
                }

                auto r = way.sync(adapter);
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->outcome, HookSyncOutcome::Wrote);
                const json::Array list = read_json(file).find("hooks")->find("PreToolUse")->as_array();
                // The user's first group, the group split off for their command and, if the hook
                // is still wanted, the program's new group: three or two in all.
                ASSERT_EQ(list.size(), way.desired ? 3u : 2u) << read_file(file);
                EXPECT_EQ(list[0], parse(own));
                // The split-off group takes over the matcher, without which the user's command
                // would run for more than `Bash`. It has no marker, so later syncs count it as the
                // user's.
                EXPECT_EQ(list[1], parse(R"({"matcher": "Bash", "hooks": )" + *json::write(json::Value(users)) + "}"));
                if (way.desired) {
                    ASSERT_TRUE(list[2].find("_velmontDeck"));
                    const json::Array& commands = list[2].find("hooks")->as_array();
                    ASSERT_EQ(commands.size(), 1u);
                    // The timeout of 20 shows that the group was built from the changed manifest.
                    // Its single command shows that the user's was moved out and not copied.
                    EXPECT_EQ(*commands[0].find("timeout"), json::Value(20));
                }
                // Builds the list of commands as the note gives it, joined by a comma and a space.
                std::string named;
                for (const auto& u : users) named += (named.empty() ? "" : ", ") + u.find("command")->as_string();
                ASSERT_EQ(r->notes.size(), 1u);
                EXPECT_EQ(r->notes[0], "Velmont Deck's PreToolUse hook group in " + file.string() + " held " + named +
                                           ", which Velmont Deck did not write: kept there, in a group of your own "
                                           "with the matcher \"Bash\"");

                // What is the user's now stays through every later round.
                const std::string after = read_file(file);
                // The same way once more, with the same manifest. The split-off group no longer
                // carries a marker, so there is nothing left to separate and no second note.
                auto again = way.sync(adapter);
                ASSERT_TRUE(again);
                EXPECT_EQ(again->outcome, HookSyncOutcome::NoOp);
                EXPECT_TRUE(again->notes.empty());
                EXPECT_EQ(read_file(file), after);
            }
        }
    }
}

// A group an earlier build wrote carries no hash of its command: the first
// command in it is the program's, as that build wrote one and what users
// add goes after it. Cursor's flat entry is the program's command itself:
// edited in place, it stays as an entry of the user's.
TEST(HookGroups, EarlierGroupsAndCursorsEntries) {
    auto stop = library_hook("stop", R"({"id": "stop-hook", "command": "run", "events": [{"name": "Stop"}]})");
    const std::string hash = hook_sync::source_hash(stop.item.source_path);
    const fs::path claude = home() / ".claude" / "settings.json";
    // The marker has a source hash but no `commandHash`, so position has to decide: `run` is taken
    // out and `mine` is kept. The group has no matcher, hence none in the kept group and no
    // mention of one in the note.
    write_file(claude, R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": ")" + hash +
                           R"(", "version": 1}, "hooks": [{"command": "run", "type": "command"},
                           {"command": "mine", "type": "command"}]}]}})");
    auto r = hook_sync::sync_json_hooks(default_adapter(ToolId::Claude), {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(compact(read_json(claude)), R"({"hooks":{"Stop":[{"hooks":[{"command":"mine","type":"command"}]}]}})");
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_EQ(r->notes[0], "Velmont Deck's Stop hook group in " + claude.string() +
                               " held mine, which Velmont Deck did not write: kept there, in a group of your own");

    ResolvedAdapter cursor = default_adapter(ToolId::Cursor);
    const fs::path file = *cursor.hooks_file;
    ASSERT_TRUE(hook_sync::sync_json_hooks(cursor, {{stop.item, stop.manifest}}));
    json::Value root = read_json(file);
    json::Value& entry = root.find("hooks")->find("stop")->as_array()[0];
    // Changes the command but leaves the marker with its hash of the old entry. This mismatch is
    // how the sync can tell that the entry was edited.
    entry.set("command", "run --mine");
    write_file(file, *json::write(root));
    for (bool desired : {true, false}) {
        SCOPED_TRACE(desired ? "rewritten" : "switched off");
        // Puts the edited entry back before each round, as the round before has already replaced
        // it in the file.
        write_file(file, *json::write(root));
        auto synced = desired ? hook_sync::sync_json_hooks(cursor, {{stop.item, stop.manifest}})
                              : hook_sync::sync_json_hooks(cursor, {});
        ASSERT_TRUE(synced) << synced.error().message;
        const json::Array list = read_json(file).find("hooks")->find("stop")->as_array();
        ASSERT_EQ(list.size(), desired ? 2u : 1u);
        // The kept entry has lost its marker and holds only the user's command. It stands where
        // the managed one stood, and the program's new entry follows it.
        EXPECT_EQ(list[0], parse(R"({"command": "run --mine"})"));
        if (desired) {
            EXPECT_EQ(*list[1].find("command"), json::Value("run"));
        }
        ASSERT_EQ(synced->notes.size(), 1u);
        EXPECT_EQ(synced->notes[0], "Velmont Deck's stop hook entry in " + file.string() +
                                        " was edited (its command: run --mine): kept there, as an entry of your own");
    }
}

// A newly created file would get its mode from the process defaults, so the sync has to carry the
// old file's mode over to what it writes.
TEST_F(SharedConfig, AReplacedFileKeepsItsMode) {
    fs::path file = home() / ".claude" / "settings.json";
    write_file(file, R"({"model": "x"})");
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(sync(ToolId::Claude, {stop}));
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The mask drops the file type bits that `st_mode` also holds and leaves the permissions with
    // the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(vdeck_test::temporaries_in(home() / ".claude").empty());
}

TEST_F(SharedConfig, Inspection) {
    ResolvedAdapter adapter = default_adapter(ToolId::Codex);
    fs::path file = *adapter.hooks_file;
    auto untargeted = library_hook("kiro-only", R"({"command": "k", "events": [{"name": "Stop"}], "targets": ["kiro"]})");
    // Copies the hook's item with its id and changes only the kind. As the manifest map would also
    // find a manifest under that id, it must be the kind that keeps the skill out of the result.
    CapabilityItem skill = stop.item;
    skill.kind = CapabilityKind::Skill;
    std::vector<CapabilityItem> items{stop.item, skill, untargeted.item};
    hook_sync::ManifestMap manifests{{stop.item.id, stop.manifest}, {untargeted.item.id, untargeted.manifest}};
    // Inspects the file as it now stands and also checks the item and the paths reported. With no
    // states it returns `ForeignLink`, which no step below expects, and so avoids indexing an
    // empty vector.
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
    // Changes hook.json on disk but not the manifest in the map. The state still turns `Stale`, so
    // it is the hash of the file's bytes that is compared with the marker and not the manifest
    // handed in.
    write_file(stop.item.source_path / "hook.json", R"({"id": "stop-hook", "command": "run2", "events": [{"name": "Stop"}]})");
    EXPECT_EQ(state(), LinkState::Stale);
    // The entry is found by its hook id, so it can be taken out although its source hash is out of
    // date.
    ASSERT_TRUE(hook_sync::sync_single_json_hook(adapter, stop.item, stop.manifest, false));
    write_file(file, R"({"other": 1})");
    EXPECT_EQ(state(), LinkState::Disabled);
    write_file(file, "{broken");
    EXPECT_EQ(state(), LinkState::Broken);
    // A source hash that is not a string makes the marker unusable. The entry then counts as
    // absent and not as stale.
    write_file(file, R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": 5}}]}})");
    EXPECT_EQ(state(), LinkState::Disabled);
    // The first entry in event-key order decides.
    std::string hash = hook_sync::source_hash(stop.item.source_path);
    // `PreToolUse` stands second in the text but sorts before `Stop`, so its matching hash gives
    // `Enabled`; taken in the order of the text, the old hash under `Stop` would give `Stale`. The
    // hash is computed anew because hook.json was changed above.
    write_file(file, R"({"hooks": {"Stop": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": "old"}}],
        "PreToolUse": [{"_velmontDeck": {"hookId": "stop-hook", "sourceHash": ")" + hash + R"("}}]}})");
    EXPECT_EQ(state(), LinkState::Enabled);
    // A link to where no file is yet reads as no file.
    fs::remove(file);
    // The old file has to be removed first, as a link cannot be made over an existing path. The
    // folder the link leads into does exist, unlike in the refused case of the link test, so this
    // is no conflict.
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
    // The writers share one signature, so a function pointer lets one loop test them all. `shared`
    // also selects the path: one common file, or a file named after the hook's id in the tool's
    // hooks folder.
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
    // Numbers that a round trip through a double or a 64-bit integer would change: 0.10 would lose
    // its zero, 1e400 overflows a double, 18446744073709551616 is 2^64 and one too large for an
    // unsigned 64-bit integer, and -0 would lose its sign.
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
            // Builds a new object with the user's setting in front and moves the old members in
            // after it, which gives a key order the program would not write. `root` is left with
            // moved-out values until it is replaced at the end of the block.
            json::Value mine = json::Value::object();
            mine.push("zNumbers", parse(numbers));
            for (auto& member : root.as_object()) mine.push(member.key, std::move(member.value));
            json::Value* list = mine.find("hooks")->find(c.tool == ToolId::Cursor ? "stop" : "Stop");
            ASSERT_TRUE(list);
            // Stands after the managed entry, while a merge puts the user's entries first. The
            // difference in order alone must not cause a rewrite.
            list->push_back(parse(R"({"command": "mine", "matcher": "*"})"));
            root = std::move(mine);
        }
        // `write` keeps the member order that `write_sorted` would undo. For files that are not
        // shared, the layout is all that changes.
        const std::string text = *json::write(root, json::Style::Compact);
        // The CRLF at the end is one more thing that a rewrite would not reproduce.
        write_file(file, text + "\r\n");
        ::chmod(file.c_str(), 0640);
        // Three hours back, so that a rewrite shows even where file times are coarse. It is set
        // after the content is written, as writing would set the time anew.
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

        // The rest needs the user's content in the file, which only the shared configurations have
        // here.
        if (!c.shared) continue;
        // The second hook adds an entry under `PreToolUse`, so the file has to be rewritten
        // although the entries of the first hook are unchanged.
        auto changed = c.sync(adapter, {{stop.item, stop.manifest}, {other.item, other.manifest}});
        ASSERT_TRUE(changed) << changed.error().message;
        EXPECT_EQ(changed->outcome, HookSyncOutcome::Wrote);
        const std::string rewritten = read_file(file);
        // The layout is now the program's, with one number per line, but each number has its
        // original spelling, including the capital E in `2.50E-3`.
        EXPECT_NE(rewritten.find("\"zNumbers\": [\n    0.10,\n    1e400,\n    18446744073709551616,\n    -0,\n"
                                 "    2.50E-3\n  ]"),
                  std::string::npos)
            << rewritten;
        EXPECT_NE(rewritten.find("\"mine\""), std::string::npos);
    }
}

}  // namespace

