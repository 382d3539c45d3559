/*
 * Matches stored usage rows to installed items and answers the store's requests about them, from
 * plain counts to the whole dashboard. Items and rows are turned into the same text key, so a row
 * finds its item by one hash lookup. Each store method works on a connection opened for that call
 * and returns the first error it meets. A caller resolving old rows takes the upper bound from
 * unresolved_upto, pages through unresolved_references, and writes its findings with
 * reconcile_resolution. The dashboard collects the results of the grouped statements first and
 * sorts and assembles them only once none of them failed.
 */
#include "usage/usage_read.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "json/write.hpp"
#include "usage/usage_queries.hpp"
#include "usage/usage_rollups.hpp"
#include "usage/usage_schema.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_store {

namespace {

constexpr std::string_view workspace_prefix = "ws::";

// The NUL between the parts keeps root and id apart, so "/a" with "b" and "/ab" with "" give
// different keys. Items and rows both go through here; a change to the layout must reach both or
// nothing matches.
std::string identity_key(bool workspace, std::string_view root, std::string_view id) {
    std::string key = workspace ? "workspace" : "global";
    key.push_back('\0');
    key.append(root);
    key.push_back('\0');
    key.append(id);
    return key;
}

// Takes the first column of the first row. A statement that yields no row counts as 0, not as an
// error.
CoreResult<uint32_t> count(sqlite_db::Connection& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0u;
    auto n = stmt->integer(0);
    if (!n) return std::unexpected(n.error());
    return static_cast<uint32_t>(*n);
}

CoreResult<uint32_t> count_at(const fs::path& path, const std::string& sql) {
    auto db = schema::connect(path);
    if (!db) return std::unexpected(db.error());
    return count(*db, sql);
}

// Compares as text, which follows time as long as the stamps share one format: "2024-05-02T08"
// replaces "2024-05-01T23". A missing new value leaves the kept one alone.
void keep_latest(std::optional<std::string>& current, const std::optional<std::string>& seen) {
    if (seen && (!current || *current < *seen)) current = seen;
}

// Largest count first. Being stable, it leaves buckets with equal counts in the order the
// statement returned them.
template <class T>
void sort_by_count(std::vector<T>& buckets) {
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const T& a, const T& b) { return a.execution_count > b.execution_count; });
}

}  // namespace

// An item "ws::skill:lint" becomes stored id "skill:lint" with its source's rel_home as root. An
// item without the prefix gets no root even when its source is "workspace", so it matches only
// rows whose root is NULL or empty.
UsageCapabilityQuery UsageCapabilityQuery::from_item(const CapabilityItem& item) {
    UsageCapabilityQuery q;
    q.item_id = item.id;
    if (item.id.starts_with(workspace_prefix)) {
        q.stored_id = item.id.substr(workspace_prefix.size());
        q.item_root = item.source.rel_home;
        q.workspace_scope = true;
    } else {
        q.stored_id = item.id;
        q.workspace_scope = item.source_id == "workspace";
    }
    return q;
}

std::string item_usage_identity_key(const CapabilityItem& item) {
    UsageCapabilityQuery q = UsageCapabilityQuery::from_item(item);
    return identity_key(q.workspace_scope, q.item_root.value_or(""), q.stored_id);
}

// Folding a NULL root into the empty one means that two stored groups, one of each sort, can
// arrive at the same key; callers therefore add up instead of assigning.
std::string row_identity_key(std::string_view scope, const std::optional<std::string>& workspace_root,
                             std::string_view capability_id) {
    return identity_key(scope == "workspace", workspace_root.value_or(""), capability_id);
}

bool is_countable(const CapabilityItem& item) {
    return item.kind == CapabilityKind::Skill || item.kind == CapabilityKind::Agent ||
           item.kind == CapabilityKind::Command;
}

// Built once, on the first call, and shared by reference afterwards. The text is also written into
// the rollup triggers and the index of recent uses when they are created, so changing the list
// does not by itself change a database that already has them.
const std::string& terminal_sql_filter() {
    static const std::string filter = [] {
        static constexpr std::array<std::string_view, 6> terminal{"PostToolUse",  "PostToolUseFailure",
                                                                  "PostSkillUse", "PostAgentUse",
                                                                  "CommandPaletteUse", "McpToolComplete"};
        std::string text;
        for (std::string_view t : terminal) {
            if (!text.empty()) text.push_back(',');
            text.append("'").append(t).append("'");
        }
        return text;
    }();
    return filter;
}

