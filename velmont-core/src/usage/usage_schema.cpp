#include "usage/usage_schema.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "usage/usage_rollups.hpp"

namespace velmont_core::usage_store::schema {

namespace {

constexpr const char* create_tables = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS usage_events (
    event_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    source_tool TEXT NOT NULL,
    event_type TEXT NOT NULL,
    tool_name TEXT,
    skill_name TEXT,
    capability_id TEXT,
    capability_scope TEXT NOT NULL DEFAULT 'global',
    workspace_root TEXT,
    capability_relative_path TEXT,
    invocation_key TEXT,
    attribution_source TEXT,
    attribution_rank INTEGER NOT NULL DEFAULT 0,
    workspace TEXT,
    project TEXT,
    success INTEGER NOT NULL,
    duration_ms INTEGER,
    dedupe_hash TEXT NOT NULL UNIQUE,
    metadata_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_events_capability
    ON usage_events(capability_id, event_type, timestamp);
CREATE INDEX IF NOT EXISTS idx_usage_events_source_tool
    ON usage_events(source_tool, timestamp);
)sql";

// Hook posts kept until a look at the library attributes them
// (usage_pending.hpp); no statistic reads them.
constexpr const char* create_pending_posts = R"sql(
CREATE TABLE IF NOT EXISTS usage_pending_posts (
    post_key TEXT PRIMARY KEY,
    source_tool TEXT NOT NULL,
    batch_json TEXT NOT NULL
);
)sql";

// The hook posts stored, by the second of their name and a digest of it
// and their bytes (post_receipts.hpp); no statistic reads them.
constexpr const char* create_post_receipts = R"sql(
CREATE TABLE IF NOT EXISTS usage_post_receipts (
    second INTEGER NOT NULL,
    post INTEGER NOT NULL,
    PRIMARY KEY (second, post)
) WITHOUT ROWID;
)sql";

// These need the columns that an older table gains first.
constexpr const char* create_version_2_indexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_usage_events_invocation_key
    ON usage_events(invocation_key) WHERE invocation_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_usage_events_scoped_capability
    ON usage_events(capability_scope, workspace_root, capability_id, timestamp);
)sql";

struct AddedColumn {
    std::string_view name;
    std::string_view definition;
};

constexpr AddedColumn version_2_columns[] = {
    {"capability_scope", "TEXT NOT NULL DEFAULT 'global'"},
    {"workspace_root", "TEXT"},
    {"capability_relative_path", "TEXT"},
    {"invocation_key", "TEXT"},
    {"attribution_source", "TEXT"},
    {"attribution_rank", "INTEGER NOT NULL DEFAULT 0"},
};

// The folder, and inside the program's state folder an empty file made
// private before SQLite opens it: SQLite gives its log and shared-memory
// files the mode of the database file.
CoreResult<void> prepare_location(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    const fs::path state = paths::state_dir();
    if (path_compare::is_at_or_under(state, parent)) {
        for (const fs::path& dir : {state, parent})
            if (auto made = paths::ensure_private_dir(dir); !made) return made;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        return {};
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    return {};
}

// Whether the database already holds every object of the current layout and
// its version stamp, so that a connection has nothing to prepare.
bool prepared(sqlite_db::Connection& db) {
    static const std::string sql = [] {
        std::vector<std::string_view> names{"schema_migrations",
                                            "usage_events",
                                            "idx_usage_events_capability",
                                            "idx_usage_events_source_tool",
                                            "idx_usage_events_invocation_key",
                                            "idx_usage_events_scoped_capability",
                                            "usage_pending_posts",
                                            "usage_post_receipts"};
        for (std::string_view n : usage_rollups::object_names()) names.push_back(n);
        std::string text = "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN (";
        for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ",'" : "'") + std::string(names[i]) + "'";
        text += ")) = " + std::to_string(names.size()) +
                " AND EXISTS (SELECT 1 FROM schema_migrations WHERE version = " + std::to_string(schema_version) + ")";
        return text;
    }();
    auto stmt = db.prepare(sql);
    if (!stmt) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    auto yes = stmt->integer(0);
    return yes && *yes == 1;
}

}  // namespace

CoreResult<void> add_column_if_missing(sqlite_db::Connection& db, std::string_view column,
                                       std::string_view definition) {
    auto info = db.prepare("PRAGMA table_info(usage_events)");
    if (!info) return std::unexpected(info.error());
    for (;;) {
        auto row = info->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto name = info->text(1);
        if (!name) return std::unexpected(name.error());
        if (*name == column) return {};
    }
    return db.exec("ALTER TABLE usage_events ADD COLUMN " + std::string(column) + " " + std::string(definition));
}

CoreResult<sqlite_db::Connection> connect(const fs::path& path) {
    // Two first connections of this process making one database at once
    // answer "database is locked" without waiting: they take turns here.
    static std::mutex preparing;
    std::lock_guard one_at_a_time(preparing);
    if (auto st = prepare_location(path); !st) return std::unexpected(st.error());
    auto db = sqlite_db::Connection::open(path, {.read_only = false, .busy_timeout_ms = busy_timeout_ms});
    if (!db) return db;
    if (auto st = db->exec("PRAGMA journal_mode = WAL"); !st) return std::unexpected(st.error());
    // In write-ahead-log mode this cannot corrupt the database; a power
    // failure may lose the last commits, and no commit waits for the disk,
    // which a collector answering hook posts within a second cannot afford.
    if (auto st = db->exec("PRAGMA synchronous = NORMAL"); !st) return std::unexpected(st.error());
    if (auto st = db->exec("PRAGMA foreign_keys = ON"); !st) return std::unexpected(st.error());
    // Every step below is a no-op on a current database; one look tells.
    if (prepared(*db)) return db;
    if (auto st = db->exec(create_tables); !st) return std::unexpected(st.error());
    for (const auto& c : version_2_columns)
        if (auto st = add_column_if_missing(*db, c.name, c.definition); !st) return std::unexpected(st.error());
    if (auto st = db->exec(create_version_2_indexes); !st) return std::unexpected(st.error());
    if (auto st = db->exec(create_pending_posts); !st) return std::unexpected(st.error());
    if (auto st = db->exec(create_post_receipts); !st) return std::unexpected(st.error());
    if (auto st = usage_rollups::ensure_rollups(*db); !st) return std::unexpected(st.error());

    // Looked for first, so that a current database takes no write lock here.
    auto stamped = db->prepare("SELECT 1 FROM schema_migrations WHERE version = ?1");
    if (!stamped) return std::unexpected(stamped.error());
    if (auto st = stamped->bind(1, int64_t{schema_version}); !st) return std::unexpected(st.error());
    auto found = stamped->step();
    if (!found) return std::unexpected(found.error());
    if (*found) return db;
    auto stamp = db->prepare("INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (?1, ?2)");
    if (!stamp) return std::unexpected(stamp.error());
    if (auto st = stamp->bind(1, int64_t{schema_version}); !st) return std::unexpected(st.error());
    if (auto st = stamp->bind(2, managed_copy::now_iso8601()); !st) return std::unexpected(st.error());
    if (auto st = stamp->run(); !st) return std::unexpected(st.error());
    return db;
}

}  // namespace velmont_core::usage_store::schema
