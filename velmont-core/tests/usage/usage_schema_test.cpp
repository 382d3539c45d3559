/*
 * Checks how the usage database is created, upgraded and opened again, and which errors come out
 * when that cannot be done. ensure_ready is the entry point: it makes the folder and the file,
 * brings the tables up to version 2 and may be called again at any time. Some tests first change
 * the file through a plain sqlite_db connection, which does none of this work, and then let the
 * store find the result. The schema is read back through SQLite's own catalog, so the expected
 * lists must change along with it.
 */
#include "usage/usage_schema.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_home.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using usage_store::UsageStore;
using vdeck_test::column_values;
using vdeck_test::home;
namespace fs = std::filesystem;

// The columns a version-1 table had: the version-2 columns missing.
constexpr const char* version_1_table = R"sql(
CREATE TABLE usage_events (
    event_id TEXT NOT NULL, timestamp TEXT NOT NULL, source_tool TEXT NOT NULL, event_type TEXT NOT NULL,
    tool_name TEXT, skill_name TEXT, capability_id TEXT, workspace TEXT, project TEXT,
    success INTEGER NOT NULL, duration_ms INTEGER, dedupe_hash TEXT NOT NULL UNIQUE, metadata_json TEXT NOT NULL);
INSERT INTO usage_events (event_id, timestamp, source_tool, event_type, skill_name, capability_id, success,
                          dedupe_hash, metadata_json)
    VALUES ('e1', '2024-03-01T10:00:00Z', 'codex', 'PostToolUse', 'pdf', 'skill:pdf', 1, 'h1', '{"model":"m"}'),
           ('e2', '2024-03-02T10:00:00Z', 'claude', 'Stop', NULL, NULL, 0, 'h2', '{}');
)sql";

