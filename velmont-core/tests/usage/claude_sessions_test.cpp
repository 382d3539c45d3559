/*
 * Plants Claude transcripts as real files below the test home folder, lists them through
 * list_claude_sessions and compares what comes back. In the session tests the tree on disk is the
 * shared state: listed() reads it afresh at each call, so a case that expects a single session has
 * to clear .claude first. The last test goes straight to the title helpers, without files.
 */
#include "usage/claude_sessions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "session_fixture.hpp"
#include "usage/session_titles.hpp"

using namespace velmont_core;
using sessions::SessionSummary;
using namespace vdeck_test;

namespace {

std::vector<SessionSummary> listed(UsageDateRange range = UsageDateRange::AllTime) {
    return listed_by(sessions::list_claude_sessions, range);
}


// Both arguments are pasted in as raw JSON: content_json must carry its own quotes or brackets,
// and a non-empty rest must end with a comma because "message" follows it. For instance
// user(R"("x")", R"("cwd":"/a",)") gives
// {"type":"user","cwd":"/a","message":{"role":"user","content":"x"}}.
std::string user(const std::string& content_json, const std::string& rest = "") {
    return R"({"type":"user",)" + rest + R"("message":{"role":"user","content":)" + content_json + "}}";
}

}  // namespace

TEST(ClaudeSessions, SummarisesEachTranscript) {
    const std::string long_text(130, 'x');
    const std::string long_slug(140, 's');
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string title;
        std::optional<std::string> workspace, branch, started, updated;
        uint32_t count;
    };
    const std::string home_cwd = home().string() + "/work/app";
    // In the first case the start comes from the summary line and the end from the progress line,
    // though neither counts as a message; the user line and the last assistant line make 2. The
    // assistant line without its closing brace is dropped whole, folder and all. "main" stands
    // against the later "other", so the first branch found is kept. In the slug case the second
    // line has no type, which leaves the count at 1.
    const std::vector<Case> cases{
        {"folder, branch, time stamps, counts; malformed and blank lines skipped",
         {R"({"type":"summary","summary":"ignored","timestamp":"2025-01-01T09:59:00Z"})",
          user(R"("Fix the login bug\nin detail")", R"("cwd":")" + home_cwd + R"(","gitBranch":"main","timestamp":"2025-01-01T10:00:00Z",)"),
          "{\"type\":\"assistant\",\"timestamp\":\"2025-01-01T10:01:00Z\",\"cwd\":\"/elsewhere\"",
          "   ",
          R"({"type":"assistant","gitBranch":"other","timestamp":"2025-01-01T10:02:00Z","message":{"content":[]}})",
          R"({"type":"progress","timestamp":"2025-01-01T10:03:00Z"})"},
         "Fix the login bug", "~/work/app", "main", "2025-01-01T09:59:00Z", "2025-01-01T10:03:00Z", 2},
        {"a blank first user message leaves the title to the next one",
         {user(R"("   \n  ")"), user(R"([{"type":"image"},{"type":"text","text":"\n  Second try  \n"}])")},
         "Second try", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2},
        {"content without a text element gives no title but counts",
         {user(R"([{"type":"tool_result","content":"out"}])"), user(R"({"not":"text"})"), user(R"([{"type":"text","text":5}])")},
         "Untitled session", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3},
        {"a slash command's arguments stand for the message",
         {user(R"("<command-name>/fix</command-name><command-args>\n   first line\n  second</command-args>")")},
         "first line", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
        {"empty command arguments give no title",
         {user(R"("<command-args></command-args>")"), user(R"("<command-args>unclosed")")},
         "<command-args>unclosed", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2},
        {"the slug titles a session without a usable user line, unshortened",
         {R"({"type":"assistant","slug":")" + long_slug + R"("})", R"({"slug":"later"})"},
         long_slug, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
        {"a long first line is cut to 120 characters",
         {user("\"" + long_text + "\"")},
         std::string(120, 'x') + "\u2026", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
        {"an empty transcript", {}, "Untitled session", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        fs::remove_all(home() / ".claude");
        // The lines hold no session id, so the key has to come from the file name: the fourth
        // case, i = 3, must give claude:session-3.
        const fs::path file = claude_transcript("-work-app", "session-" + std::to_string(i), c.lines);
        const auto list = listed();
        ASSERT_EQ(list.size(), 1u) << c.name;
        const SessionSummary& s = list[0];
        EXPECT_EQ(s.session_key, "claude:session-" + std::to_string(i)) << c.name;
        EXPECT_EQ(s.tool, ToolId::Claude) << c.name;
        EXPECT_EQ(s.title, c.title) << c.name;
        EXPECT_EQ(s.workspace, c.workspace) << c.name;
        EXPECT_EQ(s.git_branch, c.branch) << c.name;
        EXPECT_EQ(s.model, std::nullopt) << c.name;
        EXPECT_EQ(s.started_at, c.started) << c.name;
        EXPECT_EQ(s.updated_at, c.updated) << c.name;
        EXPECT_EQ(s.message_count, c.count) << c.name;
        EXPECT_EQ(s.source_path, file.string()) << c.name;
    }
}

TEST(ClaudeSessions, OnlyTranscriptsOfProjectFoldersAreListed) {
    EXPECT_TRUE(listed().empty());  // no ~/.claude/projects at all
    claude_transcript("proj", "kept", {});
    claude_transcript("proj/sub", "too-deep", {});
    write_file(home() / ".claude/projects/loose.jsonl", "");
    write_file(home() / ".claude/projects/proj/notes.txt", "");
    // Invalid UTF-8 on the second line costs the whole file its place, even though the first line
    // is good; a line of malformed JSON, as in the test above, is merely skipped.
    write_file(home() / ".claude/projects/proj/broken.jsonl", "{\"type\":\"user\"}\n\xFF\xFE\n");
    fs::create_directories(home() / ".claude/projects/proj/folder.jsonl");
    fs::create_directories(home() / "elsewhere");
    write_file(home() / "elsewhere/linked.jsonl", "");
    // If project folders were entered through links, linked.jsonl would show up as claude:linked.
    fs::create_directory_symlink(home() / "elsewhere", home() / ".claude/projects/linked-project");
    EXPECT_EQ(sorted_keys(listed()), std::vector<std::string>{"claude:kept"});
}

TEST(ClaudeSessions, TheRangeLooksAtModificationTimes) {
    // The time stamps inside say nothing: only when the file last changed.
    const fs::path old = claude_transcript("p", "old", {user(R"("x")", R"("timestamp":"2999-01-01T00:00:00Z",)")});
    claude_transcript("p", "fresh", {user(R"("y")", R"("timestamp":"2000-01-01T00:00:00Z",)")});
    // 25 hours is more than a day, so the file falls outside Today whatever the hour the test
    // runs, yet stays well inside seven days.
    age(old, 25 * 3600);
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::Today)), std::vector<std::string>{"claude:fresh"});
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::Last7Days)), (std::vector<std::string>{"claude:fresh", "claude:old"}));
    age(old, 8 * 86400);
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::Last7Days)), std::vector<std::string>{"claude:fresh"});
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::AllTime)), (std::vector<std::string>{"claude:fresh", "claude:old"}));
}

