// cmd_sync_hooks through deck-ipc: the files it writes in every tool.

#include <gtest/gtest.h>

#include <map>

#include "base/managed_copy.hpp"
#include "base/shell_quote.hpp"
#include "deck_ipc_process.hpp"
#include "hooks/hook_sync.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "library/hook_manifest.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// What the fixture hands to a test: the item as a request carries it, and the two values a synced
// file is expected to hold, the hash of the hook's folder and the command with `${HOOK_DIR}`
// resolved.
struct Library {
    CapabilityItem item;
    std::string hash;
    std::string command;  // with the folder put in
};

// A library hook "fmt" for every tool, in the configured source ~/library,
// and settings without usage tracing (its built-in hooks are the core
// tests' business).
Library fixture() {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = false;
    s.sources = {velmont_core::SourceConfig{"library", "Library", home() / "library"}};
    // The settings have to be on disk before the first request, because deck-ipc runs as a process
    // of its own and loads them from the test's HOME.
    EXPECT_TRUE(s.save());
    // The folder's name differs from the manifest's id and holds a space. A file named fmt.json or
    // a `hookId` of "fmt" therefore comes from the id, and the command needs its folder quoted.
    fs::path dir = home() / "library" / "hooks" / "fmt it";
    // The matcher belongs to the first event alone, so the expected texts carry one under
    // PreToolUse and none under SessionEnd. `loopLimit` is expected in Cursor's entries only, as
    // `loop_limit`.
    write_file(dir / "hook.json", R"({"id": "fmt", "command": "${HOOK_DIR}/fmt.sh", "timeout": 30, "loopLimit": 2,
        "events": [{"name": "PreToolUse", "matcher": "Write"}, {"name": "SessionEnd"}],
        "targets": ["codex", "claude", "cursor", "openclaw", "openstandard", "kiro", "copilot", "antigravity", "grok"]})");
    CapabilityItem item;
    // This id is the key under which `request` says whether the hook is wanted, and the one by
    // which the inspect test picks out its states.
    item.id = "hook:fmt";
    item.kind = CapabilityKind::Hook;
    item.name = "fmt it";
    item.source_path = dir;
    item.relative_path = "fmt it";
    item.source_id = "library";
    item.source_label = "Library";
    item.source = SourceRef{"~/library", "library"};
    item.valid = true;
    // The hash is taken once hook.json is written, since it is computed from that folder. Just the
    // folder is quoted; `/fmt.sh` follows outside the quotes, as it follows the placeholder in the
    // manifest.
    return {item, hook_sync::source_hash(dir), shell_quote::quote(dir.string()) + "/fmt.sh"};
}

