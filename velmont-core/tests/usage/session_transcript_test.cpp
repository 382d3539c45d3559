/*
 * Checks how stored conversations turn into lists of messages with role, text, tool name and time
 * stamp. Claude and Codex transcripts are JSONL files given by path, Cursor conversations are
 * database rows given by composer id, and all go through read_session_transcript. Lines and rows
 * that yield no message are skipped, while a source that cannot be read is an error.
 */
#include "usage/session_transcript.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "session_fixture.hpp"

using namespace velmont_core;
using sessions::SessionMessage;
using sessions::SessionRole;
using namespace vdeck_test;

namespace {

// The messages as one JSON text, as the UI receives them.
std::string messages_json(const CoreResult<std::vector<SessionMessage>>& r) {
    // An error becomes text as well, so one string comparison covers both outcomes and a failure
    // shows its reason in the test output.
    if (!r) return "error: " + r.error().message();
    return json::write(json::to_value(*r)).value();
}

// The same file is overwritten on each call, so a case sees only its own lines.
std::string read_file_transcript(ToolId tool, const std::vector<std::string>& lines) {
    const fs::path file = home() / "t.jsonl";
    write_file(file, jsonl(lines));
    return messages_json(sessions::read_session_transcript(tool, file.string()));
}

}  // namespace

TEST(SessionTranscript, ClaudeRecordsBecomeMessages) {
    struct Case {
        const char* name;
        std::string record;
        std::string messages;
    };
    // Text keeps its surrounding white space, though a text of white space alone is dropped. A
    // tool call becomes a message of its own with role tool, even inside a user record. Its text
    // is the name with the input in brackets, or empty brackets when there is no input.
    const std::vector<Case> cases{
        {"a user string", R"({"type":"user","timestamp":"T1","message":{"content":"  Hello\n"}})",
         R"([{"role":"user","text":"  Hello\n","toolName":null,"timestamp":"T1"}])"},
        {"text then a tool call, keys of the input sorted",
         R"({"type":"assistant","timestamp":"T2","message":{"content":[{"type":"text","text":"Reading"},)"
         R"({"type":"tool_use","name":"Read","input":{"path":"a.txt","limit":5}},{"type":"thinking","thinking":"x"}]}})",
         R"([{"role":"assistant","text":"Reading","toolName":null,"timestamp":"T2"},)"
         R"j({"role":"tool","text":"Read({\"limit\":5,\"path\":\"a.txt\"})","toolName":"Read","timestamp":"T2"}])j"},
        {"a tool call without name or input, in a user record",
         R"({"type":"user","message":{"content":[{"type":"tool_use"}]}})",
         R"j([{"role":"tool","text":"tool()","toolName":"tool","timestamp":null}])j"},
        {"blank texts give nothing",
         R"({"type":"user","message":{"content":[{"type":"text","text":"  \n"},{"type":"text","text":3}]}})", "[]"},
        {"blank content gives nothing", R"({"type":"assistant","message":{"content":"   "}})", "[]"},
        {"content of another type gives nothing", R"({"type":"assistant","message":{"content":{"a":1}}})", "[]"},
        {"other record types give nothing", R"({"type":"summary","message":{"content":"x"}})", "[]"},
        {"a record without a message gives nothing", R"({"type":"user","content":"x"})", "[]"},
        {"a time stamp that is no text is null", R"({"type":"user","timestamp":5,"message":{"content":"x"}})",
         R"([{"role":"user","text":"x","toolName":null,"timestamp":null}])"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_file_transcript(ToolId::Claude, {c.record}), c.messages) << c.name;
}

TEST(SessionTranscript, CodexEventMessagesBecomeMessages) {
    // Two events survive. The session meta line, the empty line, the broken JSON, the blank
    // message, the reasoning event and the record whose outer type is response_item are passed
    // over without ending the read.
    const std::string messages = read_file_transcript(
        ToolId::Codex,
        {codex_meta("s"), "", "{broken", codex_event("user_message", "Do it", "T1"), codex_event("agent_message", "Done"),
         codex_event("agent_message", "   ", "T3"), codex_event("agent_reasoning", "thinking", "T4"),
         R"({"type":"response_item","payload":{"type":"user_message","message":"not an event"}})"});
    EXPECT_EQ(messages, R"([{"role":"user","text":"Do it","toolName":null,"timestamp":"T1"},)"
                        R"({"role":"assistant","text":"Done","toolName":null,"timestamp":null}])");
}

TEST(SessionTranscript, FilesThatAreGoneOrNotTextFail) {
    EXPECT_EQ(read_file_transcript(ToolId::Claude, {}), "[]");

    const std::string missing = (home() / "gone.jsonl").string();
    auto gone = sessions::read_session_transcript(ToolId::Codex, missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), CoreError::Kind::SessionSourceUnavailable);
    EXPECT_EQ(gone.error().value(), missing);
    fs::create_directories(home() / "folder.jsonl");
    EXPECT_EQ(sessions::read_session_transcript(ToolId::Claude, (home() / "folder.jsonl").string()).error().kind(),
              CoreError::Kind::SessionSourceUnavailable);

    // The byte 0xFF never occurs in UTF-8. The first line is good, yet the whole read fails, and
    // with kind Io rather than the kind for a source that is gone.
    write_file(home() / "bytes.jsonl", R"({"type":"user","message":{"content":"ok"}})" "\n\xFF\n");
    auto bytes = sessions::read_session_transcript(ToolId::Claude, (home() / "bytes.jsonl").string());
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), CoreError::Kind::Io);

    EXPECT_EQ(messages_json(sessions::read_session_transcript(ToolId::Kiro, "x")),
              "error: session source unavailable: no session reader for tool Kiro");
    EXPECT_EQ(messages_json(sessions::read_session_transcript(ToolId::Openstandard, "x")),
              "error: session source unavailable: no session reader for tool Openstandard");
}

