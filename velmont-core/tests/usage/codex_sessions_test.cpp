/*
 * Writes Codex session files, and an index where a case needs one, below the test home folder and
 * checks what list_codex_sessions makes of them. A file's first record decides whether it is a
 * session and supplies the key, folder, branch and model. The lines after it supply the title, the
 * count and the last time stamp, and a name in the index overrides that title. Further tests look
 * at which files the folder walk reaches and how the range filters them.
 */
#include "usage/codex_sessions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"

using namespace velmont_core;
using sessions::SessionSummary;
using namespace vdeck_test;

namespace {

std::vector<SessionSummary> listed(UsageDateRange range = UsageDateRange::AllTime) {
    return listed_by(sessions::list_codex_sessions, range);
}


}  // namespace

TEST(CodexSessions, SummarisesEachTranscript) {
    const std::string long_text(130, 'y');
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string index;  // ~/.codex/session_index.jsonl
        std::string key, title;
        std::optional<std::string> workspace, branch, model, started, updated;
        uint32_t count;
    };
    // Opens with a comma because it continues the record after the id. The summary's model is
    // expected to be this model_provider value.
    const std::string meta_rest = R"(,"timestamp":"2025-02-01T08:00:00Z","cwd":")" + home().string() +
                                  R"(/code","model_provider":"openai","git":{"branch":"feature"})";
    // In the first case agent_message and user_message count, which makes 2; token_count does not,
    // yet its 08:00:04 becomes the last time stamp. The title is the first message whoever sent
    // it, and a blank one still takes the title, so s-3 ends with empty text and not with "later".
    // For s-5 neither the index line without a name nor the broken one keeps the last name from
    // replacing "first name".
    const std::vector<Case> cases{
        {"the session record, messages and the last time stamp",
         {"", codex_meta("s-1", meta_rest),
          R"({"type":"response_item","timestamp":"2025-02-01T08:00:01Z","payload":{"type":"message","content":[]}})",
          "not json at all",
          codex_event("agent_message", "I will start", "2025-02-01T08:00:02Z"),
          codex_event("user_message", "Then do this", "2025-02-01T08:00:03Z"),
          codex_event("token_count", "no message", "2025-02-01T08:00:04Z")},
         "", "codex:s-1", "I will start", "~/code", "feature", "openai", "2025-02-01T08:00:00Z",
         "2025-02-01T08:00:04Z", 2},
        {"without later time stamps the record's stays the last",
         {codex_meta("s-2", R"(,"timestamp":"2025-02-02T00:00:00Z")"), codex_event("user_message", "  hi  ")},
         "", "codex:s-2", "hi", std::nullopt, std::nullopt, std::nullopt, "2025-02-02T00:00:00Z",
         "2025-02-02T00:00:00Z", 1},
        {"a blank first message titles the session with empty text",
         {codex_meta("s-3"), codex_event("user_message", "   "), codex_event("agent_message", "later")},
         "", "codex:s-3", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2},
        {"a long message is cut", {codex_meta("s-4"), codex_event("user_message", long_text)},
         "", "codex:s-4", std::string(120, 'y') + "\u2026", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, 1},
        {"the thread name wins, unshortened; a later index line for the id wins",
         {codex_meta("s-5"), codex_event("user_message", "from the message")},
         jsonl({R"({"id":"s-5","thread_name":"first name"})", R"({"id":"s-5"})", "{broken",
                R"({"id":"s-5","thread_name":"  Named )" + long_text + R"(  "})"}),
         "codex:s-5", "  Named " + long_text + "  ", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, 1},
        {"no messages", {codex_meta("s-6")}, "", "codex:s-6", "Untitled session", std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(home() / ".codex");
        // The file name is the same in each case while the expected key changes, so the key has to
        // follow the record's id.
        const fs::path file = codex_transcript("2025/02/01/rollout-1.jsonl", c.lines);
        if (!c.index.empty()) write_file(home() / ".codex/session_index.jsonl", c.index);
        const auto list = listed();
        ASSERT_EQ(list.size(), 1u) << c.name;
        const SessionSummary& s = list[0];
        EXPECT_EQ(s.session_key, c.key) << c.name;
        EXPECT_EQ(s.tool, ToolId::Codex) << c.name;
        EXPECT_EQ(s.title, c.title) << c.name;
        EXPECT_EQ(s.workspace, c.workspace) << c.name;
        EXPECT_EQ(s.git_branch, c.branch) << c.name;
        EXPECT_EQ(s.model, c.model) << c.name;
        EXPECT_EQ(s.started_at, c.started) << c.name;
        EXPECT_EQ(s.updated_at, c.updated) << c.name;
        EXPECT_EQ(s.message_count, c.count) << c.name;
        EXPECT_EQ(s.source_path, file.string()) << c.name;
    }
}

