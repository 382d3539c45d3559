// The dashboard and the statistics over a small fixture database, and
// against the grouped statements over the rows themselves: whatever rows
// were written, updated or deleted, the running totals must answer as the
// statements over the rows do.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "base/managed_copy.hpp"
#include "json/write.hpp"
#include "test_home.hpp"
#include "usage/usage_queries.hpp"
#include "usage/usage_read.hpp"
#include "usage/usage_rollups.hpp"
#include "usage/usage_store.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using usage_store::UsageStore;
using vdeck_test::agent;
using vdeck_test::command;
using vdeck_test::put_row;
using vdeck_test::skill;
namespace queries = usage_store::queries;

// A value that cannot be serialised becomes "?", so the comparison fails with a visible mismatch
// instead of the helper throwing.
std::string json_of(const auto& v) { return json::write(json::to_value(v)).value_or("?"); }

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fractions of a day work, and the product is cut to whole seconds: 0.5 gives 43200 seconds back.
// A negative argument gives a stamp in the future, so -0.2 lies 17280 seconds ahead; the random
// test uses that to reach past the present moment.
std::string days_ago(double days) {
    return managed_copy::format_iso8601(now_seconds() - static_cast<int64_t>(days * 86400));
}

constexpr UsageDateRange all_ranges[] = {UsageDateRange::Today, UsageDateRange::Last7Days, UsageDateRange::Last30Days,
                                         UsageDateRange::Last90Days, UsageDateRange::AllTime};

// GoogleTest builds a new fixture object for each TEST_F, so the store and the rows start afresh
// every time. The expected figures in the test below are worked out by hand from the rows in
// SetUp, so a changed row means going through each range's case again.
class UsageDashboardFixture : public ::testing::Test {
protected:
    UsageStore store;
    // The rule is installed but is not a countable kind: five items are listed here, yet every
    // case expects installed_countable to be 4, and the rule never shows up among the unused.
    std::vector<CapabilityItem> items{skill("pdf"), agent("critic"), command("deploy"), skill("docs"),
                                      vdeck_test::usage_item(CapabilityKind::Rule, "rule:style.md", "style")};
    // A row keeps its columns next to a one-letter name, so expectations can refer to the exact
    // timestamp text that was stored.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    };
    std::vector<Row> rows;

    void SetUp() override {
        // The ages step through the ranges: A, E and G are hours old at most, B and F (3 and 5
        // days) join at seven days, C (10) at thirty, D and H (40 and 60) at ninety, and J (200)
        // only in all time. G has an event type that is not terminal, so it raises the total but
        // no execution count. E has no capability id and is the one unresolved event. H names a
        // capability that is not among the items.
        rows = {
            {"A", {{"capability_id", "skill:pdf"}, {"source_tool", "claude"}, {"event_type", "PostSkillUse"},
                   {"timestamp", days_ago(0)}, {"workspace", "~/proj"}}},
            {"B", {{"capability_id", "skill:pdf"}, {"source_tool", "codex"}, {"event_type", "PostToolUse"},
                   {"timestamp", days_ago(3)}, {"success", "0"}}},
            {"C", {{"capability_id", "agent:critic.md"}, {"source_tool", "codex"}, {"event_type", "PostAgentUse"},
                   {"timestamp", days_ago(10)}}},
            {"D", {{"capability_id", "command:deploy.md"}, {"source_tool", "velmont-deck"},
                   {"event_type", "CommandPaletteUse"}, {"timestamp", days_ago(40)}}},
            {"E", {{"skill_name", "mystery"}, {"source_tool", "cursor"}, {"event_type", "PostToolUse"},
                   {"timestamp", days_ago(2.0 / 24)}, {"workspace", "~/other"}}},
            {"F", {{"capability_id", "rule:style.md"}, {"source_tool", "grok"}, {"event_type", "PostToolUse"},
                   {"timestamp", days_ago(5)}}},
            {"G", {{"capability_id", "skill:pdf"}, {"source_tool", "claude"}, {"event_type", "UserPromptSubmit"},
                   {"timestamp", days_ago(0)}}},
            {"H", {{"capability_id", "skill:gone"}, {"skill_name", "Gone"}, {"source_tool", "kiro"},
                   {"event_type", "PostSkillUse"}, {"timestamp", days_ago(60)}}},
            // Text that SQLite cannot read as a date: it sorts after every
            // datetime() text, so every range holds it, but it has no day.
            {"I", {{"capability_id", "skill:pdf"}, {"source_tool", "claude"}, {"event_type", "PostToolUse"},
                   {"timestamp", "someday"}}},
            {"J", {{"capability_id", "skill:pdf"}, {"source_tool", "codex"}, {"event_type", "PostToolUse"},
                   {"timestamp", days_ago(200)}}},
        };
        // The stamps were computed once, while the table was built, and are read back from it
        // later. Calling days_ago again for the expectations could give a different second, or
        // even a different date.
        for (auto& r : rows) put_row(store, r.columns);
    }