TEST(SessionTranscript, CursorBubblesInRowOrder) {
    // No database exists yet at this point, so the error names the path where it was looked for.
    // This has to run before make_cursor_db.
    EXPECT_EQ(messages_json(sessions::read_session_transcript(ToolId::Cursor, composer_id(1))),
              "error: session source unavailable: " + cursor_db_linux().string());
    const std::string id = composer_id(1);
    // The keys run backwards from z to u, so question before answer holds for row order but not
    // for key order. Type 1 becomes the user and type 2 the assistant; type 3, another
    // conversation, blank or absent text and broken JSON give nothing. The number 17 is no time
    // stamp text, so it becomes null.
    make_cursor_db(cursor_db_linux(),
                   {
                       {"bubbleId:" + id + ":z", R"({"type":1,"text":"Question","createdAt":"T1"})"},
                       {"bubbleId:" + composer_id(2) + ":a", R"({"type":1,"text":"other conversation"})"},
                       {"bubbleId:" + id + ":y", R"({"type":3,"text":"tool noise"})"},
                       {"bubbleId:" + id + ":x", R"({"type":2,"text":"Answer","createdAt":17})", true},
                       {"bubbleId:" + id + ":w", R"({"type":2,"text":"   "})"},
                       {"bubbleId:" + id + ":v", R"({"type":1})"},
                       {"bubbleId:" + id + ":u", "not json"},
                       {"composerData:" + id, R"({"composerId":")" + id + R"(","text":"not a bubble"})"},
                   });
    EXPECT_EQ(messages_json(sessions::read_session_transcript(ToolId::Cursor, id)),
              R"([{"role":"user","text":"Question","toolName":null,"timestamp":"T1"},)"
              R"({"role":"assistant","text":"Answer","toolName":null,"timestamp":null}])");
    // A conversation the database does not know is an empty list, not an error.
    EXPECT_EQ(messages_json(sessions::read_session_transcript(ToolId::Cursor, composer_id(9))), "[]");
}