TEST(SessionTitles, TrimAndCutAtCharacters) {
    struct Case {
        std::string text;
        std::optional<std::string> first_line;
    };
    // Two bytes in UTF-8, so 120 of them take 240 bytes: a limit counted in bytes would cut
    // hundred_twenty, which must come back whole.
    const std::string e_acute = "\u00e9";
    std::string hundred_twenty, hundred_twenty_one;
    for (int i = 0; i < 120; ++i) hundred_twenty += e_acute;
    hundred_twenty_one = hundred_twenty + "z";
    // The limit is inclusive: 120 characters stay as they are, while the 121st, the z, gives way
    // to an ellipsis. The ideographic space U+3000 counts as blank like the ASCII ones.
    const std::vector<Case> cases{
        {"", std::nullopt},
        {" \n\t\r\n\u3000", std::nullopt},
        {"\n   \n  A sentence.  \nmore", "A sentence."},
        {"only\r\nline", "only"},
        {hundred_twenty, hundred_twenty},
        {hundred_twenty_one, hundred_twenty + "\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(sessions::first_line_title(c.text), c.first_line) << c.text;
    // Unlike first_line_title, this gives an empty string for blank text, not nullopt, and keeps
    // line breaks inside the text.
    EXPECT_EQ(sessions::truncate_title("   "), "");
    EXPECT_EQ(sessions::truncate_title("  two\nlines "), "two\nlines");
}
