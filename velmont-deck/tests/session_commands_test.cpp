// cmd_list_sessions and cmd_get_session through deck-ipc, on a home that
// holds sessions of Claude Code, Codex and Cursor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "session_fixture.hpp"
#include "settings/settings.hpp"

namespace {

using namespace velmont_core;
using namespace vdeck_test;
namespace fs = std::filesystem;

// One session of each tool, Claude's the newest and Cursor's the oldest.
struct Home {
    // Where the two transcript files lie, for the tests that compare sourcePath or delete a file.
    // Cursor has no entry because its sessions sit in one database; its sourcePath is the composer
    // id instead.
    fs::path claude, codex;
};

// Writes the three sessions under the test's home. The dates lie a day apart (3, 2 and 1 March
// 2025), so newest first means Claude, Codex, Cursor. They are fixed and in the past, which is why
// the tests that expect sessions ask for the range allTime.
Home sessions_home() {
    Home h;
    // The middle line is broken on purpose: the session must still be listed and opened from the
    // lines around it. The cwd lies under the test's home, so the listing shortens it to ~/app,
    // while the /srv folders of the other two come back in full.
    h.claude = claude_transcript(
        "-home-me-app", "c1",
        {R"({"type":"user","cwd":")" + home().string() + R"(/app","gitBranch":"main","timestamp":"2025-03-03T10:00:00Z",)"
         R"("message":{"role":"user","content":"Fix the login"}})",
         "{not json",
         R"({"type":"assistant","timestamp":"2025-03-03T10:01:00Z","message":{"content":[{"type":"text","text":"On it"},)"
         R"({"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})"});
    // The start time comes from the meta line (09:00:00) and the update time from the last event
    // (09:00:02). The listing shows model_provider as the model.
    h.codex = codex_transcript(
        "2025/03/02/rollout-x1.jsonl",
        {codex_meta("x1", R"(,"timestamp":"2025-03-02T09:00:00Z","cwd":"/srv/api","model_provider":"openai")"),
         codex_event("user_message", "Add tests", "2025-03-02T09:00:01Z"),
         codex_event("agent_message", "Added", "2025-03-02T09:00:02Z")});
    // The same id has to appear in the composerData key, in its JSON and in both bubbleId keys, as
    // it is what ties the messages to the session.
    const std::string id = composer_id(1);
    // createdAt is in milliseconds: 1740787200000 is 2025-03-01T00:00:00Z, the same moment as the
    // first bubble. Type 1 is expected back as the user's message and type 2 as the assistant's;
    // the workspace comes from the bubble's file URI.
    make_cursor_db(cursor_db_linux(),
                   {{"composerData:" + id, R"({"composerId":")" + id + R"(","createdAt":1740787200000})"},
                    {"bubbleId:" + id + ":a",
                     R"({"type":1,"text":"Explain this","createdAt":"2025-03-01T00:00:00Z","workspaceUris":["file:///srv/web"]})"},
                    {"bubbleId:" + id + ":b", R"({"type":2,"text":"It does X","createdAt":"2025-03-01T00:00:05Z"})"}});
    return h;
}

// The input is pasted in as text, not built as a JSON value, so a case can send an array or the
// same field twice. The newline ends the request, which lets several be joined with + and sent to
// one process.
std::string list_request(const std::string& input_json) {
    return R"({"cmd":"cmd_list_sessions","args":{"input":)" + input_json + "}}\n";
}

std::string get_request(const std::string& input_json) {
    return R"({"cmd":"cmd_get_session","args":{"input":)" + input_json + "}}\n";
}

// The session keys of one list answer.
std::vector<std::string> keys_of(const std::string& answer) {
    // An answer that is not a list becomes a single entry holding the whole answer. It then equals
    // no expected keys, not even the empty list, and the failure prints the error that came back.
    std::vector<std::string> keys;
    auto v = json::parse(answer);
    const json::Value* ok = v && v->is_object() ? v->find("ok") : nullptr;
    if (!ok || !ok->is_array()) return {"not a list: " + answer};
    for (const json::Value& s : ok->as_array()) keys.push_back(s.find("sessionKey")->as_string());
    return keys;
}

// Every tool is switched off first, so that the result depends on the argument alone and not on
// which tools the defaults switch on.
void save_enabled(const std::vector<ToolId>& enabled) {
    Settings s = Settings::defaults();
    for (ToolId t : all_tools) s.tools.get(t).enabled = false;
    for (ToolId t : enabled) s.tools.get(t).enabled = true;
    ASSERT_TRUE(s.save());
}

}  // namespace

TEST(SessionCommands, EveryToolIsListedNewestFirstAndEachOpensWithItsMessages) {
    const Home h = sessions_home();
    const std::string cursor_key = "cursor:" + composer_id(1);
    // One process answers all four requests, and the requests carry no id, so the answers are
    // matched by their order. The Codex session is asked for in the array form, the others in the
    // object form.
    auto run = run_deck_ipc(list_request(R"({"range":"allTime"})") + get_request(R"({"sessionKey":"claude:c1"})") +
                            get_request(R"(["codex:x1"])") + get_request(R"({"sessionKey":")" + cursor_key + "\"}"));
    EXPECT_EQ(run.status, 0);
    // An assertion that ends the test, since the lines are indexed below.
    ASSERT_EQ(run.lines.size(), 4u);
    // The whole line is compared, so the order of the fields and the nulls for unknown values are
    // part of what is checked. Claude's messageCount is 2: the user's text and the assistant's
    // text count, the tool call and the broken line do not.
    EXPECT_EQ(run.lines[0],
              R"({"ok":[{"sessionKey":"claude:c1","tool":"claude","title":"Fix the login","workspace":"~/app",)"
              R"("gitBranch":"main","model":null,"startedAt":"2025-03-03T10:00:00Z","updatedAt":"2025-03-03T10:01:00Z",)"
              R"("messageCount":2,"sourcePath":")" + h.claude.string() + R"("},)"
              R"({"sessionKey":"codex:x1","tool":"codex","title":"Add tests","workspace":"/srv/api","gitBranch":null,)"
              R"("model":"openai","startedAt":"2025-03-02T09:00:00Z","updatedAt":"2025-03-02T09:00:02Z",)"
              R"("messageCount":2,"sourcePath":")" + h.codex.string() + R"("},)"
              R"({"sessionKey":")" + cursor_key + R"(","tool":"cursor","title":"Explain this","workspace":"/srv/web",)"
              R"("gitBranch":null,"model":null,"startedAt":"2025-03-01T00:00:00Z","updatedAt":"2025-03-01T00:00:05Z",)"
              R"("messageCount":2,"sourcePath":")" + composer_id(1) + R"("}]})");
    // One assistant line gives two entries, its text and its tool call, both with the line's
    // timestamp. So three entries come back for a session listed with two messages. The j
    // delimiter is needed because the tool text itself holds a parenthesis followed by a quote,
    // which would end a plain raw string.
    EXPECT_EQ(run.lines[1],
              R"j({"ok":[{"role":"user","text":"Fix the login","toolName":null,"timestamp":"2025-03-03T10:00:00Z"},)j"
              R"j({"role":"assistant","text":"On it","toolName":null,"timestamp":"2025-03-03T10:01:00Z"},)j"
              R"j({"role":"tool","text":"Bash({\"command\":\"make\"})","toolName":"Bash","timestamp":"2025-03-03T10:01:00Z"}]})j");
    EXPECT_EQ(run.lines[2],
              R"({"ok":[{"role":"user","text":"Add tests","toolName":null,"timestamp":"2025-03-02T09:00:01Z"},)"
              R"({"role":"assistant","text":"Added","toolName":null,"timestamp":"2025-03-02T09:00:02Z"}]})");
    EXPECT_EQ(run.lines[3],
              R"({"ok":[{"role":"user","text":"Explain this","toolName":null,"timestamp":"2025-03-01T00:00:00Z"},)"
              R"({"role":"assistant","text":"It does X","toolName":null,"timestamp":"2025-03-01T00:00:05Z"}]})");
}