    // Gives the stored timestamp text of a named row, or an empty string when no row has that
    // name.
    std::string stamp(const char* name) {
        for (auto& r : rows)
            if (std::string(r.name) == name)
                for (auto& c : r.columns)
                    if (c.first == "timestamp") return *c.second;
        return "";
    }

    // The day buckets of the named terminal rows, counted from their stamps.
    std::string days_of(std::initializer_list<const char*> names) {
        // The map merges rows that share a date and hands the buckets out in ascending date order,
        // which is the order expected of by_day. A and E usually share a bucket, but soon after
        // midnight E, two hours older, falls on the previous date; counting from the stamps covers
        // both situations.
        std::map<std::string, uint32_t> days;
        for (const char* n : names) ++days[stamp(n).substr(0, 10)];
        std::vector<UsageDayBucket> out;
        for (auto& [d, c] : days) out.push_back({d, c});
        return json_of(out);
    }
};

TEST_F(UsageDashboardFixture, EachRangeCountsTheEventsStampedWithinIt) {
    struct Case {
        UsageDateRange range;
        // Seven numbers in the order built in the loop below: total, terminal, resolved,
        // unresolved, traced, installed countable, unused countable. For Today the events are A,
        // E, G and I, so the total is 4; without G three are terminal; without E three are
        // resolved and one is unresolved; only skill:pdf is traced, which leaves 3 of the 4
        // countable items unused.
        const char* overview;
        const char* by_kind;
        const char* by_source;
        std::string by_day;
        const char* top;
        const char* unused;
    };
    // Each range contains the one before it, so the counts only grow from case to case while the
    // unused list shrinks. Traced capabilities stop at 3 although four ids appear in the top list,
    // because skill:gone is not installed. Equal counts also have a fixed order here: tools go by
    // name, and command comes ahead of agent.
    const Case cases[] = {
        {UsageDateRange::Today, "[4,3,3,1,1,4,3]", R"([{"kind":"skill","executionCount":2}])",
         R"([{"sourceTool":"claude","executionCount":2},{"sourceTool":"cursor","executionCount":1}])",
         days_of({"A", "E"}), "skill:pdf=2(claude:2/2/0)", "agent:critic.md,command:deploy.md,skill:docs"},
        {UsageDateRange::Last7Days, "[6,5,5,1,1,4,3]", R"([{"kind":"skill","executionCount":3}])",
         R"([{"sourceTool":"claude","executionCount":2},{"sourceTool":"codex","executionCount":1},)"
         R"({"sourceTool":"cursor","executionCount":1},{"sourceTool":"grok","executionCount":1}])",
         days_of({"A", "B", "E", "F"}), "skill:pdf=3(claude:2/2/0,codex:1/0/1)",
         "agent:critic.md,command:deploy.md,skill:docs"},
        {UsageDateRange::Last30Days, "[7,6,6,1,2,4,2]",
         R"([{"kind":"skill","executionCount":3},{"kind":"agent","executionCount":1}])",
         R"([{"sourceTool":"claude","executionCount":2},{"sourceTool":"codex","executionCount":2},)"
         R"({"sourceTool":"cursor","executionCount":1},{"sourceTool":"grok","executionCount":1}])",
         days_of({"A", "B", "C", "E", "F"}), "skill:pdf=3(claude:2/2/0,codex:1/0/1) agent:critic.md=1(codex:1/1/0)",
         "command:deploy.md,skill:docs"},
        {UsageDateRange::Last90Days, "[9,8,8,1,3,4,1]",
         R"([{"kind":"skill","executionCount":4},{"kind":"command","executionCount":1},{"kind":"agent","executionCount":1}])",
         R"([{"sourceTool":"claude","executionCount":2},{"sourceTool":"codex","executionCount":2},)"
         R"({"sourceTool":"cursor","executionCount":1},{"sourceTool":"grok","executionCount":1},)"
         R"({"sourceTool":"kiro","executionCount":1},{"sourceTool":"velmont-deck","executionCount":1}])",
         days_of({"A", "B", "C", "D", "E", "F", "H"}),
         "skill:pdf=3(claude:2/2/0,codex:1/0/1) agent:critic.md=1(codex:1/1/0) "
         "command:deploy.md=1(velmont-deck:1/1/0) skill:gone=1(kiro:1/1/0)",
         "skill:docs"},
        {UsageDateRange::AllTime, "[10,9,9,1,3,4,1]",
         R"([{"kind":"skill","executionCount":5},{"kind":"command","executionCount":1},{"kind":"agent","executionCount":1}])",
         R"([{"sourceTool":"codex","executionCount":3},{"sourceTool":"claude","executionCount":2},)"
         R"({"sourceTool":"cursor","executionCount":1},{"sourceTool":"grok","executionCount":1},)"
         R"({"sourceTool":"kiro","executionCount":1},{"sourceTool":"velmont-deck","executionCount":1}])",
         days_of({"A", "B", "C", "D", "E", "F", "H", "J"}),
         "skill:pdf=4(claude:2/2/0,codex:2/1/1) agent:critic.md=1(codex:1/1/0) "
         "command:deploy.md=1(velmont-deck:1/1/0) skill:gone=1(kiro:1/1/0)",
         "skill:docs"},
    };
    for (const auto& c : cases) {
        // Names the range in every failure message, since all the cases run through the same
        // assertions.
        SCOPED_TRACE(std::string(wire_name(c.range)));
        auto d = store.query_dashboard(items, c.range);
        // This has to stop the test, because the lines after it dereference the result.
        ASSERT_TRUE(d) << d.error().message();
        const auto& o = d->overview;
        // Comparing the seven counts as one list shows all of them together when any one differs.
        EXPECT_EQ(json_of(std::vector<uint32_t>{o.total_events, o.terminal_events, o.resolved_events,
                                                o.unresolved_events, o.traced_capabilities, o.installed_countable,
                                                o.unused_countable}),
                  c.overview);
        EXPECT_EQ(json_of(d->by_kind), c.by_kind);
        EXPECT_EQ(json_of(d->by_source_tool), c.by_source);
        EXPECT_EQ(json_of(d->by_day), c.by_day);
        // Only A and E carry a workspace and both are recent enough for every range, so the
        // expected list is the same in each case.
        EXPECT_EQ(json_of(d->by_workspace),
                  R"([{"workspace":"~/other","executionCount":1},{"workspace":"~/proj","executionCount":1}])");
        std::string top;
        for (const auto& r : d->top_capabilities) {
            top += (top.empty() ? "" : " ") + r.capability_id + "=" + std::to_string(r.execution_count) + "(";
            for (std::size_t i = 0; i < r.tool_buckets.size(); ++i) {
                const auto& b = r.tool_buckets[i];
                top += (i ? "," : "") + b.source_tool + ":" + std::to_string(b.execution_count) + "/" +
                       std::to_string(b.success_count) + "/" + std::to_string(b.failure_count);
            }
            top += ")";
        }
        EXPECT_EQ(top, c.top);
        std::string unused;
        for (const auto& u : d->unused_capabilities) unused += (unused.empty() ? "" : ",") + u.capability_id;
        EXPECT_EQ(unused, c.unused);
        // Today's list is the current local day's, whatever the range.
        ASSERT_EQ(d->today_top_capabilities.size(), 1u);
        EXPECT_EQ(d->today_top_capabilities[0].capability_id, "skill:pdf");
        EXPECT_EQ(d->today_top_capabilities[0].execution_count, 1u);
    }

    // The fourth entry is skill:gone, for which there is no installed item. Its name therefore
    // comes from the skill_name stored with row H, its path is empty and its source label is the
    // one for local history.
    auto d = store.query_dashboard(items, UsageDateRange::AllTime).value();
    EXPECT_EQ(json_of(d.top_capabilities[3]),
              R"({"capabilityId":"skill:gone","name":"Gone","kind":"skill","sourceLabel":"Local usage history",)"
              R"("relativePath":"","capabilityScope":"global","workspaceRoot":null,"executionCount":1,)"
              R"("lastUsedAt":")" + stamp("H") + R"(","toolBuckets":[{"sourceTool":"kiro","executionCount":1,)"
              R"("successCount":1,"failureCount":0,"lastUsedAt":")" + stamp("H") + R"("}]})");
    EXPECT_EQ(json_of(d.unused_capabilities),
              R"([{"capabilityId":"skill:docs","name":"docs","kind":"skill","sourceLabel":"Default","relativePath":"docs"}])");
}

