/*
 * Answers the usage statistics from SQLite, mostly from the rolled-up tables that usage_rollups
 * names, and for today's ranking from the single events. The plain counts run one grouped
 * statement each. Both rankings fold statement rows into RankedGroup values by group_key, let
 * leaders pick the first ones, and have top_row name them from the item lookup before their
 * per-tool buckets are attached. A `range` argument is pasted into the SQL as it stands behind a
 * WHERE condition, so it must be empty or a further " AND ..." condition.
 */
#include "usage/usage_queries.hpp"

#include <algorithm>
#include <unordered_map>

#include "json/write.hpp"
#include "usage/usage_rollups.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_store::queries {

namespace {

// The workspace root of a total, NULL where the rows had none.
constexpr std::string_view root_column = "CASE WHEN root_is_null THEN NULL ELSE workspace_root END";

// Puts nothing between the parts, so each literal has to bring the spaces it needs at its ends.
std::string sql_of(std::initializer_list<std::string_view> parts) {
    std::string sql;
    for (std::string_view p : parts) sql.append(p);
    return sql;
}

// Rows of (label, count); a NULL label fails the whole statement.
template <class Bucket>
CoreResult<std::vector<Bucket>> labelled_counts(sqlite_db::Connection& db, const std::string& sql) {
    // Bucket must be buildable from a label and a 32-bit count, in that order. Without an ORDER BY
    // in the statement, the buckets come in no promised order.
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Bucket> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto label = stmt->text(0);
        if (!label) return std::unexpected(label.error());
        auto n = stmt->integer(1);
        if (!n) return std::unexpected(n.error());
        out.push_back(Bucket{std::move(*label), static_cast<uint32_t>(*n)});
    }
    return out;
}

// Unknown kinds share 99 and so sort behind the known ones.
int kind_rank(std::string_view kind) {
    if (kind == "skill") return 0;
    if (kind == "command") return 1;
    if (kind == "agent") return 2;
    return 99;
}

// Columns (scope, root, capability) and from `first` on (tool, count,
// successes, failures, latest time stamp).
struct ToolGroup {
    std::string scope;
    std::optional<std::string> root;
    std::string id;
    UsageToolBucket bucket;
};

// The group's identity is read from columns 0 to 2 and the bucket from five columns starting at
// `first`. The columns are read before the checks, so when several fail, the leftmost one's error
// is returned.
CoreResult<ToolGroup> read_tool_group(const sqlite_db::Statement& s, int first) {
    ToolGroup g;
    auto scope = s.text(0);
    auto root = s.optional_text(1);
    auto id = s.text(2);
    auto tool = s.text(first);
    auto n = s.integer(first + 1);
    auto ok = s.integer(first + 2);
    auto failed = s.integer(first + 3);
    auto last = s.optional_text(first + 4);
    if (!scope) return std::unexpected(scope.error());
    if (!root) return std::unexpected(root.error());
    if (!id) return std::unexpected(id.error());
    if (!tool) return std::unexpected(tool.error());
    if (!n) return std::unexpected(n.error());
    if (!ok) return std::unexpected(ok.error());
    if (!failed) return std::unexpected(failed.error());
    if (!last) return std::unexpected(last.error());
    g.scope = std::move(*scope);
    g.root = std::move(*root);
    g.id = std::move(*id);
    g.bucket = {std::move(*tool), static_cast<uint32_t>(*n), static_cast<uint32_t>(*ok),
                static_cast<uint32_t>(*failed), std::move(*last)};
    return g;
}

// One ranked group of (scope, root, capability), named after its
// installed item when the lookup has it, else after its rows; none for a
// group of no skill, agent or command that the lookup lacks.
struct RankedGroup {
    std::string scope;
    std::optional<std::string> root;
    std::string id;
    // Like relative_path, used when the lookup lacks the item. Rows of one group may disagree on
    // it, and the largest text wins, which keeps the result independent of row order.
    std::optional<std::string> skill_name;
    std::optional<std::string> relative_path;
    uint32_t count = 0;
    std::optional<std::string> last_used_at;
};

