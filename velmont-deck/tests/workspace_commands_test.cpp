// The workspace-target and inventory commands through deck-ipc.

#include <gtest/gtest.h>

#include <algorithm>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "library/workspace_target_store.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

using velmont_core::Settings;
using velmont_core::WorkspaceTargetStore;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

// Replaces each {H} with the test home path. The search resumes behind the inserted path, so a
// home that itself contained {H} would not be expanded again and the loop ends. The path goes in
// unescaped, even when the text is JSON.
std::string with_home(std::string text) {
    const std::string h = home().string();
    for (auto at = text.find("{H}"); at != std::string::npos; at = text.find("{H}", at + h.size())) text.replace(at, 3, h);
    return text;
}

// Builds one request as a single line, with the newline as its terminator. Both parts are pasted
// in as they are, so args must already be valid JSON without line breaks; {H} may be used inside
// it.
std::string request(const std::string& cmd, const std::string& args = "{}") {
    return R"({"cmd":")" + cmd + R"(","args":)" + with_home(args) + "}\n";
}

// Sends all requests as the input of one deck-ipc run and returns its output lines, expected to be
// one per request in the same order. The checks here are non-fatal, because ASSERT macros cannot
// be used in a function that returns a value. A caller that indexes the result must therefore
// assert its size first.
std::vector<std::string> answers(const std::vector<std::string>& requests, const std::vector<std::string>& env = {}) {
    std::string input;
    for (const auto& r : requests) input += r;
    auto run = run_deck_ipc(input, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines.size(), requests.size());
    return run.lines;
}

// Gives the exact line expected for a coded error, for comparison as text, so the key order code,
// details, message matters. The message goes through the JSON writer after {H} is filled in, which
// adds its quotes and escapes.
std::string error_line(const std::string& code, const std::string& message) {
    return R"({"err":{"code":")" + code + R"(","details":null,"message":)" + *json::write(json::Value(with_home(message))) +
           "}}";
}

// Returns a copy of the value under "ok". On an error or unparseable line it records a failure and
// returns null, so the test carries on; check is_object() before dereferencing what find() gives.
// An "ok" that holds null is accepted too.
json::Value ok_of(const std::string& line) {
    auto v = json::parse(line);
    if (!v || !v->find("ok")) {
        ADD_FAILURE() << "not ok: " << line;
        return nullptr;
    }
    return *v->find("ok");
}

TEST(WorkspaceCommands, AProjectIsPickedActivatedInventoriedAndForgotten) {
    fs::create_directories(home() / "b");
    write_file(home() / "a/.claude/skills/pdf/SKILL.md", "x");
    // The environment variable supplies the folder the picker answers with. The listing comes
    // first in the batch so that it sees the state before anything was picked.
    auto picked = answers({request("cmd_list_workspace_targets"), request("cmd_pick_workspace_dir")},
                          {"DECK_IPC_PICK=" + (home() / "a").string()});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0], R"({"ok":{"workspaceTargets":[],"workspaceActiveId":null}})");
    json::Value a = ok_of(picked[1]);
    ASSERT_TRUE(a.is_object());
    const std::string a_id = a.find("id")->as_string();
    EXPECT_EQ(a.find("label")->as_string(), "a");
    // The expected path is resolved as well, since the two would differ where the home lies
    // beneath a symbolic link.
    EXPECT_EQ(a.find("dir")->as_string(), fs::canonical(home() / "a").string());
    // Added through the store directly, not by a command; the next deck-ipc run has to find it,
    // which is why two targets are listed there.
    auto b_id = WorkspaceTargetStore().add(home() / "b").value().id;

    // The order matters: a is made active and scanned while it still exists, then removed, and the
    // last listing shows what the removal left behind.
    auto lines = answers({
        request("cmd_set_active_workspace_target", R"({"id":")" + a_id + R"("})"),
        request("cmd_list_workspace_targets"),
        request("cmd_scan_workspace", R"({"workspaceId":")" + a_id + R"("})"),
        request("cmd_remove_workspace_target", R"({"id":")" + a_id + R"("})"),
        request("cmd_list_workspace_targets"),
    });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], R"({"ok":null})");
    json::Value listed = ok_of(lines[1]);
    EXPECT_EQ(*listed.find("workspaceActiveId"), json::Value(a_id));
    EXPECT_EQ(listed.find("workspaceTargets")->as_array().size(), 2u);
    json::Value inventory = ok_of(lines[2]);
    ASSERT_TRUE(inventory.is_object());
    ASSERT_EQ(inventory.find("items")->as_array().size(), 1u);
    EXPECT_EQ(*inventory.find("items")->as_array()[0].find("id"), json::Value("skill:pdf"));
    EXPECT_EQ(*inventory.find("states")->as_array()[0].find("tool"), json::Value("claude"));
    EXPECT_EQ(lines[3], R"({"ok":null})");
    json::Value after = ok_of(lines[4]);
    // Removing the active target passes the active role to the one that remains, here b, instead
    // of leaving it null.
    EXPECT_EQ(*after.find("workspaceActiveId"), json::Value(b_id));
    EXPECT_EQ(after.find("workspaceTargets")->as_array().size(), 1u);
}

