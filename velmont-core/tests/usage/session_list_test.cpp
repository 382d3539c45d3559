/*
 * Checks the merged session list and the filter over it. The listing tests write Claude and Codex
 * transcripts and a Cursor database, call list_all_sessions and compare session keys, so both
 * membership and order are pinned. The filter test needs no files: it passes hand-built summaries
 * to filter_sessions, which keeps the order of its input.
 */
#include "usage/session_list.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"

using namespace velmont_core;
using sessions::SessionListFilter;
using sessions::SessionSummary;
using namespace vdeck_test;

namespace {

std::vector<std::string> keys(const std::vector<SessionSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.session_key);
    return out;
}

// Workspace and branch stay unset unless given; the filter cases rely on one row with neither and
// one with a branch only.
SessionSummary session(std::string key, ToolId tool, std::string title, std::optional<std::string> workspace = {},
                       std::optional<std::string> branch = {}) {
    SessionSummary s;
    s.session_key = std::move(key);
    s.tool = tool;
    s.title = std::move(title);
    s.workspace = std::move(workspace);
    s.git_branch = std::move(branch);
    return s;
}

}  // namespace

TEST(SessionList, NewestFirstByTimeStampTextThenClaudeCodexCursor) {
    auto claude_at = [](const std::string& stem, const std::string& at) {
        claude_transcript("p", stem, {R"({"type":"user","timestamp":")" + at + R"(","message":{"content":"x"}})"});
    };
    claude_at("c-plain", "2025-01-10T00:00:00Z");
    claude_at("c-older", "2025-01-09T23:59:59Z");
    // A transcript with no lines at all is still expected in the list, behind the sessions that
    // have a time.
    claude_transcript("p", "c-none", {});
    codex_transcript("x-fraction.jsonl", {codex_meta("x-fraction", R"(,"timestamp":"2025-01-10T00:00:00.500Z")")});
    codex_transcript("x-plain.jsonl", {codex_meta("x-plain", R"(,"timestamp":"2025-01-10T00:00:00Z")")});
    codex_transcript("x-none.jsonl", {codex_meta("x-none")});
    // 1736467200000 is 2025-01-10T00:00:00Z in milliseconds, so u-plain ties with c-plain and
    // x-plain and the tool order decides. It has to be turned into text without a fraction: with
    // .000Z it would sort behind x-fraction. A createdAt of 1.5 counts as no time.
    make_cursor_db(cursor_db_linux(),
                   {{"composerData:1", R"({"composerId":"u-plain","createdAt":1736467200000})"},
                    {"composerData:2", R"({"composerId":"u-none","createdAt":1.5})"}});
    auto all = sessions::list_all_sessions(UsageDateRange::AllTime);
    ASSERT_TRUE(all);
    // "Z" sorts after ".": the time stamp with a fraction comes later in
    // the list although it is the later time.
    EXPECT_EQ(keys(*all), (std::vector<std::string>{"claude:c-plain", "codex:x-plain", "cursor:u-plain",
                                                    "codex:x-fraction", "claude:c-older", "claude:c-none",
                                                    "codex:x-none", "cursor:u-none"}));
}

TEST(SessionList, ALockedCursorDatabaseIsWaitedOnBrieflyAndTheOtherToolsAreListed) {
    claude_transcript("p", "c-one", {R"({"type":"user","timestamp":"2025-01-10T00:00:00Z","message":{"content":"x"}})"});
    make_cursor_db(cursor_db_linux(), {{"composerData:1", R"({"composerId":"u-one","createdAt":1736467200000})"}});
    // Cursor writing: its database held with a lock no reader gets past.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(cursor_db_linux().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto started = std::chrono::steady_clock::now();
    auto all = sessions::list_all_sessions(UsageDateRange::AllTime);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lock is released before the checks, since a failing ASSERT leaves the test at once and
    // would keep the database locked and the handle open.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(all);
    // u-one is missing but the call succeeds: a locked Cursor database costs only its own
    // sessions.
    EXPECT_EQ(keys(*all), (std::vector<std::string>{"claude:c-one"}));
    // A second in all, not seconds per statement.
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(SessionList, FiltersByToolFolderAndSearchText) {
    const std::vector<SessionSummary> list{
        session("claude:1", ToolId::Claude, "Fix login", "~/work", "main"),
        session("codex:2", ToolId::Codex, "fix", "~/work/app", "feature/AB-12"),
        session("cursor:3", ToolId::Cursor, "\u039F\u0394\u039F\u03A3 plan"),
        session("claude:4", ToolId::Claude, "Untitled session", std::nullopt, "hotfix"),
    };
    struct Case {
        const char* name;
        SessionListFilter filter;
        std::vector<std::string> kept;
    };
    // The searched text is title, folder and branch joined by single spaces. codex:2 gives "fix
    // ~/work/app feature/AB-12", which holds "x ~/w"; claude:4 has no folder, so two spaces stand
    // between "Untitled session" and "hotfix". The query " x " trims to one character and filters
    // nothing, so even cursor:3, which has no x, is kept. The Greek query ends in a final sigma
    // and must match the capital one.
    const std::vector<Case> cases{
        {"no filter", {}, {"claude:1", "codex:2", "cursor:3", "claude:4"}},
        {"an empty tool list keeps nothing", {std::vector<ToolId>{}, {}, {}}, {}},
        {"tools", {std::vector<ToolId>{ToolId::Cursor, ToolId::Claude}, {}, {}}, {"claude:1", "cursor:3", "claude:4"}},
        {"workspace is exact", {{}, "~/work", {}}, {"claude:1"}},
        {"no trailing slash forgiven", {{}, "~/work/", {}}, {}},
        {"a query of one character is none", {{}, {}, " x "}, {"claude:1", "codex:2", "cursor:3", "claude:4"}},
        {"query ignores case", {{}, {}, "FIX"}, {"claude:1", "codex:2", "claude:4"}},
        {"query reaches the branch", {{}, {}, "ab-12"}, {"codex:2"}},
        {"query spans the joining spaces", {{}, {}, "x ~/w"}, {"codex:2"}},
        {"an absent folder is an empty text", {{}, {}, "session  hot"}, {"claude:4"}},
        {"query in any script", {{}, {}, "\u03BF\u03B4\u03BF\u03C2"}, {"cursor:3"}},
        {"the key is not searched", {{}, {}, "claude"}, {}},
        {"all tests together", {std::vector<ToolId>{ToolId::Codex}, "~/work/app", "FEATURE"}, {"codex:2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(keys(sessions::filter_sessions(list, c.filter)), c.kept) << c.name;
}