TEST(UsageDashboard, AnEmptyDatabaseAndNoItems) {
    UsageStore store;
    // The items are deliberately out of order: the unused list is expected sorted, with agent:a.md
    // first and skill:b last, whatever order the caller passes.
    std::vector<CapabilityItem> items{skill("b"), agent("a"), command("c"), skill("a")};
    auto d = store.query_dashboard(items, UsageDateRange::Last7Days);
    ASSERT_TRUE(d) << d.error().message();
    // The whole result is compared as JSON, which also pins the field names, their order, and that
    // empty lists are written as [] and not left out.
    EXPECT_EQ(json_of(*d),
              R"({"overview":{"totalEvents":0,"terminalEvents":0,"resolvedEvents":0,"unresolvedEvents":0,)"
              R"("tracedCapabilities":0,"installedCountable":4,"unusedCountable":4},"byKind":[],"bySourceTool":[],)"
              R"("byDay":[],"topCapabilities":[],"todayTopCapabilities":[],"unusedCapabilities":[)"
              R"({"capabilityId":"agent:a.md","name":"a","kind":"agent","sourceLabel":"Default","relativePath":"a.md"},)"
              R"({"capabilityId":"command:c.md","name":"c","kind":"command","sourceLabel":"Default","relativePath":"c.md"},)"
              R"({"capabilityId":"skill:a","name":"a","kind":"skill","sourceLabel":"Default","relativePath":"a"},)"
              R"({"capabilityId":"skill:b","name":"b","kind":"skill","sourceLabel":"Default","relativePath":"b"}],)"
              R"("byWorkspace":[]})");
    put_row(store, {{"capability_id", "skill:b"}});
    // Without any items the event is still counted, but nothing can be installed, traced or
    // unused.
    auto none = store.query_dashboard({}, UsageDateRange::AllTime).value();
    EXPECT_EQ(none.overview.total_events, 1u);
    // The counts are unsigned, so a sum of zero stands for each of the three being zero.
    EXPECT_EQ(none.overview.installed_countable + none.overview.traced_capabilities + none.overview.unused_countable,
              0u);
}