// The leading " AND " needs a condition before it in the statement. usage_rollups::range_filter
// recognises the text by its beginning " AND timestamp " and swaps the column name, so these
// strings must keep exactly that start.
std::string_view range_sql_filter(UsageDateRange range) {
    switch (range) {
        case UsageDateRange::Today: return " AND timestamp >= datetime('now', '-1 days')";
        case UsageDateRange::Last7Days: return " AND timestamp >= datetime('now', '-7 days')";
        case UsageDateRange::Last30Days: return " AND timestamp >= datetime('now', '-30 days')";
        case UsageDateRange::Last90Days: return " AND timestamp >= datetime('now', '-90 days')";
        case UsageDateRange::AllTime: return "";
    }
    // Reached only by a value outside the enumerators, which is then treated as all time.
    return "";
}

// Counts the rows themselves, whatever their event type. This and the two counts below run on
// separate connections, so resolved plus unresolved equals the total only if nothing is written
// between the calls.
CoreResult<uint32_t> UsageStore::event_count() const {
    return count_at(path_, "SELECT COUNT(*) FROM usage_events");
}

CoreResult<uint32_t> UsageStore::resolved_event_count() const {
    return count_at(path_, "SELECT COUNT(*) FROM usage_events WHERE capability_id IS NOT NULL");
}

CoreResult<uint32_t> UsageStore::unresolved_event_count() const {
    return count_at(path_, "SELECT COUNT(*) FROM usage_events WHERE capability_id IS NULL");
}

// Covers rows of any event type, one summary per source tool. A group has at least one row, so
// neither sum can be NULL, while the latest time stamp is read as optional because MAX over
// nothing but NULLs is NULL.
CoreResult<std::vector<UsageToolDiagnosticSummary>> UsageStore::tool_diagnostics() const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(
        "SELECT source_tool, MAX(timestamp), SUM(CASE WHEN capability_id IS NOT NULL THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN capability_id IS NULL THEN 1 ELSE 0 END) FROM usage_events GROUP BY source_tool "
        "ORDER BY source_tool");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<UsageToolDiagnosticSummary> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto tool = stmt->text(0);
        auto last = stmt->optional_text(1);
        auto resolved = stmt->integer(2);
        auto unresolved = stmt->integer(3);
        // The columns are checked before any of them is moved out, so a failed read never leaves a
        // half-filled summary in the result.
        if (!tool) return std::unexpected(tool.error());
        if (!last) return std::unexpected(last.error());
        if (!resolved) return std::unexpected(resolved.error());
        if (!unresolved) return std::unexpected(unresolved.error());
        out.push_back({std::move(*tool), std::move(*last), static_cast<uint32_t>(*resolved),
                       static_cast<uint32_t>(*unresolved)});
    }
    return out;
}

namespace {

// The test on capability_id has to stay first: unresolved_references puts a "+" directly before
// this text, and that plus must fall on the capability column to keep SQLite from using its index.
constexpr std::string_view names_a_skill =
    "capability_id IS NULL AND skill_name IS NOT NULL AND trim(skill_name) != ''";

}  // namespace

// Gives the upper bound for a walk through the unresolved rows. If any row qualifies, the answer
// is the largest rowid of the whole table, not of the qualifying rows: with rows 1 to 40 and only
// row 12 open it is 40. With none open it is 0.
CoreResult<int64_t> UsageStore::unresolved_upto() const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare("SELECT CASE WHEN EXISTS (SELECT 1 FROM usage_events WHERE " + std::string(names_a_skill) +
                            ") THEN (SELECT max(rowid) FROM usage_events) ELSE 0 END");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    return stmt->integer(0);
}

// Returns at most `most` rows with after < rowid <= upto. The last field of a reference is its
// rowid, to be passed as the next `after`: with matches at 5, 9 and 12 and pages of two, the first
// page ends at 9 and the next holds 12. Since the position is a rowid and not an offset, rows
// resolved between two pages do not shift the later ones.
CoreResult<std::vector<UnresolvedUsageReference>> UsageStore::unresolved_references(int64_t after, int64_t upto,
                                                                                    std::size_t most) const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    // Walked by row from where the last page ended, never through the index
    // on the capability, which holds them in another order: each page would
    // read and sort every unresolved row after it again.
    auto stmt = db->prepare(
        "SELECT dedupe_hash, source_tool, skill_name, COALESCE(workspace_root, workspace), rowid FROM usage_events "
        "WHERE +" + std::string(names_a_skill) + " AND rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT ?3");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->bind(1, after); !st) return std::unexpected(st.error());
    if (auto st = stmt->bind(2, upto); !st) return std::unexpected(st.error());
    if (auto st = stmt->bind(3, static_cast<int64_t>(most)); !st) return std::unexpected(st.error());
    std::vector<UnresolvedUsageReference> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto hash = stmt->text(0);
        auto tool = stmt->text(1);
        auto skill = stmt->text(2);
        // Root first, else workspace; it stays empty when the row has neither.
        auto workspace = stmt->optional_text(3);
        auto at = stmt->integer(4);
        if (!hash) return std::unexpected(hash.error());
        if (!tool) return std::unexpected(tool.error());
        if (!skill) return std::unexpected(skill.error());
        if (!workspace) return std::unexpected(workspace.error());
        if (!at) return std::unexpected(at.error());
        out.push_back({std::move(*hash), std::move(*tool), std::move(*skill), std::move(*workspace), *at});
    }
    return out;
}