TEST(CodexSessions, AFileIsASessionOnlyWhenItsFirstLineSaysSo) {
    EXPECT_TRUE(listed().empty());  // no ~/.codex/sessions
    codex_transcript("a.jsonl", {codex_meta("good")});
    codex_transcript("event-first.jsonl", {codex_event("user_message", "hi"), codex_meta("late")});
    codex_transcript("no-id.jsonl", {R"({"type":"session_meta","payload":{"cwd":"/x"}})"});
    codex_transcript("number-id.jsonl", {R"({"type":"session_meta","payload":{"id":7}})"});
    // A good record on the second line does not make up for a broken first one. A blank first line
    // is different: the s-1 case above has one and is still a session.
    codex_transcript("broken-first.jsonl", {"{\"type\":\"session_meta\"", codex_meta("after-broken")});
    codex_transcript("empty.jsonl", {});
    // The record itself is sound; the invalid bytes on the line after it rule out the file.
    write_file(home() / ".codex/sessions/not-utf8.jsonl", codex_meta("bytes") + "\n\"\xFF\"\n");
    EXPECT_EQ(sorted_keys(listed()), std::vector<std::string>{"codex:good"});
}

TEST(CodexSessions, TranscriptsAreFoundFourFolderLevelsDown) {
    // The folders a, b, c and d are the four levels; e on the next line is the fifth, and what it
    // holds is not listed.
    codex_transcript("a/b/c/d/four.jsonl", {codex_meta("four")});
    codex_transcript("a/b/c/d/e/five.jsonl", {codex_meta("five")});
    codex_transcript("top.jsonl", {codex_meta("top")});
    codex_transcript("a/other.json", {codex_meta("wrong-extension")});
    fs::create_directories(home() / "outside");
    write_file(home() / "outside/linked.jsonl", codex_meta("through-a-link") + "\n");
    fs::create_directory_symlink(home() / "outside", home() / ".codex/sessions/linked-folder");
    // A link to a file is followed while a link to a folder is not, so the one
    // codex:through-a-link comes from here.
    fs::create_symlink(home() / "outside/linked.jsonl", home() / ".codex/sessions/a/file-link.jsonl");
    EXPECT_EQ(sorted_keys(listed()), (std::vector<std::string>{"codex:four", "codex:through-a-link", "codex:top"}));

    std::vector<fs::path> files;
    // With 0 as the second argument the walk stays in a itself, so four.jsonl and five.jsonl
    // further down are not collected. The link is given by its own path, not its target's.
    sessions::collect_jsonl_files(home() / ".codex/sessions/a", 0, files);
    EXPECT_EQ(files, std::vector<fs::path>{home() / ".codex/sessions/a/file-link.jsonl"});
}

TEST(CodexSessions, TheRangeLooksAtModificationTimes) {
    const fs::path old = codex_transcript("old.jsonl", {codex_meta("old", R"(,"timestamp":"2999-01-01T00:00:00Z")")});
    codex_transcript("new.jsonl", {codex_meta("new")});
    // Beyond one day, so Today drops the file although its record is stamped 2999.
    age(old, 25 * 3600);
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::Today)), std::vector<std::string>{"codex:new"});
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::AllTime)), (std::vector<std::string>{"codex:new", "codex:old"}));
}