// Four items share two ids. Installed and unused count items, so skill:x adds 2 to the unused,
// while traced counts skill:pdf once for both of its copies; traced plus unused is then 3, not the
// installed 4. The name shown comes from the later of the two copies.
TEST(UsageDashboard, DuplicateItemsCountOneByOne) {
    UsageStore store;
    auto first = skill("pdf");
    auto second = skill("pdf");
    second.name = "PDF (second)";
    put_row(store, {{"capability_id", "skill:pdf"}, {"timestamp", days_ago(0)}});
    auto d = store.query_dashboard(std::vector{first, second, skill("x"), skill("x")}, UsageDateRange::AllTime).value();
    EXPECT_EQ(d.overview.installed_countable, 4u);
    EXPECT_EQ(d.overview.traced_capabilities, 1u);
    EXPECT_EQ(d.overview.unused_countable, 2u);
    // With at(), an empty list throws and is reported as a failure, where an index would read out
    // of bounds.
    EXPECT_EQ(d.top_capabilities.at(0).name, "PDF (second)");
}

// --- the statements over the rows, as the reference ------------------------

struct Reference {
    // This must stay the first member, because the test initialises the struct with just a
    // connection and leaves the terminal list to its default. Both the statements over the rows
    // and the queries over the totals run on this connection, so they read the same database.
    sqlite_db::Connection db;
    // The list is spliced into IN (...) and comes from the same function the library offers. The
    // comparison therefore checks the counting, not which event types are terminal.
    std::string terminal = usage_store::terminal_sql_filter();

    // Flattens each result row into one string with cells joined by '|', so results of any shape
    // can be compared as text. SQL NULL becomes "NULL", which keeps it apart from an empty string;
    // an integer is read when the cell gives no text.
    std::vector<std::string> strings(const std::string& sql, int columns) {
        std::vector<std::string> out;
        auto stmt = db.prepare(sql);
        // An ASSERT would not compile in a function that returns a value, so a statement that
        // fails to prepare is recorded here and the loop condition then skips it.
        EXPECT_TRUE(stmt) << sql;
        while (stmt && stmt->step().value_or(false)) {
            std::string row;
            for (int c = 0; c < columns; ++c) {
                auto t = stmt->optional_text(c);
                auto i = stmt->integer(c);
                row += (c ? "|" : "") + (t ? t->value_or("NULL") : i ? std::to_string(*i) : "?");
            }
            out.push_back(row);
        }
        return out;
    }