// Builds one request as a single line of JSON. The newline at its end lets several requests be
// joined into one input, whose answers come back one line each in the same order.
std::string request(ToolId tool, const std::vector<CapabilityItem>& items, bool desired) {
    json::Value input = json::Value::object();
    input.push("toolId", wire_name(tool));
    input.push("items", json::to_value(items));
    json::Value map = json::Value::object();
    // Only the first item gets an entry, which is enough for tests that send one item. Without
    // items the map stays an empty object, but the field is still sent, because the command
    // rejects an input that lacks it.
    if (!items.empty()) map.push(items[0].id, desired);
    input.push("desiredEnabledByItemId", std::move(map));
    json::Value args = json::Value::object();
    args.push("input", std::move(input));
    json::Value req = json::Value::object();
    req.push("cmd", "cmd_sync_hooks");
    req.push("args", std::move(args));
    return *json::write(req) + "\n";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty: an empty string is found at every position and the loop
    // would not end.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// Every "<text>" replaced by the SHA-256 of the text.
std::string hashes_named(std::string s) {
    for (std::size_t at; (at = s.find("<{")) != std::string::npos;) {
        // Each "<{" needs its "}>", and the text between must not contain "}>" itself, since the
        // first one found ends it.
        const std::size_t end = s.find("}>", at);
        // The angle brackets go and the braces are part of what is hashed. In `<{"a":1}>` `at` is
        // 0 and `end` is 7, so 9 characters are replaced by the hash of the 7 characters
        // `{"a":1}`.
        s.replace(at, end + 2 - at, managed_copy::hash_bytes(s.substr(at + 1, end + 1 - (at + 1))));
    }
    return s;
}

// The pretty, key-sorted file text of a compact document.
std::string file_text(const std::string& compact) {
    auto v = json::parse(compact);
    EXPECT_TRUE(v) << compact;
    // Expected texts can be written compact and in any key order, and the comparison with a
    // written file is still byte for byte, down to the final newline.
    return *json::write_sorted(*v, json::Style::Pretty) + "\n";
}

// One library hook is synced to nine tools in one run, synced again, then switched off, each step
// working on the files the step before it left.
TEST(HookCommands, SyncWritesTheFilesOfEveryToolAndASecondSyncChangesNoByte) {
    Library lib = fixture();
    // The marker without a command hash, expected in the per-hook files of Kiro and Copilot.
    const std::string mark = R"("_velmontDeck":{"hookId":"fmt","sourceHash":"HASH","version":1})";
    // A group's marker, and Cursor's, also names the command written, by
    // the hash of its compact text (NAMED: the text it is of).
    const std::string named = R"("_velmontDeck":{"commandHash":"NAMED","hookId":"fmt","sourceHash":"HASH","version":1})";
    // The group's brace is left open on purpose: a case appends either a matcher and "}" or just
    // "}". The hashed text must stay the same as the entry in "hooks" after it, because the
    // marker's hash is that of the command next to it.
    const std::string group = "{" + replace_all(named, "NAMED", R"(<{"command":"CMD","timeout":30,"type":"command"}>)") +
                              R"(,"hooks":[{"command":"CMD","timeout":30,"type":"command"}])";
    // Completes a case's `notes`, which hold just the name of the event the tool cannot take.
    const std::string skipped = R"( is not supported by TOOL; entry skipped.)";
    // What one tool should end up with. No `file` means the sync is expected to write nothing for
    // it, and empty `notes` stand for an empty list in the answer.
    struct Case {
        ToolId tool;
        std::optional<fs::path> file;
        std::string content;  // compact, with the placeholders above
        std::string notes;
    } cases[] = {
        {ToolId::Codex, home() / ".codex" / "hooks.json",
         R"({"hooks":{"PreToolUse":[)" + group + R"(,"matcher":"Write"}]}})", "SessionEnd"},
        {ToolId::Claude, home() / ".claude" / "settings.json",
         R"({"hooks":{"PreToolUse":[)" + group + R"(,"matcher":"Write"}],"SessionEnd":[)" + group + "}]}}", ""},
        {ToolId::Cursor, home() / ".cursor" / "hooks.json",
         R"({"hooks":{"preToolUse":[{)" +
             replace_all(named, "NAMED", R"(<{"command":"CMD","loop_limit":2,"matcher":"Write","timeout":30}>)") +
             R"(,"command":"CMD","loop_limit":2,"matcher":"Write","timeout":30}],"sessionEnd":[{)" +
             replace_all(named, "NAMED", R"(<{"command":"CMD","loop_limit":2,"timeout":30}>)") +
             R"(,"command":"CMD","loop_limit":2,"timeout":30}]},"version":1})",
         ""},
        {ToolId::Openclaw, std::nullopt, "", ""},
        {ToolId::Openstandard, home() / ".agents" / "hooks.json",
         R"({"hooks":{"PreToolUse":[)" + group + R"(,"matcher":"Write"}],"SessionEnd":[)" + group + "}]}}", ""},
        {ToolId::Kiro, home() / ".kiro" / "hooks" / "fmt.json",
         R"({"hooks":[{)" + mark + R"(,"action":{"command":"CMD","type":"command"},"enabled":true,"matcher":"Write",)" +
             R"("name":"fmt","timeout":30,"trigger":"PreToolUse"}],"version":"v1"})",
         "SessionEnd"},
        {ToolId::Copilot, home() / ".copilot" / "hooks" / "fmt.json",
         R"({"hooks":{"preToolUse":[{)" + mark + R"(,"bash":"CMD","command":"CMD","matcher":"Write","timeoutSec":30,)" +
             R"("type":"command"}],"sessionEnd":[{)" + mark + R"(,"bash":"CMD","command":"CMD","timeoutSec":30,)" +
             R"("type":"command"}]},"version":1})",
         ""},
        {ToolId::Antigravity, home() / ".gemini" / "config" / "hooks.json",
         R"({"hooks":{"PreToolUse":[)" + group + R"(,"matcher":"Write"}],"SessionEnd":[)" + group + "}]}}", ""},
        {ToolId::Grok, home() / ".grok" / "hooks" / "fmt.json",
         R"({"hooks":{"PreToolUse":[)" + group + R"(,"matcher":"Write"}],"SessionEnd":[)" + group + "}]}}", ""},
    };

    // All requests go to one process, so answer i belongs to case i in the loops below.
    std::string input;
    for (const auto& c : cases) input += request(c.tool, {lib.item}, true);
    auto first = run_deck_ipc(input);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.lines.size(), std::size(cases));

    const std::string& cmd = lib.command;
    std::map<fs::path, std::string> written;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string name = std::string(wire_name(c.tool));
        std::string notes = c.notes.empty() ? "[]" : "[\"" + replace_all(c.notes + skipped, "TOOL", message_name(c.tool)) + "\"]";
        // Openclaw is among the manifest's targets and still expects "no_op", without a note or an
        // error.
        std::string outcome = c.file ? "wrote" : "no_op";
        EXPECT_EQ(first.lines[i], R"({"ok":{"outcome":")" + outcome + R"(","notes":)" + notes + R"(,"errors":[]}})") << name;
        if (!c.file) continue;
        // The command has to be put in before `hashes_named` runs; otherwise the hash would be
        // that of a text still holding the placeholder CMD.
        std::string want = hashes_named(replace_all(replace_all(c.content, "HASH", lib.hash), "CMD", cmd));
        EXPECT_EQ(read_file(*c.file), file_text(want)) << name;
        // The bytes on disk are kept, to be compared after the second sync.
        written[*c.file] = read_file(*c.file);
    }
    EXPECT_FALSE(fs::exists(home() / ".openclaw"));

    // The second sync finds every entry as it should be and writes nothing.
    auto second = run_deck_ipc(input);
    ASSERT_EQ(second.status, 0);
    ASSERT_EQ(second.lines.size(), first.lines.size());
    // Only the outcome may differ. The notes are repeated, so Codex and Kiro still report the
    // skipped SessionEnd although nothing is written.
    for (std::size_t i = 0; i < first.lines.size(); ++i)
        EXPECT_EQ(second.lines[i], replace_all(first.lines[i], R"("outcome":"wrote")", R"("outcome":"no_op")"));
    for (const auto& [file, bytes] : written) EXPECT_EQ(read_file(file), bytes) << file;

    // Switched off, the library's entries go and the per-hook files with them.
    std::string off;
    // The item is still sent, now with false as its wish.
    for (const auto& c : cases) off += request(c.tool, {lib.item}, false);
    auto removed = run_deck_ipc(off);
    ASSERT_EQ(removed.status, 0);
    for (const auto& c : cases) {
        // Codex, Cursor and Openstandard keep all hooks in one hooks.json, and that file has to go
        // too once no entry is left in it. Claude's settings.json is expected to stay, as an empty
        // object, and Antigravity's file is left out of this check.
        if (c.file && c.tool != ToolId::Claude && c.tool != ToolId::Antigravity) {
            EXPECT_FALSE(fs::exists(*c.file)) << *c.file;
        }
    }
    EXPECT_EQ(read_file(home() / ".claude" / "settings.json"), "{}\n");
}

