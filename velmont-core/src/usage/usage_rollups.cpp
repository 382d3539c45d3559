/*
 * Keeps running totals of the usage rows in five tables, so that statistics over a date range need
 * not group the rows again. SQL templates are expanded into three triggers on usage_events that
 * add a new row, subtract a deleted one, and do both for a changed one; a further template fills
 * the tables from rows already stored. ensure_rollups sets all of this up in one transaction when
 * any part is absent, and afterwards the triggers alone keep the totals current. range_filter
 * adapts the date condition on rows to the totals. The templates must agree on how a row is
 * grouped, which the macros they share ensure.
 */
#include "usage/usage_rollups.hpp"

#include <vector>

#include "usage/usage_read.hpp"

namespace velmont_core::usage_rollups {

namespace {

// Statement templates name the row they take into account as "$R" (NEW or
// OLD in a trigger, the table itself when the totals are first filled) and
// the terminal event types as "$T".
std::string expand(std::string_view text, std::string_view row) {
    // With row "NEW", "$R.timestamp" becomes "NEW.timestamp", and "IN ($T)" becomes the quoted
    // list of terminal types. Inserted text is not scanned again, and a "$" before any other
    // character, or at the end, is copied as it is.
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == 'R') {
            out.append(row);
            // Skips the letter after the "$"; the loop's own step then passes the next character.
            ++i;
        } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == 'T') {
            out.append(usage_store::terminal_sql_filter());
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The key by which daily totals are grouped. "2024-05-01T10:20:30" is cut to "2024-05-01T",
// because a range limit has a space in the eleventh place and the first eleven characters already
// decide the comparison. "2024-05-01 10:20:30" stays whole, as there the time matters too. A range
// over stamps thus picks the same rows as one over the time stamps, and a day can have more than
// one stamp.
#define STAMP "CASE WHEN length($R.timestamp) >= 11 AND substr($R.timestamp, 11, 1) > ' ' " \
              "THEN substr($R.timestamp, 1, 11) ELSE $R.timestamp END"
// What makes a row a use of a capability. The first three tables hold only such rows; the daily
// events take in any row.
#define COUNTED "$R.capability_id IS NOT NULL AND $R.event_type IN ($T)"
// The same condition with bare column names, for the WHERE clause of the partial index, where
// there is no row name to fill in.
#define COUNTED_ROWS "capability_id IS NOT NULL AND event_type IN ($T)"
// A root that is NULL is stored as '' with this flag at 1, a root that is really empty as '' with
// 0. Key columns of these tables cannot be NULL, and ON CONFLICT would not see two NULLs as equal,
// so the flag carries the difference.
#define ROOT_NULL "($R.workspace_root IS NULL)"
#define ROOT "coalesce($R.workspace_root, '')"
// "skill:lint" gives 'skill', an id with none of the three prefixes 'other', and a row without
// capability ''. SQLite's LIKE ignores the case of ASCII letters by default, so "Skill:lint"
// counts as a skill too.
#define KIND                                                                                      \
    "CASE WHEN $R.capability_id IS NULL THEN '' WHEN $R.capability_id LIKE 'skill:%' THEN 'skill' " \
    "WHEN $R.capability_id LIKE 'command:%' THEN 'command' "                                     \
    "WHEN $R.capability_id LIKE 'agent:%' THEN 'agent' ELSE 'other' END"
#define LABEL "COALESCE($R.workspace_root, $R.workspace)"
// Asks for no capability, so unresolved terminal rows count towards their workspace as well. trim
// serves only to test for a blank label; the label is stored with its spaces.
#define LABELLED "$R.event_type IN ($T) AND " LABEL " IS NOT NULL AND trim(" LABEL ") != ''"
// The larger of a kept value and a new one, NULL counting as smallest.
#define LARGER(kept, added) \
    "CASE WHEN " added " IS NULL THEN " kept " WHEN " kept " IS NULL OR " added " > " kept " THEN " added " ELSE " kept " END"

// The bare names are columns of the total being changed, those with $R belong to the row. Both the
// flag and the root are compared, or a NULL root and an empty one would share a total.
#define IDENTITY_KEY                                                                                       \
    "capability_scope = $R.capability_scope AND root_is_null = " ROOT_NULL " AND workspace_root = " ROOT \
    " AND capability_id = $R.capability_id"
// The rows of the same scope, root and capability, for the look-ups that
// replace a largest value; the index on these columns and the time stamp
// serves them.
#define SAME_IDENTITY                                                                                           \
    "e.capability_scope = $R.capability_scope AND e.workspace_root IS $R.workspace_root AND e.capability_id = " \
    "$R.capability_id AND e.event_type IN ($T)"
// STAMP written out for the alias e, since expand only fills in the row named by $R. The two must
// be changed together: if they differed, a look-up after a removal would search another group than
// the one the row was counted in.
#define E_STAMP                                                                                   \
    "CASE WHEN length(e.timestamp) >= 11 AND substr(e.timestamp, 11, 1) > ' ' THEN substr(e.timestamp, 1, 11) " \
    "ELSE e.timestamp END"
// Every row of one stamp lies at or after the stamp as text.
#define SAME_STAMP "e.timestamp >= " STAMP " AND " E_STAMP " = " STAMP

// The daily keys begin with the stamp, so a date range is one stretch of the table. daily_tools
// begins with the identity instead, which keeps the tool rows of one capability next to each
// other. fill_tables inserts without naming columns and relies on the column order given here.
// There is no IF NOT EXISTS, as ensure_rollups drops old tables first.
constexpr const char* create_tables = R"sql(
CREATE TABLE usage_rollup_totals (
    capability_scope TEXT NOT NULL, root_is_null INTEGER NOT NULL, workspace_root TEXT NOT NULL,
    capability_id TEXT NOT NULL, source_tool TEXT NOT NULL,
    execution_count INTEGER NOT NULL, success_count INTEGER NOT NULL, failure_count INTEGER NOT NULL,
    last_used_at TEXT,
    PRIMARY KEY (capability_scope, root_is_null, workspace_root, capability_id, source_tool)) WITHOUT ROWID;
CREATE TABLE usage_rollup_daily_capabilities (
    stamp TEXT NOT NULL, capability_scope TEXT NOT NULL, root_is_null INTEGER NOT NULL, workspace_root TEXT NOT NULL,
    capability_id TEXT NOT NULL, execution_count INTEGER NOT NULL, last_used_at TEXT,
    skill_name TEXT, capability_relative_path TEXT,
    PRIMARY KEY (stamp, capability_scope, root_is_null, workspace_root, capability_id)) WITHOUT ROWID;
CREATE TABLE usage_rollup_daily_tools (
    stamp TEXT NOT NULL, capability_scope TEXT NOT NULL, root_is_null INTEGER NOT NULL, workspace_root TEXT NOT NULL,
    capability_id TEXT NOT NULL, source_tool TEXT NOT NULL,
    execution_count INTEGER NOT NULL, success_count INTEGER NOT NULL, failure_count INTEGER NOT NULL,
    last_used_at TEXT,
    PRIMARY KEY (capability_scope, root_is_null, workspace_root, capability_id, source_tool, stamp)) WITHOUT ROWID;
CREATE TABLE usage_rollup_daily_events (
    stamp TEXT NOT NULL, day_is_null INTEGER NOT NULL, day TEXT NOT NULL, event_type TEXT NOT NULL,
    source_tool TEXT NOT NULL, resolved INTEGER NOT NULL, kind TEXT NOT NULL, event_count INTEGER NOT NULL,
    PRIMARY KEY (stamp, day_is_null, day, event_type, source_tool, resolved, kind)) WITHOUT ROWID;
CREATE TABLE usage_rollup_daily_workspaces (
    stamp TEXT NOT NULL, workspace TEXT NOT NULL, execution_count INTEGER NOT NULL,
    PRIMARY KEY (stamp, workspace)) WITHOUT ROWID;
)sql";

// What today's top list reads of the uses, by time stamp, without looking
// the rows up.
constexpr const char* create_recent_uses_index = R"sql(
CREATE INDEX IF NOT EXISTS idx_usage_events_recent_uses ON usage_events(
    timestamp, capability_scope, workspace_root, capability_id, source_tool, success, skill_name,
    capability_relative_path) WHERE )sql" COUNTED_ROWS R"sql(;
)sql";