    // The range is a piece of SQL beginning with AND that is appended to each WHERE clause, which
    // is why the plain total needs WHERE 1=1. Each row gets a label such as "kind" or "top" in
    // front, and the test later picks rows out by that prefix.
    std::vector<std::string> dashboard_rows(std::string_view range) {
        std::string f(range);
        std::vector<std::string> all;
        auto add = [&](const char* what, std::vector<std::string> rows) {
            for (auto& r : rows) all.push_back(std::string(what) + " " + r);
        };
        add("total", strings("SELECT COUNT(*) FROM usage_events WHERE 1=1 " + f, 1));
        add("terminal", strings("SELECT COUNT(*) FROM usage_events WHERE event_type IN (" + terminal + ") " + f, 1));
        add("resolved", strings("SELECT COUNT(*) FROM usage_events WHERE capability_id IS NOT NULL " + f, 1));
        add("unresolved", strings("SELECT COUNT(*) FROM usage_events WHERE capability_id IS NULL " + f, 1));
        // SQLite's LIKE ignores ASCII case, so "SKILL:f" is counted as a skill. Ids with other
        // prefixes, such as rule and hook, gather under "other", and the totals must give that
        // bucket too.
        add("kind", strings("SELECT CASE WHEN capability_id LIKE 'skill:%' THEN 'skill' WHEN capability_id LIKE "
                            "'command:%' THEN 'command' WHEN capability_id LIKE 'agent:%' THEN 'agent' ELSE 'other' "
                            "END AS kind, COUNT(*) FROM usage_events WHERE capability_id IS NOT NULL AND event_type "
                            "IN (" + terminal + ") " + f + " GROUP BY kind",
                            2));
        add("source", strings("SELECT source_tool, COUNT(*) FROM usage_events WHERE event_type IN (" + terminal +
                                  ") " + f + " GROUP BY source_tool",
                              2));
        // SQLite turns a stamp with an offset into UTC before taking its date: 02:00 at +05:30 on
        // 1 January belongs to 31 December. Text that is no date yields NULL and gets no bucket.
        add("day", strings("SELECT date(timestamp) AS day, COUNT(*) FROM usage_events WHERE event_type IN (" +
                               terminal + ") AND date(timestamp) IS NOT NULL " + f + " GROUP BY day",
                           2));
        // COALESCE only skips NULL. A row with an empty workspace_root and workspace "~/w"
        // therefore resolves to the empty root and is dropped by the trim test, not counted under
        // "~/w".
        add("workspace", strings("SELECT COALESCE(workspace_root, workspace), COUNT(*) FROM usage_events WHERE "
                                 "COALESCE(workspace_root, workspace) IS NOT NULL AND trim(COALESCE(workspace_root, "
                                 "workspace)) != '' AND event_type IN (" + terminal + ") " + f +
                                     " GROUP BY COALESCE(workspace_root, workspace)",
                                 2));
        // Any scope other than exactly 'workspace' is folded into global, including 'Workspace',
        // since = respects case. A missing root and an empty one fold together as well, so several
        // stored groups can end in one row here.
        add("used", strings("SELECT DISTINCT CASE WHEN capability_scope = 'workspace' THEN 'workspace' ELSE 'global' END, "
                            "coalesce(workspace_root, ''), capability_id FROM usage_events WHERE "
                            "capability_id IS NOT NULL AND event_type IN (" + terminal + ") " + f +
                                " ORDER BY 1, 2, 3",
                            3));
        // Grouping uses the raw scope and root, so 'Workspace' and 'global' stay separate groups,
        // as do a NULL root and an empty one. MAX passes over NULL, so a name is NULL only when
        // the whole group lacks one. MAX(timestamp) compares text, which makes "someday" later
        // than any stamp that starts with a digit. The further sort columns settle equal counts,
        // so the cut at 15 is repeatable.
        add("top", strings("SELECT capability_scope, workspace_root, capability_id, MAX(skill_name), "
                           "MAX(capability_relative_path), COUNT(*) AS n, MAX(timestamp) FROM usage_events WHERE "
                           "capability_id IS NOT NULL AND event_type IN (" + terminal + ") " + f +
                               " GROUP BY capability_scope, workspace_root, capability_id ORDER BY n DESC, "
                               "capability_scope, workspace_root, capability_id LIMIT 15",
                           7));
        // A success value of 2, which the random rows do contain, adds to the executions but to
        // neither successes nor failures.
        add("tools", strings("SELECT capability_scope, workspace_root, capability_id, source_tool, COUNT(*), "
                             "SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN success = 0 THEN 1 ELSE 0 "
                             "END), MAX(timestamp) FROM usage_events WHERE capability_id IS NOT NULL AND event_type "
                             "IN (" + terminal + ") " + f + " GROUP BY 1, 2, 3, 4",
                             8));
        return all;
    }

    // The same pieces from the totals, in the same shapes.
    std::vector<std::string> totals_rows(UsageDateRange range) {
        // The totals take their own form of the range filter, not the one used on usage_events.
        // The two must select the same events for the comparison to hold.
        std::string f(usage_rollups::range_filter(range));
        std::vector<std::string> all;
        // The pieces have to be added in the order dashboard_rows uses, because the two lists are
        // compared element by element.
        auto c = queries::query_event_counts(db, f).value();
        all.push_back("total " + std::to_string(c.total));
        all.push_back("terminal " + std::to_string(c.terminal));
        all.push_back("resolved " + std::to_string(c.resolved));
        all.push_back("unresolved " + std::to_string(c.unresolved));
        // Each result is held by name: a loop over a temporary's value()
        // would outlive it.
        auto kinds = queries::query_kind_buckets(db, f).value();
        for (auto& b : kinds) all.push_back("kind " + b.kind + "|" + std::to_string(b.execution_count));
        auto sources = queries::query_source_buckets(db, f).value();
        for (auto& b : sources) all.push_back("source " + b.source_tool + "|" + std::to_string(b.execution_count));
        auto days = queries::query_day_buckets(db, f).value();
        for (auto& b : days) all.push_back("day " + b.day + "|" + std::to_string(b.execution_count));
        auto workspaces = queries::query_workspace_buckets(db, f).value();
        for (auto& b : workspaces) all.push_back("workspace " + b.workspace + "|" + std::to_string(b.execution_count));
        std::set<std::string> used;
        // The keys come with their parts separated by NUL bytes. Swapping those for '|' gives the
        // reference's text, and the set puts them in the order of its ORDER BY: '|' sorts before
        // '~', so an empty root precedes "~/a" both ways.
        auto usage = queries::query_capability_usage(db, f, {}).value();
        for (auto& key : usage.used) {
            std::string k = key;
            std::replace(k.begin(), k.end(), '\0', '|');
            used.insert(k);
        }
        for (auto& k : used) all.push_back("used " + k);
        return all;
    }
};