// Takes the group by value and empties it, so a caller that still needs the scope, root or id must
// use them before the call.
std::optional<UsageTopRow> top_row(RankedGroup g, const ItemLookup& lookup) {
    const bool workspace = g.scope == "workspace";
    UsageTopRow r;
    if (auto found = lookup.find(row_identity_key(g.scope, g.root, g.id)); found != lookup.end()) {
        const CapabilityItem& item = *found->second;
        r.capability_id = item.id;
        r.name = item.name;
        r.kind = item.kind;
        r.source_label = item.source_label;
        r.relative_path = json::lossy_utf8(item.relative_path.string());
    } else {
        // Without an installed item, the kind has to come from the id itself; an id that gives
        // none drops the group from the ranking.
        auto kind = capability_kind_from_id(g.id);
        if (!kind) return std::nullopt;
        r.kind = *kind;
        r.name = g.skill_name ? *g.skill_name : fallback_name(g.id);
        r.source_label = workspace ? "Workspace" : "Local usage history";
        r.relative_path = g.relative_path.value_or("");
        // Moved last, since the kind and the fallback name are both read from the id.
        r.capability_id = std::move(g.id);
    }
    // Any scope text other than "workspace" counts as global.
    r.capability_scope = workspace ? CapabilityScope::Workspace : CapabilityScope::Global;
    r.workspace_root = std::move(g.root);
    r.execution_count = g.count;
    r.last_used_at = std::move(g.last_used_at);
    return r;
}

// Columns (scope, root, capability, largest skill name, largest relative
// path, count, latest time stamp).
CoreResult<RankedGroup> read_ranked_group(const sqlite_db::Statement& s) {
    auto scope = s.text(0);
    auto root = s.optional_text(1);
    auto id = s.text(2);
    auto skill_name = s.optional_text(3);
    auto relative = s.optional_text(4);
    auto n = s.integer(5);
    auto last = s.optional_text(6);
    if (!scope) return std::unexpected(scope.error());
    if (!root) return std::unexpected(root.error());
    if (!id) return std::unexpected(id.error());
    if (!skill_name) return std::unexpected(skill_name.error());
    if (!relative) return std::unexpected(relative.error());
    if (!n) return std::unexpected(n.error());
    if (!last) return std::unexpected(last.error());
    return RankedGroup{std::move(*scope), std::move(*root),     std::move(*id),  std::move(*skill_name),
                       std::move(*relative), static_cast<uint32_t>(*n), std::move(*last)};
}

// Does for folded rows what SQL's MAX does within a statement: a missing value never replaces one
// that is there. "build" then "deploy" keeps "deploy", and "build" then none keeps "build". The
// comparison is by text, for time stamps too.
void keep_larger(std::optional<std::string>& kept, std::optional<std::string> seen) {
    if (seen && (!kept || *kept < *seen)) kept = std::move(seen);
}

bool by_tool(const UsageToolBucket& a, const UsageToolBucket& b) { return a.source_tool < b.source_tool; }

// The statements group by the stored scope, root and capability: a NULL
// root and an empty one are groups of their own.
std::string group_key(const RankedGroup& g) {
    // The NUL characters keep neighbouring parts from running together. The letter before the root
    // tells a missing root ("n") from an empty one ("r"), which would otherwise give the same key.
    return g.scope + '\0' + (g.root ? "r" + *g.root : "n") + '\0' + g.id;
}

// The 15 first groups: most used, then by scope, root (none first) and
// id, each compared as text.
std::vector<RankedGroup*> leaders(std::vector<RankedGroup>& groups) {
    // The result points into `groups`, so the vector must not grow or be reordered while the
    // pointers are in use.
    std::vector<RankedGroup*> ranked;
    ranked.reserve(groups.size());
    for (RankedGroup& g : groups) ranked.push_back(&g);
    auto before = [](const RankedGroup* x, const RankedGroup* y) {
        if (x->count != y->count) return x->count > y->count;
        if (x->scope != y->scope) return x->scope < y->scope;
        // The roots differ here, so at most one is missing: a missing x goes first, a missing y
        // makes this false, and two present ones compare as text.
        if (x->root != y->root) return !x->root || (y->root && *x->root < *y->root);
        return x->id < y->id;
    };
    // Only the leading part is put in order: of 40 groups the first 15 are sorted and the rest cut
    // off, while 3 groups are all kept. Scope, root and id together are unique among the groups,
    // so there are no ties and the choice is the same on each run.
    const std::size_t kept = std::min<std::size_t>(ranked.size(), 15);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), before);
    ranked.resize(kept);
    return ranked;
}

}  // namespace