// One row taken into the totals.
constexpr const char* add_row = R"sql(
INSERT INTO usage_rollup_totals (capability_scope, root_is_null, workspace_root, capability_id, source_tool,
                                 execution_count, success_count, failure_count, last_used_at)
    SELECT $R.capability_scope, )sql" ROOT_NULL ", " ROOT R"sql(, $R.capability_id, $R.source_tool, 1,
           $R.success = 1, $R.success = 0, $R.timestamp WHERE )sql" COUNTED R"sql(
    ON CONFLICT (capability_scope, root_is_null, workspace_root, capability_id, source_tool) DO UPDATE SET
        execution_count = execution_count + 1, success_count = success_count + excluded.success_count,
        failure_count = failure_count + excluded.failure_count,
        last_used_at = )sql" LARGER("last_used_at", "excluded.last_used_at") R"sql(;
INSERT INTO usage_rollup_daily_capabilities (stamp, capability_scope, root_is_null, workspace_root, capability_id,
                                             execution_count, last_used_at, skill_name, capability_relative_path)
    SELECT )sql" STAMP ", $R.capability_scope, " ROOT_NULL ", " ROOT R"sql(, $R.capability_id, 1, $R.timestamp,
           $R.skill_name, $R.capability_relative_path WHERE )sql" COUNTED R"sql(
    ON CONFLICT (stamp, capability_scope, root_is_null, workspace_root, capability_id) DO UPDATE SET
        execution_count = execution_count + 1, last_used_at = )sql" LARGER("last_used_at", "excluded.last_used_at") R"sql(,
        skill_name = )sql" LARGER("skill_name", "excluded.skill_name") R"sql(,
        capability_relative_path = )sql" LARGER("capability_relative_path", "excluded.capability_relative_path") R"sql(;
INSERT INTO usage_rollup_daily_tools (stamp, capability_scope, root_is_null, workspace_root, capability_id,
                                      source_tool, execution_count, success_count, failure_count, last_used_at)
    SELECT )sql" STAMP ", $R.capability_scope, " ROOT_NULL ", " ROOT R"sql(, $R.capability_id, $R.source_tool, 1,
           $R.success = 1, $R.success = 0, $R.timestamp WHERE )sql" COUNTED R"sql(
    ON CONFLICT (capability_scope, root_is_null, workspace_root, capability_id, source_tool, stamp) DO UPDATE SET
        execution_count = execution_count + 1, success_count = success_count + excluded.success_count,
        failure_count = failure_count + excluded.failure_count,
        last_used_at = )sql" LARGER("last_used_at", "excluded.last_used_at") R"sql(;
INSERT INTO usage_rollup_daily_events (stamp, day_is_null, day, event_type, source_tool, resolved, kind, event_count)
    SELECT )sql" STAMP R"sql(, date($R.timestamp) IS NULL, coalesce(date($R.timestamp), ''), $R.event_type,
           $R.source_tool, $R.capability_id IS NOT NULL, )sql" KIND R"sql(, 1 WHERE 1
    ON CONFLICT (stamp, day_is_null, day, event_type, source_tool, resolved, kind) DO UPDATE SET
        event_count = event_count + 1;
INSERT INTO usage_rollup_daily_workspaces (stamp, workspace, execution_count)
    SELECT )sql" STAMP ", " LABEL R"sql(, 1 WHERE )sql" LABELLED R"sql(
    ON CONFLICT (stamp, workspace) DO UPDATE SET execution_count = execution_count + 1;
)sql";