// Random rows of every shape the columns allow, then random updates,
// deletes, re-resolutions, purges and invocation upgrades.
TEST(UsageRollups, AnswerAsTheStatementsOverTheRowsDo) {
    // The pool mixes missing ids, the three countable kinds, a prefix in capitals, and ids that
    // resolve without being a skill, agent or command.
    const std::vector<std::optional<std::string>> ids = {
        std::nullopt, "skill:a", "skill:b", "agent:c.md", "command:d.md", "rule:e.md", "SKILL:f", "hook:g"};
    const std::vector<std::string> types = {"PostToolUse", "PostToolUseFailure", "PostSkillUse", "PostAgentUse",
                                            "CommandPaletteUse", "McpToolComplete", "UserPromptSubmit", "Stop"};
    const std::vector<std::string> scopes = {"global", "workspace", "Workspace"};
    const std::vector<std::optional<std::string>> roots = {std::nullopt, "", "~/a", "~/b"};
    // "~/a" is also among the roots, so one workspace bucket can collect rows from both columns.
    // The single space is there for the blank check.
    const std::vector<std::optional<std::string>> workspaces = {std::nullopt, " ", "~/w", "~/a"};
    const std::vector<std::optional<std::string>> names = {std::nullopt, "a", "b", "Zed", "  "};
    const std::vector<std::string> tools = {"codex", "claude", "cursor", "velmont-deck"};

    // Fixed seeds repeat the same sequence of choices, though the stamps still move with the
    // current time. The braced lists passed to put_row are evaluated left to right, so the draws
    // for a row come in a set order.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Declared before the store, so it is destroyed after it.
        vdeck_test::TempHome home;
        UsageStore store;
        std::mt19937 rng(seed);
        // Returns a copy of a random element. The list must not be empty, since size() - 1 would
        // wrap around.
        auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
        // Twelve of the twenty forms give the plain stamp; the other eight each give one special
        // notation. From 2024-03-01T12:00:00Z, form 1 makes "2024-03-01 12:00:00", form 2 keeps
        // only the date, and form 3 puts +05:30 in place of the zone, which moves the instant to
        // 06:30 UTC.
        auto stamp = [&]() -> std::string {
            int form = std::uniform_int_distribution<int>(0, 19)(rng);
            double days = std::uniform_real_distribution<double>(0, 120)(rng);
            std::string iso = days_ago(days);
            if (form == 0) return "someday";
            if (form == 1) return iso.substr(0, 10) + " " + iso.substr(11, 8);
            if (form == 2) return iso.substr(0, 10);
            if (form == 3) return iso.substr(0, 19) + "+05:30";
            // Around the current local day, in several notations.
            std::string near = days_ago(std::uniform_real_distribution<double>(-0.2, 2.5)(rng));
            if (form == 4) return near;
            // Extreme offsets push the written date away from the real one: 12:00 at -14:00 is
            // 02:00 UTC on the next day, and 12:00 at +14:59 is 21:01 UTC on the day before.
            // Totals kept by the written date alone would disagree with the statements.
            if (form == 5) return near.substr(0, 19) + "-14:00";
            if (form == 6) return near.substr(0, 19) + "+14:59";
            if (form == 7) return near.substr(0, 10) + " " + near.substr(11, 8);
            return iso;
        };
        auto db = usage_store::schema::connect(store.path()).value();
        ASSERT_TRUE(db.exec("BEGIN"));
        for (int i = 0; i < 250; ++i) {
            // Every third row gets an invocation key, "inv-0", "inv-3" and so on; the event
            // inserted later reuses one of them.
            put_row(db, {{"capability_id", pick(ids)},
                            {"event_type", pick(types)},
                            {"source_tool", pick(tools)},
                            {"capability_scope", pick(scopes)},
                            {"workspace_root", pick(roots)},
                            {"workspace", pick(workspaces)},
                            {"skill_name", pick(names)},
                            {"capability_relative_path", pick(names)},
                            {"success", std::to_string(std::uniform_int_distribution<int>(0, 2)(rng))},
                            {"timestamp", stamp()},
                            {"invocation_key", i % 3 == 0 ? std::optional<std::string>("inv-" + std::to_string(i))
                                                          : std::nullopt}});
        }
        {
            for (int i = 0; i < 80; ++i) {
                // The row ids run from 1 to 250. A row may be drawn again after it was deleted, in
                // which case the statement matches nothing and still succeeds.
                int64_t row = std::uniform_int_distribution<int64_t>(1, 250)(rng);
                // Each kind of change strains the totals differently. A new timestamp moves a row
                // between days, a new event type can take it in or out of the terminal counts, and
                // a new capability id moves it to another group. Deleting a row or clearing its
                // name can lower a group's MAX, so totals that only ever raise their maximum would
                // go wrong.
                auto st = db.prepare(i % 5 == 0 ? "DELETE FROM usage_events WHERE rowid = ?1"
                                     : i % 5 == 1 ? "UPDATE usage_events SET timestamp = ?2 WHERE rowid = ?1"
                                     : i % 5 == 2 ? "UPDATE usage_events SET event_type = ?2, success = 0 WHERE rowid = ?1"
                                     : i % 5 == 3 ? "UPDATE usage_events SET capability_id = ?2, workspace_root = NULL "
                                                    "WHERE rowid = ?1"
                                                  : "UPDATE usage_events SET skill_name = NULL, "
                                                    "capability_relative_path = ?2 WHERE rowid = ?1");
                ASSERT_TRUE(st);
                (void)st->bind(1, row);
                std::string value = i % 5 == 1 ? stamp() : i % 5 == 2 ? pick(types) : i % 5 == 3 ? "skill:a" : "z";
                // The DELETE has no second parameter, so nothing is bound for it.
                if (i % 5 != 0) (void)st->bind(2, value);
                ASSERT_TRUE(st->run());
            }
        }
        // The steps below go through the store, and other connections cannot see these rows until
        // the transaction is committed.
        ASSERT_TRUE(db.exec("COMMIT"));
        ASSERT_TRUE(store.purge_unattributed_events());
        auto references = store.unresolved_references(0, store.unresolved_upto().value(), 1u << 20).value();
        // Every second reference is resolved and the rest are left, so resolved and unresolved
        // events both remain to be compared.
        for (std::size_t i = 0; i < references.size(); i += 2)
            ASSERT_EQ(store.reconcile_resolution(references[i].dedupe_hash, "agent:c.md", CapabilityScope::Workspace, "~/b", "c.md"),
                      true);
        // This event reuses the key given to the row with i = 3 and carries a rank of 200. If that
        // row is still there, the insert meets an event already stored under the same invocation,
        // and the totals must follow whatever becomes of it.
        usage_store::UsageEventInput stronger = vdeck_test::event("claude", "PostToolUse", "a");
        stronger.invocation_key = "inv-3";
        stronger.attribution_rank = 200;
        stronger.timestamp = days_ago(0.5);
        std::vector<CapabilityItem> items{skill("a")};
        ASSERT_TRUE(store.insert_events(std::span(&stronger, 1), usage_store::CapabilityItems(items)));

        Reference ref{usage_store::schema::connect(store.path()).value()};
        // A top list in the reference's shape: rows that name no skill,
        // agent or command are dropped.
        auto compare_top = [&](const std::vector<std::string>& expected, const std::vector<UsageTopRow>& top) {
            std::vector<std::string> want_top, want_tools, got_top, got_tools;
            std::set<std::string> ranked;
            for (auto& r : expected) {
                if (!r.starts_with("top ")) continue;
                std::vector<std::string> c;
                // Splits the row at '|', starting after the four characters of "top ". The
                // condition is <= so that an empty last cell is still added. The cells are scope,
                // root, id, name, path, count and last use.
                for (std::size_t at = 4, next; at <= r.size(); at = next + 1) {
                    next = r.find('|', at);
                    if (next == std::string::npos) next = r.size();
                    c.push_back(r.substr(at, next - at));
                }
                // The drop comes after the statement's limit of 15, so rules and hooks use up
                // places and the expected list can be shorter than 15.
                if (!usage_store::capability_kind_from_id(c[2])) continue;
                std::string scope = c[0] == "workspace" ? "workspace" : "global";
                // The key keeps the raw scope, because the "tools" rows are matched against it
                // before their scope is folded.
                ranked.insert(c[0] + "|" + c[1] + "|" + c[2]);
                // A NULL name is replaced by one derived from the id, but a blank name such as "
                // " is kept as stored.
                want_top.push_back(scope + "|" + c[1] + "|" + c[2] + "|" +
                                   (c[3] == "NULL" ? queries::fallback_name(c[2]) : c[3]) + "|" +
                                   (c[4] == "NULL" ? "" : c[4]) + "|" + c[5] + "|" + c[6]);
            }
            for (auto& r : expected) {
                if (!r.starts_with("tools ")) continue;
                std::string key = r.substr(6);
                // Finds the third '|', the end of the scope, root and id:
                // "global|~/a|skill:a|codex|..." is cut to "global|~/a|skill:a". Tools of groups
                // outside the top list are skipped.
                std::size_t third = key.find('|', key.find('|', key.find('|') + 1) + 1);
                if (!ranked.contains(key.substr(0, third))) continue;
                want_tools.push_back(key.starts_with("workspace|") ? key : "global" + key.substr(key.find('|')));
            }
            for (const auto& t : top) {
                std::string head = std::string(wire_name(t.capability_scope)) + "|" +
                                   t.workspace_root.value_or("NULL") + "|" + t.capability_id;
                got_top.push_back(head + "|" + t.name + "|" + t.relative_path + "|" +
                                  std::to_string(t.execution_count) + "|" + t.last_used_at.value_or("NULL"));
                for (const auto& b : t.tool_buckets)
                    got_tools.push_back(head + "|" + b.source_tool + "|" + std::to_string(b.execution_count) + "|" +
                                        std::to_string(b.success_count) + "|" + std::to_string(b.failure_count) +
                                        "|" + b.last_used_at.value_or("NULL"));
            }
            // The ranking itself is under test, so these lists are compared unsorted. The tool
            // rows are sorted first, because the two sides gather them in different orders.
            EXPECT_EQ(got_top, want_top);
            std::sort(want_tools.begin(), want_tools.end());
            std::sort(got_tools.begin(), got_tools.end());
            EXPECT_EQ(got_tools, want_tools);
        };
        for (UsageDateRange range : all_ranges) {
            SCOPED_TRACE(std::string(wire_name(range)));
            auto expected = ref.dashboard_rows(usage_store::range_sql_filter(range));
            // The "top" and "tools" rows need their scope folded and some ids dropped, so they are
            // set aside for compare_top; the rest must match the totals exactly.
            std::vector<std::string> expected_plain;
            for (auto& r : expected)
                if (!r.starts_with("top ") && !r.starts_with("tools ")) expected_plain.push_back(r);
            EXPECT_EQ(ref.totals_rows(range), expected_plain);
            // No items are passed, so names and paths can come only from the stored events, as
            // they do in the reference.
            compare_top(expected, queries::query_capability_usage(ref.db, usage_rollups::range_filter(range), {})->top);
        }
        SCOPED_TRACE("today's list");
        // The day is the local one on both sides of the comparison. "someday" gives NULL there, so
        // it is never part of today.
        auto today = ref.dashboard_rows(" AND date(timestamp, 'localtime') = date('now', 'localtime')");
        auto today_top = queries::query_today_top_capabilities(ref.db, {}).value();
        compare_top(today, today_top);

        // The statistics: every stored group against the totals.
        auto groups = ref.strings("SELECT capability_scope, workspace_root, capability_id, source_tool, COUNT(*), "
                                  "SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN success = 0 THEN 1 "
                                  "ELSE 0 END), MAX(timestamp) FROM usage_events WHERE capability_id IS NOT NULL AND "
                                  "event_type IN (" + ref.terminal + ") GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4",
                                  8);
        std::vector<std::string> totals;
        auto tool_totals = queries::query_capability_tool_totals(ref.db).value();
        for (auto& t : tool_totals)
            totals.push_back(t.capability_scope + "|" + t.workspace_root.value_or("NULL") + "|" + t.capability_id +
                             "|" + t.bucket.source_tool + "|" + std::to_string(t.bucket.execution_count) + "|" +
                             std::to_string(t.bucket.success_count) + "|" + std::to_string(t.bucket.failure_count) +
                             "|" + t.bucket.last_used_at.value_or("NULL"));
        // Neither side is sorted in the test, so the totals must come back in the statement's
        // order, where SQLite puts a NULL root before an empty one.
        EXPECT_EQ(totals, groups);
    }
}

