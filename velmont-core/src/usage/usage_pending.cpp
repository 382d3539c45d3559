/*
 * Keeps hook posts whose attribution has to wait in the SQLite table usage_pending_posts, with the
 * batch as JSON text, and takes them out again once their rows are known. The codecs turn a batch
 * into text for keep_on and back for kept_between. last_kept gives an upper bound that can be
 * passed to kept_between, and settle_on then deletes a post and inserts its events. keep_on,
 * put_last_on and last_kept raise the shared last_row, so that a row number seen in this process
 * is not given to a later post.
 */
#include "usage/usage_pending.hpp"

#include <atomic>

#include "base/uuid.hpp"
#include "json/read.hpp"
#include "usage/usage_schema.hpp"

// The stored form of a kept post's batch: every field of its occurrences,
// so that attributing it later gives what attributing it on arrival gave.
namespace velmont_core::json {

// Both directions must use the same member names. Posts already in the table carry them too, so a
// rename makes a required member missing from those, or leaves an optional one unread.
template <>
struct Codec<usage_store::UsageEventInput> {
    static Status read(const Value& v, usage_store::UsageEventInput& out, const Ctx& ctx) {
        // Read into 32 bits first, so that a number too large for the field can still be told from
        // a valid one.
        uint32_t rank = 0;
        Status read = RecordReader(v, ctx, "struct UsageEventInput")
            .objects_only()
            .optional("eventId", out.event_id)
            .optional("timestamp", out.timestamp)
            .required("sourceTool", out.source_tool)
            .required("eventType", out.event_type)
            .optional("toolName", out.tool_name)
            .optional("skillName", out.skill_name)
            .optional("capabilityId", out.capability_id)
            .required("capabilityScope", out.capability_scope)
            .optional("workspaceRoot", out.workspace_root)
            .optional("capabilityRelativePath", out.capability_relative_path)
            .optional("invocationKey", out.invocation_key)
            .optional("attributionSource", out.attribution_source)
            .required("attributionRank", rank)
            .optional("workspace", out.workspace)
            .optional("project", out.project)
            .optional("success", out.success)
            .optional("durationMs", out.duration_ms)
            .optional("dedupeHash", out.dedupe_hash)
            .required("metadata", out.metadata)
            .finish();
        // Checked before the cast to eight bits, which would turn 256 into 0 and 300 into 44. A
        // read that has already failed keeps its own error.
        if (read && rank > UINT8_MAX) return std::unexpected(ctx.invalid_value(v, "a rank of 0 to 255"));
        out.attribution_rank = static_cast<uint8_t>(rank);
        return read;
    }
    static Value write(const usage_store::UsageEventInput& e) {
        // The 19 is the number of pushes below; a new field needs a push here and an entry in
        // read.
        Value o = Value::object(19);
        o.push("eventId", to_value(e.event_id));
        o.push("timestamp", to_value(e.timestamp));
        o.push("sourceTool", e.source_tool);
        o.push("eventType", e.event_type);
        o.push("toolName", to_value(e.tool_name));
        o.push("skillName", to_value(e.skill_name));
        o.push("capabilityId", to_value(e.capability_id));
        o.push("capabilityScope", to_value(e.capability_scope));
        o.push("workspaceRoot", to_value(e.workspace_root));
        o.push("capabilityRelativePath", to_value(e.capability_relative_path));
        o.push("invocationKey", to_value(e.invocation_key));
        o.push("attributionSource", to_value(e.attribution_source));
        o.push("attributionRank", to_value(static_cast<uint32_t>(e.attribution_rank)));
        o.push("workspace", to_value(e.workspace));
        o.push("project", to_value(e.project));
        o.push("success", to_value(e.success));
        o.push("durationMs", to_value(e.duration_ms));
        o.push("dedupeHash", to_value(e.dedupe_hash));
        o.push("metadata", e.metadata);
        return o;
    }
};

template <>
struct Codec<usage_attribution::NormalizedOccurrence> {
    static Status read(const Value& v, usage_attribution::NormalizedOccurrence& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct NormalizedOccurrence")
            .objects_only()
            .required("event", out.event)
            .required("correlationId", out.correlation_id)
            .optional("path", out.path)
            .required("needsCatalogMatch", out.needs_catalog_match)
            .finish();
    }
    static Value write(const usage_attribution::NormalizedOccurrence& o) {
        Value v = Value::object(4);
        v.push("event", to_value(o.event));
        v.push("correlationId", o.correlation_id);
        v.push("path", to_value(o.path));
        v.push("needsCatalogMatch", o.needs_catalog_match);
        return v;
    }
};

// The outermost codec, which keep_on and kept_between call. Both members are written even when
// their lists are empty, so read can require them.
template <>
struct Codec<usage_attribution::NormalizedBatch> {
    static Status read(const Value& v, usage_attribution::NormalizedBatch& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct NormalizedBatch")
            .objects_only()
            .required("occurrences", out.occurrences)
            .required("workspaceRoots", out.workspace_roots)
            .finish();
    }
    static Value write(const usage_attribution::NormalizedBatch& b) {
        Value v = Value::object(2);
        v.push("occurrences", to_value(b.occurrences));
        v.push("workspaceRoots", to_value(b.workspace_roots));
        return v;
    }
};

}  // namespace velmont_core::json