TEST(SessionCommands, OnlySwitchedOnToolsAreListed) {
    sessions_home();
    const std::string cursor_key = "cursor:" + composer_id(1);
    struct Case {
        const char* name;
        std::vector<ToolId> enabled;
        std::string input;
        std::vector<std::string> keys;
    };
    // What is listed is the overlap of the tools asked for and those switched on: null asks for
    // all of them, an empty array for none. In the combined case codex is named twice but listed
    // once, and the query ADD finds "Add tests" whatever its case. The array form gives tools,
    // workspace, query and range in that order.
    const std::vector<Case> cases{
        {"every tool off", {}, R"({"range":"allTime","tools":["claude","codex","cursor"]})", {}},
        {"no choice lists the switched-on tools", {ToolId::Claude, ToolId::Cursor}, R"({"range":"allTime","tools":null})",
         {"claude:c1", cursor_key}},
        {"a switched-off tool asked for", {ToolId::Codex}, R"({"range":"allTime","tools":["claude"]})", {}},
        {"an empty choice", {ToolId::Claude}, R"({"range":"allTime","tools":[]})", {}},
        {"choice, folder and query together", {ToolId::Claude, ToolId::Codex, ToolId::Cursor},
         R"({"range":"allTime","tools":["codex","claude","codex"],"workspace":"/srv/api","query":"ADD"})", {"codex:x1"}},
        {"the array form", {ToolId::Claude, ToolId::Codex, ToolId::Cursor}, R"([["cursor"],null,"explain","allTime"])",
         {cursor_key}},
    };
    for (const Case& c : cases) {
        // The sessions stay on disk from case to case; only the settings change between the runs.
        save_enabled(c.enabled);
        auto run = run_deck_ipc(list_request(c.input));
        ASSERT_EQ(run.lines.size(), 1u) << c.name;
        EXPECT_EQ(keys_of(run.lines[0]), c.keys) << c.name;
    }
}