TEST(UsageRollups, AnOlderDatabaseGetsItsTotalsFromItsRows) {
    UsageStore store;
    put_row(store, {{"capability_id", "skill:a"}, {"timestamp", days_ago(1)}});
    {
        // The connection lives only in this block and is gone before the store is queried.
        auto db = sqlite_db::Connection::open(store.path()).value();
        // With the trigger and the table gone, the totals of the first row are lost and the row
        // inserted next is not added to any. A count of 2 can then only come from the rows
        // themselves.
        for (const char* drop : {"DROP TRIGGER usage_rollup_on_insert", "DROP TABLE usage_rollup_totals"})
            ASSERT_TRUE(db.exec(drop));
        ASSERT_TRUE(db.exec("INSERT INTO usage_events (event_id, timestamp, source_tool, event_type, capability_id, "
                            "success, dedupe_hash, metadata_json) VALUES ('x', '2024-01-01T00:00:00Z', 'codex', "
                            "'PostToolUse', 'skill:a', 1, 'h-x', '{}')"));
    }
    auto stats = store.query_stats_for_items(std::vector{skill("a")});
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->at(0).execution_count, 2u);
    // The dashboard must agree with the statistics: the inserted row dates from 2024, so all time
    // is the range that is sure to hold both events.
    EXPECT_EQ(store.query_dashboard(std::vector{skill("a")}, UsageDateRange::AllTime)->overview.terminal_events, 2u);
}

}  // namespace
