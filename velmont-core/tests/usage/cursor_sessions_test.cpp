/*
 * Builds small SQLite databases with rows like Cursor's and checks the sessions
 * list_cursor_sessions reads from them. conversation() makes the row that stands for a session and
 * bubble() a row for one of its messages, tied together by the composer id in their keys. Bubbles
 * take precedence for the time stamps and, when the first is of type 1 and has text, for the
 * title; the conversation's own fields are the fallback. Further tests cover workspace paths, date
 * ranges, unreadable databases and the choice of location.
 */
#include "usage/cursor_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"

using namespace velmont_core;
using sessions::SessionSummary;
using namespace vdeck_test;

namespace {

std::vector<SessionSummary> listed(UsageDateRange range = UsageDateRange::AllTime) {
    return listed_by(sessions::list_cursor_sessions, range);
}

// rest is pasted in before the closing brace, so a non-empty one must begin with a comma:
// R"(,"createdAt":0)" gives {"composerId":"<id>","createdAt":0}.
CursorRow conversation(int n, const std::string& rest = "") {
    return {"composerData:" + composer_id(n), R"({"composerId":")" + composer_id(n) + "\"" + rest + "}"};
}

CursorRow bubble(int n, const std::string& bubble_id, const std::string& value_json, bool blob = false) {
    return {"bubbleId:" + composer_id(n) + ":" + bubble_id, value_json, blob};
}

// Goes through the formatter under test, whose results the first test pins to fixed values. It
// drops the fraction, so the text can be up to a second older than asked.
std::string iso_seconds_ago(long seconds) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return sessions::epoch_millis_to_iso8601(now - seconds * 1000);
}

}  // namespace