// One row taken out of the totals; a total that reaches zero goes, and one
// whose largest value came from this row looks it up again.
constexpr const char* remove_row = R"sql(
UPDATE usage_rollup_totals SET execution_count = execution_count - 1,
        success_count = success_count - ($R.success = 1), failure_count = failure_count - ($R.success = 0)
    WHERE )sql" COUNTED " AND " IDENTITY_KEY R"sql( AND source_tool = $R.source_tool;
DELETE FROM usage_rollup_totals
    WHERE )sql" COUNTED " AND " IDENTITY_KEY R"sql( AND source_tool = $R.source_tool AND execution_count <= 0;
UPDATE usage_rollup_totals SET last_used_at = (
        SELECT e.timestamp FROM usage_events e WHERE )sql" SAME_IDENTITY R"sql( AND e.source_tool = $R.source_tool
        ORDER BY e.timestamp DESC LIMIT 1)
    WHERE )sql" COUNTED " AND " IDENTITY_KEY R"sql( AND source_tool = $R.source_tool
        AND last_used_at = $R.timestamp;

UPDATE usage_rollup_daily_capabilities SET execution_count = execution_count - 1
    WHERE )sql" COUNTED " AND stamp = " STAMP " AND " IDENTITY_KEY R"sql(;
DELETE FROM usage_rollup_daily_capabilities
    WHERE )sql" COUNTED " AND stamp = " STAMP " AND " IDENTITY_KEY R"sql( AND execution_count <= 0;
UPDATE usage_rollup_daily_capabilities SET
        last_used_at = (SELECT max(e.timestamp) FROM usage_events e WHERE )sql" SAME_IDENTITY " AND " SAME_STAMP R"sql(),
        skill_name = (SELECT max(e.skill_name) FROM usage_events e WHERE )sql" SAME_IDENTITY " AND " SAME_STAMP R"sql(),
        capability_relative_path = (SELECT max(e.capability_relative_path) FROM usage_events e
                                    WHERE )sql" SAME_IDENTITY " AND " SAME_STAMP R"sql()
    WHERE )sql" COUNTED " AND stamp = " STAMP " AND " IDENTITY_KEY R"sql(
        AND (last_used_at = $R.timestamp OR skill_name = $R.skill_name
             OR capability_relative_path = $R.capability_relative_path);

UPDATE usage_rollup_daily_tools SET execution_count = execution_count - 1,
        success_count = success_count - ($R.success = 1), failure_count = failure_count - ($R.success = 0)
    WHERE )sql" COUNTED " AND stamp = " STAMP " AND " IDENTITY_KEY R"sql( AND source_tool = $R.source_tool;
DELETE FROM usage_rollup_daily_tools
    WHERE )sql" COUNTED " AND stamp = " STAMP " AND " IDENTITY_KEY R"sql( AND source_tool = $R.source_tool
        AND execution_count <= 0;
UPDATE usage_rollup_daily_tools SET last_used_at = (
        SELECT max(e.timestamp) FROM usage_events e
        WHERE )sql" SAME_IDENTITY " AND e.source_tool = $R.source_tool AND " SAME_STAMP R"sql()
    WHERE )sql" COUNTED " AND stamp = " STAMP " AND " IDENTITY_KEY R"sql( AND source_tool = $R.source_tool
        AND last_used_at = $R.timestamp;

UPDATE usage_rollup_daily_events SET event_count = event_count - 1
    WHERE stamp = )sql" STAMP R"sql( AND day_is_null = (date($R.timestamp) IS NULL)
        AND day = coalesce(date($R.timestamp), '') AND event_type = $R.event_type AND source_tool = $R.source_tool
        AND resolved = ($R.capability_id IS NOT NULL) AND kind = )sql" KIND R"sql(;
DELETE FROM usage_rollup_daily_events WHERE event_count <= 0 AND stamp = )sql" STAMP R"sql(;

UPDATE usage_rollup_daily_workspaces SET execution_count = execution_count - 1
    WHERE )sql" LABELLED " AND stamp = " STAMP " AND workspace = " LABEL R"sql(;
DELETE FROM usage_rollup_daily_workspaces WHERE execution_count <= 0 AND stamp = )sql" STAMP R"sql(;
)sql";