// The sums skip the NULL that a CASE without ELSE gives, and coalesce turns a sum over nothing
// into 0. With 5 resolved terminal events and 2 unresolved others, the counts are total 7,
// terminal 5, resolved 5 and unresolved 2.
CoreResult<EventCounts> query_event_counts(sqlite_db::Connection& db, std::string_view range) {
    auto stmt = db.prepare(sql_of(
        {"SELECT coalesce(sum(event_count), 0), coalesce(sum(CASE WHEN event_type IN (", terminal_sql_filter(),
         ") THEN event_count END), 0), coalesce(sum(CASE WHEN resolved THEN event_count END), 0), "
         "coalesce(sum(CASE WHEN NOT resolved THEN event_count END), 0) FROM ",
         usage_rollups::daily_events, " WHERE 1=1", range}));
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    EventCounts c;
    // In the order of the selected columns, which the loop relies on. The step above always finds
    // a row, because an aggregate without GROUP BY yields one even for an empty table.
    uint32_t* fields[] = {&c.total, &c.terminal, &c.resolved, &c.unresolved};
    for (int i = 0; i < 4; ++i) {
        auto n = stmt->integer(i);
        if (!n) return std::unexpected(n.error());
        *fields[i] = static_cast<uint32_t>(*n);
    }
    return c;
}

CoreResult<std::vector<UsageKindBucket>> query_kind_buckets(sqlite_db::Connection& db, std::string_view range) {
    // Leaves unresolved events out. The order is open until sort_kind_buckets is applied.
    return labelled_counts<UsageKindBucket>(
        db, sql_of({"SELECT kind, sum(event_count) FROM ", usage_rollups::daily_events,
                    " WHERE resolved AND event_type IN (", terminal_sql_filter(), ")", range, " GROUP BY kind"}));
}

CoreResult<std::vector<UsageSourceBucket>> query_source_buckets(sqlite_db::Connection& db, std::string_view range) {
    // Counts unresolved events as well, so these buckets can add up to more than the kind buckets
    // of the same range.
    return labelled_counts<UsageSourceBucket>(
        db, sql_of({"SELECT source_tool, sum(event_count) FROM ", usage_rollups::daily_events,
                    " WHERE event_type IN (", terminal_sql_filter(), ")", range, " GROUP BY source_tool"}));
}

CoreResult<std::vector<UsageDayBucket>> query_day_buckets(sqlite_db::Connection& db, std::string_view range) {
    // Events flagged as having no day are left out, so the days can add up to less than the
    // terminal count.
    return labelled_counts<UsageDayBucket>(
        db, sql_of({"SELECT day, sum(event_count) FROM ", usage_rollups::daily_events, " WHERE event_type IN (",
                    terminal_sql_filter(), ") AND NOT day_is_null", range, " GROUP BY day"}));
}

CoreResult<std::vector<UsageWorkspaceBucket>> query_workspace_buckets(sqlite_db::Connection& db,
                                                                      std::string_view range) {
    // Sums execution_count from a table of its own, and the statement applies no event type filter
    // to it.
    return labelled_counts<UsageWorkspaceBucket>(
        db, sql_of({"SELECT workspace, sum(execution_count) FROM ", usage_rollups::daily_workspaces, " WHERE 1=1",
                    range, " GROUP BY workspace"}));
}

void sort_kind_buckets(std::vector<UsageKindBucket>& buckets) {
    // Stable, so kinds that share rank 99 keep the order they came in.
    std::stable_sort(buckets.begin(), buckets.end(), [](const UsageKindBucket& a, const UsageKindBucket& b) {
        return kind_rank(a.kind) < kind_rank(b.kind);
    });
}

std::string fallback_name(std::string_view capability_id) {
    // Takes what follows the last ':' or '/' and strips each trailing ".md":
    // "agent:team/review.md" gives "review", and so does "review.md.md". An id without a separator
    // is used whole, and one that ends in a separator gives an empty name.
    std::size_t cut = capability_id.find_last_of(":/");
    std::string_view last = cut == std::string_view::npos ? capability_id : capability_id.substr(cut + 1);
    while (last.ends_with(".md")) last.remove_suffix(3);
    return std::string(last);
}