// A hook folder is the same folder however its path ends: a manifest
// without an id takes the folder's name, and the command its folder.
TEST(HookCommands, AHookFolderIsTheSameFolderWithATrailingSeparatorOrDot) {
    Library lib = fixture();
    fs::path dir = home() / "library" / "hooks" / "my-hook";
    write_file(dir / "hook.json", R"({"command": "${HOOK_DIR}/run.sh", "events": [{"name": "Stop"}]})");
    // The fixture's item serves as a template; the source and kind stay, and the id, names and
    // path are set to the second hook.
    CapabilityItem item = lib.item;
    item.id = "hook:my-hook";
    item.name = "my-hook";
    item.relative_path = "my-hook";
    fs::path settings_file = home() / ".claude" / "settings.json";
    std::optional<std::string> plain;
    // The endings matter because `filename()` of a std::filesystem path is empty after a trailing
    // "/" and "." after "/.", so a name taken straight from the path would differ each time.
    for (const char* ending : {"", "/", "/."}) {
        item.source_path = dir.string() + ending;
        auto on = run_deck_ipc(request(ToolId::Claude, {item}, true));
        ASSERT_EQ(on.lines.size(), 1u) << ending;
        EXPECT_EQ(on.lines[0], R"({"ok":{"outcome":"wrote","notes":[],"errors":[]}})") << ending;
        // The first round, with the plain path, sets the text the two others must match.
        if (!plain) plain = read_file(settings_file);
        EXPECT_EQ(read_file(settings_file), *plain) << ending;
        // Without this the next round would find its entry in place and answer "no_op" instead of
        // "wrote".
        fs::remove(settings_file);
    }
}