// The totals of the rows already stored, grouped as the triggers keep them.
constexpr const char* fill_tables = R"sql(
INSERT INTO usage_rollup_totals
    SELECT capability_scope, )sql" ROOT_NULL ", " ROOT R"sql(, capability_id, source_tool, count(*),
           sum(success = 1), sum(success = 0), max(timestamp)
    FROM usage_events $R WHERE )sql" COUNTED R"sql( GROUP BY 1, 2, 3, 4, 5;
INSERT INTO usage_rollup_daily_capabilities
    SELECT )sql" STAMP ", capability_scope, " ROOT_NULL ", " ROOT R"sql(, capability_id, count(*), max(timestamp),
           max(skill_name), max(capability_relative_path)
    FROM usage_events $R WHERE )sql" COUNTED R"sql( GROUP BY 1, 2, 3, 4, 5;
INSERT INTO usage_rollup_daily_tools
    SELECT )sql" STAMP ", capability_scope, " ROOT_NULL ", " ROOT R"sql(, capability_id, source_tool, count(*),
           sum(success = 1), sum(success = 0), max(timestamp)
    FROM usage_events $R WHERE )sql" COUNTED R"sql( GROUP BY 1, 2, 3, 4, 5, 6;
INSERT INTO usage_rollup_daily_events
    SELECT )sql" STAMP R"sql(, date(timestamp) IS NULL, coalesce(date(timestamp), ''), event_type, source_tool,
           capability_id IS NOT NULL, )sql" KIND R"sql(, count(*)
    FROM usage_events $R GROUP BY 1, 2, 3, 4, 5, 6, 7;
INSERT INTO usage_rollup_daily_workspaces
    SELECT )sql" STAMP ", " LABEL R"sql(, count(*) FROM usage_events $R WHERE )sql" LABELLED R"sql( GROUP BY 1, 2;
)sql";