CoreResult<CapabilityUsage> query_capability_usage(sqlite_db::Connection& db, std::string_view range,
                                                   const ItemLookup& lookup) {
    // The table holds rows by day, so one capability can come back many times; the loop below adds
    // them up instead of a GROUP BY.
    auto stmt = db.prepare(sql_of({"SELECT capability_scope, ", root_column,
                                   ", capability_id, skill_name, capability_relative_path, execution_count, "
                                   "last_used_at FROM ",
                                   usage_rollups::daily_capabilities, " WHERE 1=1", range}));
    if (!stmt) return std::unexpected(stmt.error());
    std::unordered_map<std::string, std::size_t> index;
    std::vector<RankedGroup> groups;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto day = read_ranked_group(*stmt);
        if (!day) return std::unexpected(day.error());
        // The group's future position is stored before it is pushed, so `index` and `groups` stay
        // in step. Two days with counts 3 and 4 end as one group with 7.
        auto [at, added] = index.try_emplace(group_key(*day), groups.size());
        if (added) {
            groups.push_back(std::move(*day));
            continue;
        }
        RankedGroup& g = groups[at->second];
        g.count += day->count;
        keep_larger(g.last_used_at, std::move(day->last_used_at));
        keep_larger(g.skill_name, std::move(day->skill_name));
        keep_larger(g.relative_path, std::move(day->relative_path));
    }

    CapabilityUsage usage;
    // Must run before the ranking, where top_row moves the strings out of the groups. It covers
    // the groups that miss the first 15 or cannot be named, too.
    for (const RankedGroup& g : groups) usage.used.insert(row_identity_key(g.scope, g.root, g.id));

    // Only the ranked rows need their tools: one look-up each.
    auto buckets = db.prepare(sql_of(
        {"SELECT capability_scope, ", root_column, ", capability_id, source_tool, sum(execution_count), "
         "sum(success_count), sum(failure_count), max(last_used_at) FROM ",
         usage_rollups::daily_tools,
         " WHERE capability_scope = ?1 AND root_is_null = ?2 AND workspace_root = ?3 AND capability_id = ?4", range,
         " GROUP BY source_tool ORDER BY source_tool"}));
    if (!buckets) return std::unexpected(buckets.error());
    for (RankedGroup* g : leaders(groups)) {
        // One prepared statement serves each leader in turn; SQLite refuses new bindings on a
        // statement that has been stepped and not reset.
        buckets->reset();
        // In SQL, "= NULL" matches nothing, so a missing root is asked for as root_is_null = 1
        // with an empty workspace_root. An empty root that is present binds 0 and stays a separate
        // group. The values are bound before top_row takes them out of the group.
        CoreResult<void> bound[] = {buckets->bind(1, g->scope), buckets->bind(2, int64_t{!g->root}),
                                    buckets->bind(3, g->root.value_or("")), buckets->bind(4, g->id)};
        for (auto& b : bound)
            if (!b) return std::unexpected(b.error());
        auto row = top_row(std::move(*g), lookup);
        // A leader that cannot be named is not replaced by the next group: with 2 such among 15,
        // the list has 13 rows.
        if (!row) continue;
        for (;;) {
            auto b = buckets->step();
            if (!b) return std::unexpected(b.error());
            if (!*b) break;
            auto tools = read_tool_group(*buckets, 3);
            if (!tools) return std::unexpected(tools.error());
            row->tool_buckets.push_back(std::move(tools->bucket));
        }
        usage.top.push_back(std::move(*row));
    }
    return usage;
}