TEST(CursorSessions, MillisecondsBecomeUtcText) {
    // Times are rounded down, not towards zero, which matters before 1970: -1 and -1000 both give
    // 23:59:59, and -1001 gives 23:59:58. Rounding towards zero would turn -1 into midnight of 1
    // January.
    struct Case {
        int64_t millis;
        const char* text;
    } cases[] = {
        {1700000000000, "2023-11-14T22:13:20Z"},
        {1700000000999, "2023-11-14T22:13:20Z"},
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(sessions::epoch_millis_to_iso8601(c.millis), c.text) << c.millis;
}

TEST(CursorSessions, SummarisesEachConversationFromItsBubbles) {
    const std::string home_text = home().string();
    make_cursor_db(
        cursor_db_linux(),
        {
            // 1: bubbles give title, folder, times and the count; the count
            // includes a row that is no JSON and a bubble of another type.
            conversation(1, R"(,"createdAt":1700000000000,"text":"conversation text")"),
            bubble(1, "a",
                   R"({"type":1,"text":"\n   \n  Make the tests pass  \nmore","createdAt":"2025-01-01T10:00:00.500Z",)"
                   R"("workspaceUris":["file://)" + home_text + R"(/My%20Project","file:///other"]})"),
            bubble(1, "b", "not json"),
            bubble(1, "c", R"({"type":2,"text":"done","createdAt":"2025-01-01T10:05:00Z"})", true),
            // 2: no bubbles: times from its milliseconds, title from its text.
            conversation(2, R"(,"createdAt":1700000000000,"text":"  \nFrom the text")"),
            // 3: an assistant first bubble does not title the conversation.
            conversation(3, R"(,"text":"Conversation's own")"),
            bubble(3, "a", R"({"type":2,"text":"assistant first","createdAt":"2025-01-02T00:00:00Z"})"),
            // 4: nothing to title it; a first bubble time that is no text.
            conversation(4, R"(,"createdAt":0)"),
            bubble(4, "a", R"({"type":1,"text":"   ","createdAt":12})"),
            // Rows that are no conversation.
            {"composerData:broken", "{"},
            {"composerData:number-id", R"({"composerId":5})"},
            {"composerData:null", "", false, true},
            {"otherKey:x", R"({"composerId":"x"})"},
        });
    const auto list = listed();
    ASSERT_EQ(list.size(), 4u);
    struct Want {
        std::string title;
        std::optional<std::string> workspace, started, updated;
        uint32_t count;
    };
    // Conversation 1 takes its times as text from bubbles a and c, so .500Z survives and its own
    // createdAt is passed over. In conversation 4 the bubble's time is a number, which is ignored;
    // the conversation's 0 is used instead and is a real time, the start of 1970, not a missing
    // one.
    const Want want[] = {
        {"Make the tests pass", "~/My Project", "2025-01-01T10:00:00.500Z", "2025-01-01T10:05:00Z", 3},
        {"From the text", std::nullopt, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z", 0},
        {"Conversation's own", std::nullopt, "2025-01-02T00:00:00Z", "2025-01-02T00:00:00Z", 1},
        {"Untitled session", std::nullopt, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 1},
    };
    // want is matched by position, so the list must also come back in the order 1 to 4.
    for (std::size_t i = 0; i < 4; ++i) {
        const SessionSummary& s = list[i];
        const int n = static_cast<int>(i) + 1;
        EXPECT_EQ(s.session_key, "cursor:" + composer_id(n)) << n;
        EXPECT_EQ(s.tool, ToolId::Cursor) << n;
        EXPECT_EQ(s.title, want[i].title) << n;
        EXPECT_EQ(s.workspace, want[i].workspace) << n;
        EXPECT_EQ(s.git_branch, std::nullopt) << n;
        EXPECT_EQ(s.model, std::nullopt) << n;
        EXPECT_EQ(s.started_at, want[i].started) << n;
        EXPECT_EQ(s.updated_at, want[i].updated) << n;
        EXPECT_EQ(s.message_count, want[i].count) << n;
        // The conversations share one database file, so the id stands here where the other tools'
        // tests expect a path.
        EXPECT_EQ(s.source_path, composer_id(n)) << n;
    }
}

TEST(CursorSessions, WorkspaceUrisArePercentDecoded) {
    struct Case {
        std::string uris;
        std::optional<std::string> workspace;
    };
    const std::string h = home().string();
    const std::vector<Case> cases{
        {R"(["file://)" + h + R"(/My%20Project"])", "~/My Project"},
        {R"(["file://)" + h + R"("])", "~"},
        {R"(["file:///tmp/a%zz"])", "/tmp/a%zz"},
        {R"(["file:///tmp/x%4"])", "/tmp/x%4"},
        {R"(["file:///tmp/a+b"])", "/tmp/a+b"},
        {R"(["file:///tmp/%E2%82%AC%ff"])", "/tmp/\u20AC\uFFFD"},
        {R"(["file://"])", ""},
        {R"(["vscode-remote://host/x","file:///tmp/b"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"("file:///tmp/c")", std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove(cursor_db_linux());
        make_cursor_db(cursor_db_linux(),
                       {conversation(1), bubble(1, "a", R"({"type":1,"text":"t","workspaceUris":)" + c.uris + "}")});
        const auto list = listed();
        ASSERT_EQ(list.size(), 1u) << c.uris;
        EXPECT_EQ(list[0].workspace, c.workspace) << c.uris;
    }
}

TEST(CursorSessions, TheRangeLooksAtTheLastActivity) {
    // The first two lie a minute either side of seven days: 604,800 - 60 = 604,740 seconds ago is
    // in, 604,860 is out. The minute leaves room for the time the test itself takes.
    make_cursor_db(cursor_db_linux(),
                   {
                       conversation(1), bubble(1, "a", R"({"type":1,"createdAt":")" + iso_seconds_ago(7 * 86400 - 60) + "\"}"),
                       conversation(2), bubble(2, "a", R"({"type":1,"createdAt":")" + iso_seconds_ago(7 * 86400 + 60) + "\"}"),
                       // No time at all: a float is no millisecond count.
                       conversation(3, R"(,"createdAt":1.7e12)"),
                       // A conversation created long ago whose last bubble is recent.
                       conversation(4, R"(,"createdAt":0)"),
                       bubble(4, "a", R"({"type":1,"createdAt":"2001-01-01T00:00:00Z"})"),
                       bubble(4, "b", R"({"type":2,"createdAt":")" + iso_seconds_ago(60) + "\"}"),
                   });
    auto key = [](int n) { return "cursor:" + composer_id(n); };
    // Conversation 3 has no time to compare, so a limited range leaves it out and AllTime keeps
    // it. Conversation 4 passes by its newest bubble, not by its first or its creation.
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::Last7Days)), (std::vector<std::string>{key(1), key(4)}));
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::Today)), std::vector<std::string>{key(4)});
    EXPECT_EQ(sorted_keys(listed(UsageDateRange::AllTime)), (std::vector<std::string>{key(1), key(2), key(3), key(4)}));
    const auto all = listed();
    EXPECT_EQ(all[2].started_at, std::nullopt);
    EXPECT_EQ(all[2].updated_at, std::nullopt);
}

TEST(CursorSessions, WhatCannotBeReadListsNothingOrLess) {
    EXPECT_TRUE(listed().empty());  // no database anywhere
    write_file(cursor_db_linux(), "this is no SQLite database, only text that goes on for a while");
    EXPECT_TRUE(listed().empty());
    fs::remove(cursor_db_linux());
    fs::create_directories(cursor_db_linux());
    EXPECT_TRUE(listed().empty());
    fs::remove(cursor_db_linux());

    // A database without Cursor's table.
    make_cursor_db(home() / "other.db", {});
    fs::copy_file(home() / "other.db", cursor_db_linux());
    EXPECT_TRUE(listed().empty());

    // Two conversations with one id are two sessions.
    fs::remove(cursor_db_linux());
    // The two rows differ in key but hold the same composerId; sessions are counted by row, with
    // no merging by id.
    make_cursor_db(cursor_db_linux(), {conversation(1), {"composerData:copy", R"({"composerId":")" + composer_id(1) + "\"}"}});
    EXPECT_EQ(listed().size(), 2u);
}

TEST(CursorSessions, TheMacLocationComesFirst) {
    const fs::path mac = home() / "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
    // Asked before this test makes either database: without the Mac file, the Linux path is the
    // answer even if nothing stands there.
    EXPECT_EQ(sessions::cursor_global_db_path(), cursor_db_linux());
    make_cursor_db(cursor_db_linux(), {conversation(1)});
    make_cursor_db(mac, {conversation(2), conversation(3)});
    EXPECT_EQ(sessions::cursor_global_db_path(), mac);
    // Two are the Mac database's alone; merging in the Linux one would give 3.
    EXPECT_EQ(listed().size(), 2u);
    // Read only: the database is never written, not even its journal.
    EXPECT_FALSE(fs::exists(mac.string() + "-journal"));
    EXPECT_FALSE(fs::exists(mac.string() + "-wal"));
}