TEST(HookCommands, UsersEntriesAndBrokenFilesSurvive) {
    Library lib = fixture();
    fs::path claude = home() / ".claude" / "settings.json";
    // The user's file is already in the layout the sync writes, pretty and key-sorted, so that
    // switching the hook on and off again can be checked for identical bytes.
    const std::string users = file_text(
        R"({"hooks":{"Stop":[{"hooks":[{"command":"say done","type":"command"}]}]},"permissions":{"allow":["Bash"]}})");
    write_file(claude, users);
    fs::path codex = home() / ".codex" / "hooks.json";
    write_file(codex, "{\"hooks\": {\"Stop\": [");
    fs::path grok = home() / ".grok" / "hooks" / "fmt.json";
    // This file sits at the very path the sync uses for the hook "fmt", but its group carries no
    // `_velmontDeck` marker.
    write_file(grok, R"({"hooks": {"Stop": [{"hooks": [{"command": "mine", "type": "command"}]}]}})");

    // The last request takes back the first, with two refused ones in between, which also shows
    // that a refusal does not stop the requests after it.
    auto run = run_deck_ipc(request(ToolId::Claude, {lib.item}, true) + request(ToolId::Codex, {lib.item}, true) +
                            request(ToolId::Grok, {lib.item}, true) + request(ToolId::Claude, {lib.item}, false));
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], R"({"ok":{"outcome":"wrote","notes":[],"errors":[]}})");
    // A file that cannot be used is reported in `errors` of an "ok" answer; the command itself
    // does not fail.
    EXPECT_EQ(run.lines[1], R"({"ok":{"outcome":"no_op","notes":[],"errors":[{"path":")" + codex.string() +
                                R"(","code":"hook_target_broken_json","message":"Hook config file is not valid JSON; refusing to overwrite"}]}})");
    EXPECT_EQ(run.lines[2], R"({"ok":{"outcome":"no_op","notes":[],"errors":[{"path":")" + grok.string() +
                                R"(","code":"conflict_real_file_at_target","message":"Hook config file is not fully managed; refusing to overwrite"}]}})");
    EXPECT_EQ(read_file(claude), users);
    EXPECT_EQ(read_file(codex), "{\"hooks\": {\"Stop\": [");
    EXPECT_EQ(read_file(grok), R"({"hooks": {"Stop": [{"hooks": [{"command": "mine", "type": "command"}]}]}})");
}