TEST(WorkspaceCommands, PickerRefusalsAndStoreErrorsArriveAsTheirCodes) {
    write_file(home() / "file", "x");
    auto cancelled = answers({request("cmd_pick_workspace_dir")}, {"DECK_IPC_PICK="});
    EXPECT_EQ(cancelled, std::vector<std::string>{error_line("dialog_cancelled", "No folder selected")});
    auto file = answers({request("cmd_pick_workspace_dir")}, {"DECK_IPC_PICK=" + (home() / "file").string()});
    EXPECT_EQ(file, std::vector<std::string>{error_line("source_path_invalid", "path is not a directory: {H}/file")});

    // An unknown id is treated differently by each command: activating and scanning fail with
    // different codes, while removing succeeds as if there were nothing to do. The last two
    // requests fail on their arguments, and such errors are a plain string under "err" instead of
    // an object with a code.
    auto lines = answers({
        request("cmd_set_active_workspace_target", R"({"id":"ws-gone"})"),
        request("cmd_remove_workspace_target", R"({"id":"ws-gone"})"),
        request("cmd_scan_workspace", R"({"workspaceId":"ws-gone"})"),
        request("cmd_scan_workspace", R"({"input":{"workspaceId":"ws-gone"}})"),
        request("cmd_set_active_workspace_target", R"({"id":7})"),
    });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], error_line("path_not_found", "path not found: ws-gone"));
    EXPECT_EQ(lines[1], R"({"ok":null})");
    EXPECT_EQ(lines[2], error_line("workspace_not_found", "Workspace target no longer exists"));
    // The id was sent, but nested in "input"; this command looks for workspaceId at the top level
    // of args.
    EXPECT_EQ(lines[3], R"({"err":"command cmd_scan_workspace missing required key workspaceId"})");
    EXPECT_EQ(lines[4],
              R"({"err":"invalid args `id` for command `cmd_set_active_workspace_target`: invalid type: integer `7`, expected a string"})");

    // Valid JSON, but the entry has only an id, without label or dir. Folder p is real, so the
    // pick cannot fail for want of a directory.
    write_file(WorkspaceTargetStore::default_path(), R"({"workspaceTargets":[{"id":"ws-1"}]})");
    fs::create_directories(home() / "p");
    auto broken = answers({
                              request("cmd_list_workspace_targets"),
                              request("cmd_pick_workspace_dir"),
                              request("cmd_set_active_workspace_target", R"({"id":"ws-1"})"),
                              request("cmd_remove_workspace_target", R"({"id":"ws-1"})"),
                              request("cmd_scan_workspace", R"({"workspaceId":"ws-1"})"),
                          },
                          {"DECK_IPC_PICK=" + (home() / "p").string()});
    // Only the start of each message is compared; the parser's own detail follows it. Even removal
    // fails here, though it accepts an unknown id when the state is readable.
    for (const std::string& line : broken)
        EXPECT_EQ(line.rfind(R"({"err":{"code":"state_malformed","details":null,"message":"failed to parse workspace state: )", 0),
                  0u)
            << line;
    // The malformed file must survive byte for byte: a failing command may not replace it with a
    // fresh state.
    EXPECT_EQ(read_file(WorkspaceTargetStore::default_path()), R"({"workspaceTargets":[{"id":"ws-1"}]})");
}