// The columns of usage_events that add_row and remove_row read. The update trigger fires only for
// these, so a change to dedupe_hash alone costs nothing. A column newly read by the templates must
// be added here, or an update of it would leave the totals behind.
constexpr const char* kept_columns =
    "timestamp, source_tool, event_type, skill_name, capability_id, capability_scope, workspace_root, "
    "capability_relative_path, workspace, success";

// The index of recent uses is made on every connection, so it is not one
// of the objects whose absence calls for a rebuild of the totals.
constexpr std::string_view objects[] = {"usage_rollup_totals",          "usage_rollup_daily_capabilities",
                                        "usage_rollup_daily_tools",     "usage_rollup_daily_events",
                                        "usage_rollup_daily_workspaces", "usage_rollup_on_insert",
                                        "usage_rollup_on_delete",       "usage_rollup_on_update"};
// The eight names of `objects` plus the index, as handed out by object_names. A new table or
// trigger belongs in both lists.
constexpr std::string_view all_objects[] = {
    "usage_rollup_totals",    "usage_rollup_daily_capabilities", "usage_rollup_daily_tools",
    "usage_rollup_daily_events", "usage_rollup_daily_workspaces", "usage_rollup_on_insert",
    "usage_rollup_on_delete", "usage_rollup_on_update",          "idx_usage_events_recent_uses"};

// Tells whether all eight objects exist by counting their names in the schema table. It looks at
// names and not at definitions: a database with all eight counts as complete even if the SQL above
// has changed since they were made.
CoreResult<bool> complete(sqlite_db::Connection& db) {
    std::string sql = "SELECT count(*) FROM sqlite_master WHERE name IN (";
    // Builds the quoted list with a comma before each name but the first. The names are constants
    // of this program, so they need no binding.
    for (std::size_t i = 0; i < std::size(objects); ++i) sql += (i ? ",'" : "'") + std::string(objects[i]) + "'";
    sql += ")";
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    auto n = stmt->integer(0);
    if (!n) return std::unexpected(n.error());
    return *n == static_cast<int64_t>(std::size(objects));
}

}  // namespace

#undef STAMP
#undef COUNTED
#undef COUNTED_ROWS
#undef ROOT_NULL
#undef ROOT
#undef KIND
#undef LABEL
#undef LABELLED
#undef LARGER
#undef IDENTITY_KEY
#undef SAME_IDENTITY
#undef E_STAMP
#undef SAME_STAMP