// The test for a NULL capability_id lets the first resolution win: a second call for the same hash
// changes nothing and returns false, as does an unknown hash. The update also fires the rollup
// trigger, which moves the row from the unresolved totals to those of its capability.
CoreResult<bool> UsageStore::reconcile_resolution(std::string_view dedupe_hash, std::string_view capability_id,
                                                  CapabilityScope scope,
                                                  const std::optional<std::string>& workspace_root,
                                                  const std::optional<std::string>& capability_relative_path) const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(
        "UPDATE usage_events SET capability_id = ?1, capability_scope = ?2, workspace_root = ?3, "
        "capability_relative_path = ?4 WHERE dedupe_hash = ?5 AND capability_id IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    // The five binds run in order before any is checked; the loop then reports the first that
    // failed, and the statement is not run.
    CoreResult<void> bound[] = {stmt->bind(1, capability_id), stmt->bind(2, wire_name(scope)),
                                stmt->bind(3, workspace_root), stmt->bind(4, capability_relative_path),
                                stmt->bind(5, dedupe_hash)};
    for (auto& b : bound)
        if (!b) return std::unexpected(b.error());
    if (auto st = stmt->run(); !st) return std::unexpected(st.error());
    // This has to be the number of rows the UPDATE itself changed, without those the trigger
    // writes into the totals.
    return db->changes() == 1;
}

// Deletes the unresolved rows that names_a_skill leaves out, the ones unresolved_references would
// never offer for resolution. Rows with a usable skill name stay. The delete trigger takes the
// removed rows out of the totals as well.
CoreResult<uint32_t> UsageStore::purge_unattributed_events() const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    if (auto st = db->exec("DELETE FROM usage_events WHERE capability_id IS NULL AND "
                           "(skill_name IS NULL OR trim(skill_name) = '')");
        !st)
        return std::unexpected(st.error());
    return static_cast<uint32_t>(db->changes());
}

// Makes an empty entry per identity, adds the stored totals to it, then drops the entries without
// uses. Totals of capabilities not among the items are skipped.
CoreResult<std::vector<UsageStats>> UsageStore::query_stats_for_items(std::span<const CapabilityItem> items) const {
    // Identity key to its entry; the keys in the order first seen, so that
    // the answer does not depend on the hash table's order.
    std::unordered_map<std::string, std::size_t> index;
    std::vector<UsageStats> entries;
    for (const CapabilityItem& item : items) {
        if (!is_countable(item)) continue;
        UsageStats fresh;
        fresh.capability_id = item.id;
        // entries.size() is the slot the push_back below will fill. When a key comes again the
        // later item replaces the entry but keeps its slot, so the answer carries the last item's
        // id.
        auto [at, added] = index.try_emplace(item_usage_identity_key(item), entries.size());
        if (added) entries.push_back(std::move(fresh));
        else entries[at->second] = std::move(fresh);
    }
    // With no countable item the answer is known without opening the database.
    if (entries.empty()) return std::vector<UsageStats>{};

    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    auto totals = queries::query_capability_tool_totals(*db);
    if (!totals) return std::unexpected(totals.error());
    for (auto& t : *totals) {
        auto at = index.find(row_identity_key(t.capability_scope, t.workspace_root, t.capability_id));
        if (at == index.end()) continue;
        UsageStats& stats = entries[at->second];
        // One entry collects a total per source tool: 3 uses from one tool and 2 from another give
        // 5, with two tool buckets.
        stats.execution_count += t.bucket.execution_count;
        stats.success_count += t.bucket.success_count;
        stats.failure_count += t.bucket.failure_count;
        keep_latest(stats.last_used_at, t.bucket.last_used_at);
        stats.tool_buckets.push_back(std::move(t.bucket));
    }

    // Only now may entries be removed or reordered, since `index` holds positions in this vector.
    std::erase_if(entries, [](const UsageStats& s) { return s.execution_count == 0; });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const UsageStats& a, const UsageStats& b) { return a.capability_id < b.capability_id; });
    for (UsageStats& s : entries)
        std::stable_sort(s.tool_buckets.begin(), s.tool_buckets.end(),
                         [](const UsageToolBucket& a, const UsageToolBucket& b) { return a.source_tool < b.source_tool; });
    return entries;
}