namespace velmont_core::usage_pending {

namespace {

// The last row kept, put last or read back as the last in line in this
// process: a row let go of is never handed out again here, whatever the
// table's highest row is now.
std::atomic<int64_t> last_row{0};

// Raises last_row to `row` and never lowers it. A failed exchange loads the current value into
// `seen`: with 5 stored and 8 to note, a thread that stores 9 first makes the loop end with 9
// kept.
void noted_row(int64_t row) {
    for (int64_t seen = last_row.load(); seen < row && !last_row.compare_exchange_weak(seen, row);) {
    }
}

// The row after every row handed out here and every row the table holds.
constexpr const char* next_row = "max(?9, coalesce((SELECT max(rowid) FROM usage_pending_posts), 0) + 1)";

}  // namespace

// The random key, not the row, names the post from here on, because put_last_on changes the row.
PendingPost pending_post(std::string_view source_tool, usage_attribution::NormalizedBatch batch) {
    return PendingPost{uuid::new_v4(), std::string(source_tool), std::move(batch)};
}

// The batch is turned into text before the database is touched, so a batch that cannot be written
// leaves no row behind.
CoreResult<int64_t> keep_on(sqlite_db::Connection& db, const PendingPost& post) {
    auto text = json::to_text(post.batch);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto keep = db.cached(std::string("INSERT INTO usage_pending_posts (rowid, post_key, source_tool, batch_json) "
                                      "VALUES (") + next_row + ", ?1, ?2, ?3)");
    if (!keep) return std::unexpected(keep.error());
    sqlite_db::Statement& s = **keep;
    if (auto st = s.bind(1, post.key); !st) return std::unexpected(st.error());
    if (auto st = s.bind(2, post.source_tool); !st) return std::unexpected(st.error());
    if (auto st = s.bind(3, *text); !st) return std::unexpected(st.error());
    // Parameter 9 is the one inside next_row, numbered clear of the statement's own. With last_row
    // at 12 and 10 as the table's highest row, the post gets max(13, 11) = 13; if another process
    // has filled the table up to 20, it gets 21.
    if (auto st = s.bind(9, last_row.load() + 1); !st) return std::unexpected(st.error());
    if (auto st = s.run(); !st) return std::unexpected(st.error());
    const int64_t row = db.last_insert_row();
    // Noted before the caller commits. If the transaction is rolled back, the number is merely
    // skipped.
    noted_row(row);
    return row;
}

// Moves the post by rewriting its rowid, so its key and stored batch stay as they are. An unknown
// key updates nothing and still counts as success.
CoreResult<void> put_last_on(sqlite_db::Connection& db, std::string_view key) {
    auto put = db.cached(std::string("UPDATE usage_pending_posts SET rowid = ") + next_row + " WHERE post_key = ?1");
    if (!put) return std::unexpected(put.error());
    if (auto st = (*put)->bind(1, key); !st) return st;
    if (auto st = (*put)->bind(9, last_row.load() + 1); !st) return st;
    if (auto st = (*put)->run(); !st) return st;
    // An UPDATE does not set SQLite's last inserted rowid, so the new row is read back by key. No
    // row here means that the post is no longer kept.
    auto row = db.prepare("SELECT rowid FROM usage_pending_posts WHERE post_key = ?1");
    if (!row) return std::unexpected(row.error());
    if (auto st = row->bind(1, key); !st) return st;
    auto found = row->step();
    if (!found) return std::unexpected(found.error());
    if (*found)
        if (auto at = row->integer(0)) noted_row(*at);
    return {};
}

// The delete comes first because it decides who settles the post: of two callers with the same
// key, the later one deletes nothing and must not insert.
CoreResult<bool> settle_on(sqlite_db::Connection& db, std::string_view key,
                           std::span<const usage_store::UsageEventInput> rows,
                           const usage_store::CapabilityItems& items) {
    auto take = db.cached("DELETE FROM usage_pending_posts WHERE post_key = ?1");
    if (!take) return std::unexpected(take.error());
    if (auto st = (*take)->bind(1, key); !st) return std::unexpected(st.error());
    if (auto st = (*take)->run(); !st) return std::unexpected(st.error());
    if (db.changes() != 1) return false;
    // The post is already deleted at this point, so on an error the caller has to roll back, or
    // the post would be lost without its events.
    if (auto st = usage_store::insert_events_on(db, rows, items); !st) return std::unexpected(st.error());
    return true;
}

CoreResult<int64_t> last_kept(const usage_store::UsageStore& store) {
    auto db = usage_store::schema::connect(store.path());
    if (!db) return std::unexpected(db.error());
    auto last = db->prepare("SELECT coalesce(max(rowid), 0) FROM usage_pending_posts");
    if (!last) return std::unexpected(last.error());
    auto row = last->step();
    if (!row) return std::unexpected(row.error());
    // An aggregate without GROUP BY yields one row even on an empty table, where coalesce makes it
    // 0; this is a mere guard.
    if (!*row) return 0;
    auto at = last->integer(0);
    // A mark may be had for it: once it is settled, the table's highest
    // row may fall below it, and a post kept then must not take it.
    if (at) noted_row(*at);
    return at;
}

// The lower bound is exclusive and the upper one inclusive, so the last row handled can be passed
// as the next `after`.
CoreResult<std::vector<KeptPost>> kept_between(const usage_store::UsageStore& store, int64_t after, int64_t upto,
                                               std::size_t most) {
    auto db = usage_store::schema::connect(store.path());
    if (!db) return std::unexpected(db.error());
    auto list = db->prepare(
        "SELECT rowid, post_key, source_tool, batch_json FROM usage_pending_posts "
        "WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT ?3");
    if (!list) return std::unexpected(list.error());
    if (auto st = list->bind(1, after); !st) return std::unexpected(st.error());
    if (auto st = list->bind(2, upto); !st) return std::unexpected(st.error());
    if (auto st = list->bind(3, static_cast<int64_t>(most)); !st) return std::unexpected(st.error());
    std::vector<KeptPost> posts;
    for (;;) {
        auto row = list->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto at = list->integer(0);
        auto key = list->text(1);
        auto tool = list->text(2);
        auto text = list->text(3);
        // A row left out here or below has already counted towards the LIMIT. With `most` 3 and
        // rows 4, 5 and 6, an unreadable 5 gives two posts, so a short or empty result does not
        // prove that the line has ended.
        if (!at || !key || !tool || !text) continue;
        auto batch = json::from_text<usage_attribution::NormalizedBatch>(*text);
        if (batch) posts.push_back(KeptPost{*at, PendingPost{std::move(*key), std::move(*tool), std::move(*batch)}});
    }
    return posts;
}

}  // namespace velmont_core::usage_pending