// Needs the usage_events table to exist and no transaction to be open, since BEGIN IMMEDIATE fails
// inside one. When the totals are complete it ends after one look at the schema; otherwise it
// builds them under the write lock. An error on the way undoes the whole build, so that no other
// connection sees tables without triggers or totals half filled.
CoreResult<void> ensure_rollups(sqlite_db::Connection& db) {
    // Expanded once and reused. The row name is empty because this template contains only $T.
    static const std::string index = expand(create_recent_uses_index, "");
    if (auto st = db.exec(index); !st) return st;
    auto done = complete(db);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    // Another connection may be setting them up too: the write lock makes
    // one wait, and it finds them complete.
    if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return st;
    // SQLite ends a transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // would then fail; hence the test. The result of the ROLLBACK is dropped so that the caller
    // gets the error that caused it.
    auto rollback = [&db](CoreError e) -> CoreResult<void> {
        if (db.in_transaction()) (void)db.exec("ROLLBACK");
        return std::unexpected(std::move(e));
    };
    // Asks again under the lock, because the first answer may be out of date by the time the lock
    // is granted. Without this a connection that had waited would drop and rebuild the totals
    // another one had just made.
    done = complete(db);
    if (!done) return rollback(done.error());
    if (*done) return db.exec("COMMIT");

    // Totals without all of their triggers cannot be trusted: whatever part
    // of them exists is made anew.
    for (std::string_view name : objects) {
        // The kind follows from the name: "usage_rollup_on_insert" is a trigger,
        // "usage_rollup_daily_tools" a table. A new object has to keep to this, since DROP with
        // the wrong kind fails.
        std::string kind = name.find("_on_") != std::string_view::npos ? "TRIGGER" : "TABLE";
        if (auto st = db.exec("DROP " + kind + " IF EXISTS " + std::string(name)); !st) return rollback(st.error());
    }
    // The triggers run after the change, so when remove_row looks up a largest value again the
    // deleted row is already gone. On an update the look-up may already meet the row's new values;
    // add_row then compares the same value once more, which changes nothing, while the counts go
    // down by one and up by one. A total that falls to zero in between is deleted and inserted
    // anew.
    const std::string triggers =
        "CREATE TRIGGER usage_rollup_on_insert AFTER INSERT ON usage_events BEGIN " + expand(add_row, "NEW") +
        " END;\nCREATE TRIGGER usage_rollup_on_delete AFTER DELETE ON usage_events BEGIN " +
        expand(remove_row, "OLD") + " END;\nCREATE TRIGGER usage_rollup_on_update AFTER UPDATE OF " + kept_columns +
        " ON usage_events BEGIN " + expand(remove_row, "OLD") + expand(add_row, "NEW") + " END;";
    // Tables first, then their contents, then the triggers. The write lock keeps other connections
    // from adding rows between filling and trigger creation, so no row is missed or counted twice.
    // Filling in "usage_events" as the row name makes the FROM clause alias the table to its own
    // name.
    for (const std::string& sql : {std::string(create_tables), expand(fill_tables, "usage_events"), triggers})
        if (auto st = db.exec(sql); !st) return rollback(st.error());
    // Tables, totals and triggers become visible to other connections together.
    return db.exec("COMMIT");
}

// The span refers to a constant array and stays valid as long as the program runs.
std::span<const std::string_view> object_names() { return all_objects; }

// Turns " AND timestamp >= datetime('now', '-7 days')" into " AND stamp >= datetime('now', '-7
// days')". Only the column name changes; the limit can stay because stamps compare with it just as
// the full time stamps do.
std::string range_filter(UsageDateRange range) {
    std::string_view filter = usage_store::range_sql_filter(range);
    // " AND timestamp >= ..." names the rows' column; the totals call it
    // "stamp".
    constexpr std::string_view column = " AND timestamp ";
    // The empty filter for all time lacks this beginning and is returned as it is, so the
    // statement covers every stamp.
    if (!filter.starts_with(column)) return std::string(filter);
    return " AND stamp " + std::string(filter.substr(column.size()));
}

}  // namespace velmont_core::usage_rollups