// Items count one by one, traced capabilities by distinct key: two used items sharing a key give 2
// installed, 1 traced and 0 unused.
CoreResult<UsageDashboard> UsageStore::query_dashboard(std::span<const CapabilityItem> items,
                                                       UsageDateRange range) const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    // This condition is written for the totals' "stamp" column and goes to the range statements
    // only; today's list takes none.
    const std::string filter = usage_rollups::range_filter(range);

    // countable and countable_keys run in parallel, one key per item at the same position. The
    // lookup holds pointers into `items`, so the caller's span must stay alive during the call.
    std::vector<const CapabilityItem*> countable;
    std::vector<std::string> countable_keys;
    ItemLookup lookup;
    for (const CapabilityItem& item : items) {
        if (!is_countable(item)) continue;
        countable.push_back(&item);
        countable_keys.push_back(item_usage_identity_key(item));
        lookup.insert_or_assign(countable_keys.back(), &item);
    }

    UsageDashboard d;
    auto counts = queries::query_event_counts(*db, filter);
    if (!counts) return std::unexpected(counts.error());
    auto& o = d.overview;
    o.total_events = counts->total;
    o.terminal_events = counts->terminal;
    o.resolved_events = counts->resolved;
    o.unresolved_events = counts->unresolved;

    auto kinds = queries::query_kind_buckets(*db, filter);
    if (!kinds) return std::unexpected(kinds.error());
    // Uses of other kinds leave this chart but still count in the overview's totals.
    std::erase_if(*kinds, [](const UsageKindBucket& b) { return b.kind == "other"; });
    auto sources = queries::query_source_buckets(*db, filter);
    if (!sources) return std::unexpected(sources.error());
    auto days = queries::query_day_buckets(*db, filter);
    if (!days) return std::unexpected(days.error());
    auto workspaces = queries::query_workspace_buckets(*db, filter);
    if (!workspaces) return std::unexpected(workspaces.error());
    auto usage = queries::query_capability_usage(*db, filter, lookup);
    if (!usage) return std::unexpected(usage.error());
    const auto& used = usage->used;

    for (const auto& [key, item] : lookup)
        if (used.contains(key)) ++o.traced_capabilities;
    // Goes by position and not by lookup, so that of several unused items with one key each gets
    // its own row.
    for (std::size_t i = 0; i < countable.size(); ++i) {
        if (used.contains(countable_keys[i])) continue;
        const CapabilityItem& item = *countable[i];
        d.unused_capabilities.push_back({item.id, item.name, item.kind, item.source_label,
                                         json::lossy_utf8(item.relative_path.string())});
    }
    o.installed_countable = static_cast<uint32_t>(countable.size());
    o.unused_countable = static_cast<uint32_t>(d.unused_capabilities.size());

    auto today = queries::query_today_top_capabilities(*db, lookup);
    if (!today) return std::unexpected(today.error());

    queries::sort_kind_buckets(*kinds);
    sort_by_count(*sources);
    std::stable_sort(days->begin(), days->end(),
                     [](const UsageDayBucket& a, const UsageDayBucket& b) { return a.day < b.day; });
    sort_by_count(*workspaces);
    // Groups by the kind's library folder, then by name; items equal in both keep the order they
    // were given in.
    std::stable_sort(d.unused_capabilities.begin(), d.unused_capabilities.end(),
                     [](const UsageUnusedRow& a, const UsageUnusedRow& b) {
                         std::string_view fa = library_folder(a.kind), fb = library_folder(b.kind);
                         if (fa != fb) return fa < fb;
                         return a.name < b.name;
                     });

    d.by_kind = std::move(*kinds);
    d.by_source_tool = std::move(*sources);
    d.by_day = std::move(*days);
    // Moves only the list out of `usage`; the set that `used` refers to has already served its
    // purpose.
    d.top_capabilities = std::move(usage->top);
    d.today_top_capabilities = std::move(*today);
    d.by_workspace = std::move(*workspaces);
    return d;
}

}  // namespace velmont_core::usage_store