// Hook configurations the user keeps as links into a dotfiles folder are
// synced and inspected where the links lead, and the links stay links.
TEST(HookCommands, ConfigurationsKeptAsLinksAreSyncedAndInspectedWhereTheyLead) {
    Library lib = fixture();
    // One configuration the user keeps elsewhere: `link` is the path the tool reads, `file` the
    // real one it leads to. Codex has a hook of the user's own, Claude only a setting that has
    // nothing to do with hooks.
    struct Kept {
        ToolId tool;
        fs::path link;
        fs::path file;
        std::string users;  // compact
    } kept[] = {
        {ToolId::Codex, home() / ".codex" / "hooks.json", home() / "dotfiles" / "codex-hooks.json",
         R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"my-guard","type":"command"}]}]}})"},
        {ToolId::Claude, home() / ".claude" / "settings.json", home() / "dotfiles" / "claude-settings.json",
         R"({"model":"opus"})"},
    };
    std::string sync_on, sync_off;
    for (const Kept& k : kept) {
        write_file(k.file, k.users);
        fs::create_directories(k.link.parent_path());
        fs::create_symlink(k.file, k.link);
        sync_on += request(k.tool, {lib.item}, true);
        sync_off += request(k.tool, {lib.item}, false);
    }
    json::Value inspect_args = json::Value::object();
    inspect_args.push("items", json::to_value(std::vector<CapabilityItem>{lib.item}));
    inspect_args.push("tools", json::to_value(Settings::load()->tools));
    json::Value inspect = json::Value::object();
    inspect.push("cmd", "cmd_inspect");
    inspect.push("args", std::move(inspect_args));

    // The inspection comes last in the same input, so it sees what the two syncs before it wrote.
    auto on = run_deck_ipc(sync_on + *json::write(inspect) + "\n");
    ASSERT_EQ(on.lines.size(), std::size(kept) + 1);
    for (std::size_t i = 0; i < std::size(kept); ++i) {
        const Kept& k = kept[i];
        SCOPED_TRACE(std::string(wire_name(k.tool)));
        // A prefix is compared because Codex's answer also carries the note about SessionEnd.
        EXPECT_EQ(on.lines[i].rfind(R"({"ok":{"outcome":"wrote")", 0), 0u) << on.lines[i];
        // Writing a new file over the link's path would turn the link into a regular file, and
        // this call would throw.
        EXPECT_EQ(fs::read_symlink(k.link), k.file);
        json::Value root = *json::parse(read_file(k.file));
        json::Value users = *json::parse(k.users);
        for (const auto& member : users.as_object()) {
            if (member.key != "hooks") {
                EXPECT_EQ(*root.find(member.key), member.value);
                continue;
            }
            const json::Array& theirs = member.value.find("PreToolUse")->as_array();
            const json::Array& now = root.find("hooks")->find("PreToolUse")->as_array();
            // The user's group keeps its first place and the library's is appended behind it.
            ASSERT_EQ(now.size(), 2u);
            EXPECT_EQ(now[0], theirs[0]);
        }
        // The blank after the colon comes from the pretty layout of the written file.
        EXPECT_NE(read_file(k.file).find(R"("hookId": "fmt")"), std::string::npos);
    }
    auto answer = json::parse(on.lines.back());
    ASSERT_TRUE(answer && answer->find("ok")) << on.lines.back();
    std::map<std::string, std::string> states;
    // The answer lists states for each tool; those of this item are kept by tool name. A tool
    // without a state reads as an empty string below and fails the comparison.
    for (const json::Value& s : answer->find("ok")->find("states")->as_array())
        if (s.find("itemId")->as_string() == lib.item.id) states[s.find("tool")->as_string()] = s.find("state")->as_string();
    EXPECT_EQ(states["codex"], "enabled");
    EXPECT_EQ(states["claude"], "enabled");

    // Switched off, the links stay and lead to the user's own content.
    auto off = run_deck_ipc(sync_off);
    ASSERT_EQ(off.lines.size(), std::size(kept));
    for (const Kept& k : kept) {
        EXPECT_EQ(fs::read_symlink(k.link), k.file);
        // The user's compact text comes back pretty and key-sorted: the content survives the round
        // trip, its layout does not.
        EXPECT_EQ(read_file(k.file), file_text(k.users)) << wire_name(k.tool);
    }
}

TEST(HookCommands, RejectsBadArgumentsAndUnreadableSettings) {
    // The newline stands in a literal of its own because a raw string would hold it as a backslash
    // and an n.
    auto missing = run_deck_ipc(R"({"cmd":"cmd_sync_hooks","args":{"input":{"toolId":"codex","items":[]}}})" "\n");
    ASSERT_EQ(missing.lines.size(), 1u);
    EXPECT_NE(missing.lines[0].find("missing field `desiredEnabledByItemId`"), std::string::npos) << missing.lines[0];
    EXPECT_EQ(missing.lines[0].rfind(R"({"err":)", 0), 0u);

    auto unknown = run_deck_ipc(
        R"({"cmd":"cmd_sync_hooks","args":{"input":{"toolId":"vim","items":[],"desiredEnabledByItemId":{}}}})" "\n");
    ASSERT_EQ(unknown.lines.size(), 1u);
    EXPECT_NE(unknown.lines[0].find("unknown variant `vim`"), std::string::npos) << unknown.lines[0];

    // The request is valid and has no items, so the error can only come from loading the settings.
    write_file(Settings::config_path(), "{oops");
    auto broken = run_deck_ipc(
        R"({"cmd":"cmd_sync_hooks","args":{"input":{"toolId":"codex","items":[],"desiredEnabledByItemId":{}}}})" "\n");
    ASSERT_EQ(broken.lines.size(), 1u);
    // Just the start is compared, as the parser's own words follow it.
    EXPECT_EQ(broken.lines[0].rfind(R"({"err":{"code":"manifest_malformed","details":null,"message":"failed to parse settings: )", 0), 0u)
        << broken.lines[0];
}

}  // namespace