TEST(WorkspaceCommands, InstalledToolsAreInventoriedFromTheGivenToolSettingsOnly) {
    // This is not valid JSON, yet the first scan below succeeds, which shows that it works from
    // the tools in the request and not from the saved settings.
    write_file(Settings::config_path(), "{not read");
    write_file(home() / ".claude/skills/pdf/SKILL.md", "x");
    auto tools = velmont_core::ToolsSettings::defaults();
    // Leaves Claude as the one enabled tool, so the single skill written above yields exactly one
    // item.
    for (velmont_core::ToolId t : velmont_core::all_tools) tools.get(t).enabled = t == velmont_core::ToolId::Claude;
    const std::string tools_json = *json::write(json::to_value(tools));
    auto lines = answers({
        request("cmd_scan_installed_tools", R"({"input":{"tools":)" + tools_json + "}}"),
        request("cmd_scan_installed_tools", R"({"input":{}})"),
        request("cmd_scan_installed_tools", R"({"input":{"tools":{}}})"),
    });
    ASSERT_EQ(lines.size(), 3u);
    json::Value inventory = ok_of(lines[0]);
    ASSERT_TRUE(inventory.is_object());
    ASSERT_EQ(inventory.find("items")->as_array().size(), 1u);
    EXPECT_EQ(*inventory.find("items")->as_array()[0].find("id"), json::Value("installed::claude::skill:pdf"));
    EXPECT_TRUE(inventory.find("errors")->as_array().empty());
    EXPECT_EQ(lines[1], R"({"err":"invalid args `input` for command `cmd_scan_installed_tools`: missing field `tools`"})");
    // An empty tools object is refused, not filled with defaults, so a caller has to send the
    // settings in full. The comparison stops at the first missing field.
    EXPECT_EQ(lines[2].rfind(R"({"err":"invalid args `input` for command `cmd_scan_installed_tools`: missing field `codex`)", 0), 0u)
        << lines[2];
}

// A file or folder whose name is not UTF-8 cannot be written into a result:
// each scan leaves that one entry out, names it in its errors with U+FFFD
// in place of the bad bytes, and returns everything else.
TEST(WorkspaceCommands, ANameThatIsNotUtf8IsOneErrorAndEverythingElseIsReturned) {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = false;
    ASSERT_TRUE(s.save());
    write_file(home() / "main/skills/ok/SKILL.md", "x");
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. A hex escape takes in every hex digit
    // that follows it, so the character after it must not be one; here "/" and "." end it.
    write_file(home() / "main/skills/bad\xff/SKILL.md", "x");
    write_file(home() / "main/agents/x\xff.md", "x");
    write_file(home() / "main/agents/fine.md", "x");
    write_file(home() / "p/.claude/skills/ok/SKILL.md", "x");
    // The bad name is on a folder above the skill. The expected error names that folder and not
    // the "inner" beneath it.
    write_file(home() / "p/.claude/skills/b\xfe/inner/SKILL.md", "x");
    write_file(home() / ".claude/skills/fine/SKILL.md", "x");
    write_file(home() / ".claude/skills/c\xff/SKILL.md", "x");
    // Written by hand so that the scan can use a fixed id, ws-1, without a pick beforehand.
    write_file(WorkspaceTargetStore::default_path(),
               with_home(R"({"workspaceTargets":[{"id":"ws-1","label":"p","dir":"{H}/p","lastUsedAt":"2026-01-01T00:00:00Z"}],)"
                         R"("workspaceActiveId":"ws-1"})"));
    auto tools = velmont_core::ToolsSettings::defaults();
    for (velmont_core::ToolId t : velmont_core::all_tools) tools.get(t).enabled = t == velmont_core::ToolId::Claude;
    auto lines = answers({
        request("cmd_scan", R"({"input":{"sources":[{"id":"m","label":"Main","path":"~/main"}]}})"),
        request("cmd_scan_workspace", R"({"workspaceId":"ws-1"})"),
        request("cmd_scan_installed_tools", R"({"input":{"tools":)" + *json::write(json::to_value(tools)) + "}}"),
    });
    ASSERT_EQ(lines.size(), 3u);
    // One row per request, in the order sent, since row i is checked against line i. Both lists
    // must be written in sorted order, because the results are sorted before they are compared.
    struct Expected {
        const char* command;
        std::vector<std::string> ids;
        std::vector<std::string> bad_paths;
    } expected[] = {
        {"cmd_scan", {"agent:fine.md", "skill:ok"}, {"{H}/main/agents/x\uFFFD.md", "{H}/main/skills/bad\uFFFD"}},
        {"cmd_scan_workspace", {"skill:ok"}, {"{H}/p/.claude/skills/b\uFFFD"}},
        {"cmd_scan_installed_tools", {"installed::claude::skill:fine"}, {"{H}/.claude/skills/c\uFFFD"}},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].command);
        json::Value result = ok_of(lines[i]);
        ASSERT_TRUE(result.is_object()) << lines[i];
        std::vector<std::string> ids;
        for (const auto& item : result.find("items")->as_array()) ids.push_back(item.find("id")->as_string());
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, expected[i].ids);
        std::vector<std::string> bad;
        for (const auto& e : result.find("errors")->as_array()) {
            EXPECT_EQ(*e.find("message"), json::Value("file name is not valid UTF-8"));
            bad.push_back(e.find("path")->as_string());
        }
        std::sort(bad.begin(), bad.end());
        std::vector<std::string> want;
        for (const std::string& p : expected[i].bad_paths) want.push_back(with_home(p));
        // Comparing the whole list proves both that each bad name is reported once and that no
        // other error came with it.
        EXPECT_EQ(bad, want);
    }
}

}  // namespace