CoreResult<std::vector<UsageTopRow>> query_today_top_capabilities(sqlite_db::Connection& db,
                                                                  const ItemLookup& lookup) {
    // The uses SQLite reads as times of the current local day, found in the
    // index of recent uses. A stamp in the program's own form (that
    // strftime() gives back unchanged) sorts as its time, so it lies between
    // the day's first moment and the next day's, written in that form. Any
    // other stamp of the day is written with an offset of at most 14:59 and
    // was at most 25 hours ago, so its own date is at or after the date of
    // 40 hours ago.
    constexpr std::string_view own_form =
        "length(timestamp) = 20 AND substr(timestamp, 11, 1) = 'T' AND substr(timestamp, 20, 1) = 'Z' "
        "AND timestamp = strftime('%Y-%m-%dT%H:%M:%SZ', timestamp)";
    // Used for both halves of the statement below, and ends in AND so that each half can add its
    // own time condition. INDEXED BY makes SQLite reject the statement, rather than scan the
    // table, when that index cannot be used.
    const std::string uses = sql_of(
        {"SELECT capability_scope, workspace_root, capability_id, source_tool, success, timestamp, skill_name, "
         "capability_relative_path FROM usage_events INDEXED BY ",
         usage_rollups::recent_uses_index, " WHERE capability_id IS NOT NULL AND event_type IN (",
         terminal_sql_filter(), ") AND "});
    // The halves split on the stamp's form, so no event is in both, and UNION ALL keeps events
    // with equal columns, which must count separately. Two hours ahead of UTC, the first half runs
    // from 22:00Z of the day before to 22:00Z today. The outer WHERE then settles the local day
    // for both. An event whose success is NULL counts as a use but as neither success nor failure.
    auto stmt = db.prepare(sql_of(
        {"SELECT capability_scope, workspace_root, capability_id, source_tool, COUNT(*), "
         "SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), "
         "MAX(timestamp), MAX(skill_name), MAX(capability_relative_path) FROM (",
         uses,
         "timestamp >= strftime('%Y-%m-%dT%H:%M:%SZ', date('now', 'localtime'), 'utc') "
         "AND timestamp < strftime('%Y-%m-%dT%H:%M:%SZ', date('now', 'localtime'), '+1 day', 'utc') AND ",
         own_form, " UNION ALL ", uses, "timestamp >= date('now', '-40 hours') AND NOT (", own_form,
         ")) WHERE date(timestamp, 'localtime') = date('now', 'localtime') "
         "GROUP BY capability_scope, workspace_root, capability_id, source_tool"}));
    if (!stmt) return std::unexpected(stmt.error());

    std::unordered_map<std::string, std::size_t> index;
    std::vector<RankedGroup> groups;
    // Runs parallel to `groups`: the buckets at a position belong to the group at that position.
    std::vector<std::vector<UsageToolBucket>> buckets;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto tools = read_tool_group(*stmt, 3);
        if (!tools) return std::unexpected(tools.error());
        auto skill_name = stmt->optional_text(8);
        auto relative = stmt->optional_text(9);
        if (!skill_name) return std::unexpected(skill_name.error());
        if (!relative) return std::unexpected(relative.error());
        // The count and time stamp are copied, not moved, because the bucket itself is stored
        // further down.
        RankedGroup one{std::move(tools->scope), std::move(tools->root), std::move(tools->id), std::move(*skill_name),
                        std::move(*relative), tools->bucket.execution_count, tools->bucket.last_used_at};
        auto [at, added] = index.try_emplace(group_key(one), groups.size());
        if (added) {
            groups.push_back(std::move(one));
            buckets.emplace_back();
        } else {
            RankedGroup& g = groups[at->second];
            g.count += one.count;
            keep_larger(g.last_used_at, std::move(one.last_used_at));
            keep_larger(g.skill_name, std::move(one.skill_name));
            keep_larger(g.relative_path, std::move(one.relative_path));
        }
        // The statement groups by tool, so each row is a bucket of its own and needs no merging.
        // Three uses by one tool and two by another give one group with count 5 and two buckets.
        buckets[at->second].push_back(std::move(tools->bucket));
    }

    std::vector<UsageTopRow> rows;
    for (RankedGroup* g : leaders(groups)) {
        // The pointer's distance from the start of `groups` is the group's position, which finds
        // its buckets.
        auto& tools = buckets[static_cast<std::size_t>(g - groups.data())];
        auto row = top_row(std::move(*g), lookup);
        if (!row) continue;
        // The statement promises no order, so the tools are sorted here; query_capability_usage
        // gets the same order from its ORDER BY.
        std::stable_sort(tools.begin(), tools.end(), by_tool);
        row->tool_buckets = std::move(tools);
        rows.push_back(std::move(*row));
    }
    return rows;
}

CoreResult<std::vector<CapabilityToolTotal>> query_capability_tool_totals(sqlite_db::Connection& db) {
    // The table's rows are passed on without summing: a capability used through two tools gives
    // two entries. Sorting root_is_null downwards puts a missing root before an empty one, as
    // leaders does.
    auto stmt = db.prepare(sql_of({"SELECT capability_scope, ", root_column,
                                   ", capability_id, source_tool, execution_count, success_count, failure_count, "
                                   "last_used_at FROM ",
                                   usage_rollups::totals,
                                   " ORDER BY capability_scope, root_is_null DESC, workspace_root, capability_id, "
                                   "source_tool"}));
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<CapabilityToolTotal> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto group = read_tool_group(*stmt, 3);
        if (!group) return std::unexpected(group.error());
        out.push_back({std::move(group->scope), std::move(group->root), std::move(group->id), std::move(group->bucket)});
    }
    return out;
}

}  // namespace velmont_core::usage_store::queries