// Only the permission bits are kept, without the file type, so the result compares directly with
// values such as 0600. A path that cannot be read gives -1, which equals no mode.
int mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Constructing the store only works out the path; nothing is on disk until the first operation.
// The folder and the file are then open to their owner alone. The write-ahead mode is recorded in
// the database file, so a later connection reads it back.
TEST(UsageSchema, FirstOperationCreatesAPrivateVersionTwoDatabase) {
    UsageStore store;
    EXPECT_EQ(store.path(), home() / ".velmont-deck/usage/trace.db");
    ASSERT_FALSE(fs::exists(home() / ".velmont-deck/usage"));
    ASSERT_TRUE(store.ensure_ready());
    EXPECT_EQ(column_values(store, "SELECT version FROM schema_migrations"), std::vector<std::string>{"2"});
    EXPECT_EQ(column_values(store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(mode_of(home() / ".velmont-deck/usage"), 0700);
    EXPECT_EQ(mode_of(store.path()), 0600);
    // The order counts as well as the names. These are the 13 columns of version 1 and the 6 that
    // version 2 adds, from capability_scope to attribution_rank.
    EXPECT_EQ(column_values(store, "SELECT name FROM pragma_table_info('usage_events')"),
              (std::vector<std::string>{"event_id", "timestamp", "source_tool", "event_type", "tool_name",
                                        "skill_name", "capability_id", "capability_scope", "workspace_root",
                                        "capability_relative_path", "invocation_key", "attribution_source",
                                        "attribution_rank", "workspace", "project", "success", "duration_ms",
                                        "dedupe_hash", "metadata_json"}));
}

// The old file has no schema_migrations table, so the upgrade has to work without a recorded
// version. The folder is made by hand because the plain connection is opened before the store has
// done anything.
TEST(UsageSchema, UpgradesAVersionOneTableAndKeepsItsRows) {
    UsageStore store;
    fs::create_directories(store.path().parent_path());
    {
        auto db = sqlite_db::Connection::open(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(version_1_table));
    }
    ASSERT_TRUE(store.ensure_ready());
    // Old rows get the scope "global" and the rank 0; the other four new columns stay null. Each N
    // stands for a null, since joining a null with || would turn the whole text into null.
    EXPECT_EQ(column_values(store, "SELECT capability_scope || '|' || attribution_rank || '|' || "
                                   "coalesce(workspace_root, 'N') || coalesce(capability_relative_path, 'N') || "
                                   "coalesce(invocation_key, 'N') || coalesce(attribution_source, 'N') "
                                   "FROM usage_events ORDER BY event_id"),
              (std::vector<std::string>{"global|0|NNNN", "global|0|NNNN"}));
    EXPECT_EQ(column_values(store, "SELECT event_id || timestamp || source_tool || event_type || "
                                   "coalesce(capability_id, '-') || success || metadata_json FROM usage_events "
                                   "ORDER BY event_id"),
              (std::vector<std::string>{"e12024-03-01T10:00:00ZcodexPostToolUseskill:pdf1{\"model\":\"m\"}",
                                        "e22024-03-02T10:00:00ZclaudeStop-0{}"}));
    // The name pattern leaves out the indexes SQLite makes by itself for UNIQUE columns, whose
    // names begin with sqlite_autoindex.
    EXPECT_EQ(column_values(store, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                                   "ORDER BY name"),
              (std::vector<std::string>{"idx_usage_events_capability", "idx_usage_events_invocation_key",
                                        "idx_usage_events_recent_uses", "idx_usage_events_scoped_capability",
                                        "idx_usage_events_source_tool"}));
    EXPECT_EQ(column_values(store, "SELECT version FROM schema_migrations"), std::vector<std::string>{"2"});
}

// The time of the migration is set to an old date as a marker: if a later call recorded the
// version again, the date would change. The column count of 19 shows that the upgrade did not add
// its columns a second time.
TEST(UsageSchema, ConnectingAgainChangesNothing) {
    UsageStore store;
    ASSERT_TRUE(store.ensure_ready());
    auto db = sqlite_db::Connection::open(store.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE schema_migrations SET applied_at = '2020-01-01T00:00:00Z'"));
    ASSERT_TRUE(store.ensure_ready());
    ASSERT_TRUE(usage_store::schema::connect(store.path()));
    EXPECT_EQ(column_values(store, "SELECT applied_at FROM schema_migrations"),
              std::vector<std::string>{"2020-01-01T00:00:00Z"});
    EXPECT_EQ(column_values(store, "SELECT count(*) FROM pragma_table_info('usage_events')"),
              std::vector<std::string>{"19"});
}

// Dropping a table leaves the recorded version as it was, so a missing table must be noticed even
// in a database that already says version 2. Each table is dropped by itself, and the usage event
// must survive both rounds.
TEST(UsageSchema, ADatabaseMadeBeforePostsWereKeptGainsTheirTableAndKeepsItsRows) {
    UsageStore store;
    vdeck_test::put_row(store, {{"dedupe_hash", "a"}, {"capability_id", "skill:pdf"}});
    // Kept until attributed, and the receipts of those stored.
    for (const std::string table : {"usage_pending_posts", "usage_post_receipts"}) {
        {
            auto db = sqlite_db::Connection::open(store.path());
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->exec("DROP TABLE " + table));
        }
        ASSERT_TRUE(store.ensure_ready());
        EXPECT_EQ(column_values(store, "SELECT count(*) FROM " + table), std::vector<std::string>{"0"}) << table;
        EXPECT_EQ(store.event_count(), 1u);
    }
}

// Rows a and b are put without an invocation key and do not collide, because SQLite treats nulls
// in a unique index as different from each other.
TEST(UsageSchema, InvocationKeysAndDedupeHashesAreUnique) {
    UsageStore store;
    vdeck_test::put_row(store, {{"dedupe_hash", "a"}});
    vdeck_test::put_row(store, {{"dedupe_hash", "b"}});
    vdeck_test::put_row(store, {{"dedupe_hash", "c"}, {"invocation_key", "k"}});
    auto db = usage_store::schema::connect(store.path());
    ASSERT_TRUE(db);
    // Each statement breaks one rule only: the first has a new hash but the used key "k", the
    // second has no key but the used hash "a". If either index were missing, its statement would
    // succeed.
    const char* refused[] = {
        "INSERT INTO usage_events (event_id, timestamp, source_tool, event_type, success, dedupe_hash, metadata_json, "
        "invocation_key) VALUES ('x', 't', 's', 'e', 1, 'd', '{}', 'k')",
        "INSERT INTO usage_events (event_id, timestamp, source_tool, event_type, success, dedupe_hash, metadata_json) "
        "VALUES ('x', 't', 's', 'e', 1, 'a', '{}')",
    };
    for (const char* sql : refused) {
        auto st = db->exec(sql);
        ASSERT_FALSE(st) << sql;
        // Only the start of SQLite's message is looked for, since the table and column follow it.
        EXPECT_NE(st.error().message().find("UNIQUE constraint failed"), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(column_values(store, "SELECT count(*) FROM usage_events"), std::vector<std::string>{"3"});
}

// The content lacks the header every SQLite file begins with. Each operation reports this by
// itself: event_count gives the same error as ensure_ready before it, and the file is not replaced
// by a new database.
TEST(UsageSchema, AFileThatIsNoDatabaseFailsEveryOperation) {
    UsageStore store;
    vdeck_test::write_file(store.path(), std::string(4096, 'x'));
    auto ready = store.ensure_ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(ready.error().message(), "file is not a database");
    auto count = store.event_count();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message(), "file is not a database");
}

// The folder is made before SQLite opens the file, so the error is of the Io kind and carries the
// system's text; 20 is ENOTDIR on Linux.
TEST(UsageSchema, AFolderThatCannotBeMadeIsAnIoErrorOfTheFailingCall) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"a file where the folder belongs", ".velmont-deck/usage", "Not a directory (os error 20)"},
        {"a file where the state folder belongs", ".velmont-deck", "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh home: the first leaves .velmont-deck behind as a folder, where
        // the second has to put a file.
        vdeck_test::TempHome own;
        vdeck_test::write_file(home() / c.file, "in the way");
        auto ready = UsageStore().ensure_ready();
        ASSERT_FALSE(ready) << c.name;
        EXPECT_EQ(ready.error().kind(), CoreError::Kind::Io) << c.name;
        EXPECT_EQ(ready.error().message(), c.text) << c.name;
    }
}

}  // namespace
