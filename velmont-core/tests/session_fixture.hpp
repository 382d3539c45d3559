#pragma once
// The tools' session data in the test's HOME: Claude Code and Codex
// transcripts line by line, a Cursor state database built with SQLite, and
// modification times set into the past.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "test_home.hpp"
#include "usage/session_types.hpp"

namespace vdeck_test {

using Lister = velmont_core::CoreResult<std::vector<velmont_core::sessions::SessionSummary>> (*)(
    velmont_core::UsageDateRange);

// What one lister finds; a lister that fails fails the test.
inline std::vector<velmont_core::sessions::SessionSummary> listed_by(
    Lister list, velmont_core::UsageDateRange range = velmont_core::UsageDateRange::AllTime) {
    auto r = list(range);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::vector<velmont_core::sessions::SessionSummary>{};
}

// The session keys of a list, sorted, for listers whose order is the file
// system's.
inline std::vector<std::string> sorted_keys(const std::vector<velmont_core::sessions::SessionSummary>& list) {
    std::vector<std::string> keys;
    for (const auto& s : list) keys.push_back(s.session_key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The lines joined, each ending in "\n".
inline std::string jsonl(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// ~/.claude/projects/<project>/<stem>.jsonl
inline fs::path claude_transcript(const std::string& project, const std::string& stem,
                                  const std::vector<std::string>& lines) {
    fs::path p = home() / ".claude" / "projects" / project / (stem + ".jsonl");
    write_file(p, jsonl(lines));
    return p;
}

// ~/.codex/sessions/<relative>
inline fs::path codex_transcript(const std::string& relative, const std::vector<std::string>& lines) {
    fs::path p = home() / ".codex" / "sessions" / relative;
    write_file(p, jsonl(lines));
    return p;
}

// Codex's first line for a session `id`, with `payload_rest` added to its
// payload (",\"cwd\":...").
inline std::string codex_meta(const std::string& id, const std::string& payload_rest = "") {
    return R"({"type":"session_meta","payload":{"id":")" + id + "\"" + payload_rest + "}}";
}

// An event message line of Codex.
inline std::string codex_event(const std::string& kind, const std::string& message, const std::string& at = "") {
    std::string line = R"({"type":"event_msg",)";
    if (!at.empty()) line += R"("timestamp":")" + at + "\",";
    return line + R"("payload":{"type":")" + kind + R"(","message":")" + message + "\"}}";
}

// Sets the modification time `seconds` into the past.
inline void age(const fs::path& p, long seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A row of Cursor's key-value table; `blob` stores the value as a BLOB
// instead of TEXT, `null_value` stores NULL.
struct CursorRow {
    std::string key;
    std::string value;
    bool blob = false;
    bool null_value = false;
};

// Linux's location of Cursor's database.
inline fs::path cursor_db_linux() { return home() / ".config/Cursor/User/globalStorage/state.vscdb"; }

// A database with Cursor's table holding `rows` in this rowid order.
inline void make_cursor_db(const fs::path& path, const std::vector<CursorRow>& rows) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)", -1, &insert, nullptr),
              SQLITE_OK);
    for (const CursorRow& r : rows) {
        sqlite3_bind_text(insert, 1, r.key.data(), static_cast<int>(r.key.size()), SQLITE_TRANSIENT);
        if (r.null_value) sqlite3_bind_null(insert, 2);
        else if (r.blob) sqlite3_bind_blob(insert, 2, r.value.data(), static_cast<int>(r.value.size()), SQLITE_TRANSIENT);
        else sqlite3_bind_text(insert, 2, r.value.data(), static_cast<int>(r.value.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << r.key;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A Cursor composer id: 36 characters, as Cursor's UUIDs are.
inline std::string composer_id(int n) {
    std::string tail = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

}  // namespace vdeck_test