TEST(SessionCommands, ArgumentsAreCheckedBeforeAnythingIsRead) {
    struct Case {
        std::string request;
        std::string answer;
    };
    // The checks stop at the first problem and name the field, the variant or the length. A field
    // that is not known is no problem: the request with "extra" is answered with a list, empty
    // because this test writes no sessions.
    const std::vector<Case> cases{
        {list_request(R"({"tools":null})"),
         R"({"err":"invalid args `input` for command `cmd_list_sessions`: missing field `range`"})"},
        {list_request(R"({"range":"yesterday"})"),
         R"({"err":"invalid args `input` for command `cmd_list_sessions`: unknown variant `yesterday`, expected one of )"
         R"(`today`, `last7Days`, `last30Days`, `last90Days`, `allTime`"})"},
        {list_request(R"({"range":"today","tools":["vim"]})"),
         R"({"err":"invalid args `input` for command `cmd_list_sessions`: unknown variant `vim`, expected one of )"
         R"(`codex`, `claude`, `cursor`, `openclaw`, `openstandard`, `kiro`, `copilot`, `antigravity`, `grok`"})"},
        {list_request(R"({"range":"today","range":"today"})"),
         R"({"err":"invalid args `input` for command `cmd_list_sessions`: duplicate field `range`"})"},
        {list_request(R"({"range":"today","extra":1})"), R"({"ok":[]})"},
        {R"({"cmd":"cmd_list_sessions","args":{}})" "\n",
         R"({"err":"command cmd_list_sessions missing required key input"})"},
        {get_request(R"({"key":"x"})"),
         R"({"err":"invalid args `input` for command `cmd_get_session`: missing field `sessionKey`"})"},
        {get_request(R"(["a","b"])"),
         R"({"err":"invalid args `input` for command `cmd_get_session`: invalid length 2, expected fewer elements in array"})"},
    };
    for (const Case& c : cases) {
        auto run = run_deck_ipc(c.request);
        ASSERT_EQ(run.lines.size(), 1u) << c.request;
        EXPECT_EQ(run.lines[0], c.answer) << c.request;
    }
}

TEST(SessionCommands, AnUnknownOrVanishedSessionIsNoLongerAvailable) {
    const Home h = sessions_home();
    // One answer for every way a session can be missing, so the loop and the deleted file below
    // compare with the same text.
    const std::string gone = R"({"err":{"code":"session_source_unavailable","details":null,"message":"Session no longer available"}})";
    // A path is never taken for a key: the session is looked up in the listing.
    for (const std::string& key : {std::string("claude:nope"), "cursor:" + composer_id(2), h.claude.string(),
                                   std::string("claude:c1 "), std::string("")}) {
        auto run = run_deck_ipc(get_request(R"({"sessionKey":")" + key + "\"}"));
        ASSERT_EQ(run.lines.size(), 1u) << key;
        EXPECT_EQ(run.lines[0], gone) << key;
    }
    // The same key opens in the first test, so here it is the missing file alone that makes the
    // session unavailable.
    fs::remove(h.claude);
    auto run = run_deck_ipc(get_request(R"({"sessionKey":"claude:c1"})"));
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], gone);
    // A switched-off tool's session still opens: the key names it.
    save_enabled({});
    run = run_deck_ipc(get_request(R"({"sessionKey":"codex:x1"})"));
    ASSERT_EQ(run.lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(run.lines[0].rfind(R"({"ok":[{"role":"user","text":"Add tests")", 0), 0u) << run.lines[0];
}

// The listing needs the settings to know which tools are on, so a broken file must end in an
// error, not in an empty list or the defaults. Only the start of the message is compared, as the
// parser's own words follow it.
TEST(SessionCommands, ASettingsFileThatDoesNotReadEndsTheListing) {
    write_file(Settings::config_path(), "{ not json");
    auto run = run_deck_ipc(list_request(R"({"range":"allTime"})"));
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0].rfind(R"({"err":{"code":"manifest_malformed","details":null,"message":"failed to parse settings: )", 0),
              0u)
        << run.lines[0];
}
