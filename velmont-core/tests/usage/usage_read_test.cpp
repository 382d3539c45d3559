/*
 * Checks what is read back from the usage_events table: identity keys, event counts, references
 * still to be resolved, statistics per item and the list of the most used capabilities. Tests that
 * need rows put them in through put_row, run a query and compare the result, the larger ones as
 * one whole JSON text. Installed items are looked up by a key of scope, workspace root and
 * capability id, so rows of the same id under another scope or root are counted apart. Columns a
 * test leaves out take the fixture's defaults, which appear in the expected texts as codex, a
 * success and 2024-01-01.
 */
#include "usage/usage_read.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "test_home.hpp"
#include "usage/usage_queries.hpp"
#include "usage/usage_store.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using usage_store::UsageStore;
using vdeck_test::agent;
using vdeck_test::command;
using vdeck_test::put_row;
using vdeck_test::skill;

// Comparing whole JSON texts pins field names, field order, nulls and the order of the rows at
// once. A value that cannot be written becomes "?", which equals none of the expected texts, so
// the comparison fails instead of throwing.
std::string json_of(const auto& v) { return json::write(json::to_value(v)).value_or("?"); }

// A key is scope, root and capability id with a NUL between them. The explicit lengths are needed
// because a string built from a literal alone would end at the first NUL: "workspace", "~/proj"
// and "skill:pdf" give 9 + 1 + 6 + 1 + 9 = 26. The middle part stays empty when there is no root,
// so the key still has three parts.
TEST(UsageIdentity, KeysOfItemsAndRows) {
    auto ws = vdeck_test::workspace_item(skill("pdf"), "~/proj");
    auto marked = skill("pdf");
    marked.source_id = "workspace";
    // The workspace item's key holds the plain "skill:pdf", without the "ws::" prefix its id has
    // in the query results below. An item marked only by its source_id gets the workspace scope
    // with an empty root.
    const std::pair<CapabilityItem, std::string> items[] = {
        {skill("pdf"), std::string("global\0\0skill:pdf", 17)},
        {ws, std::string("workspace\0~/proj\0skill:pdf", 26)},
        {marked, std::string("workspace\0\0skill:pdf", 20)},
    };
    for (const auto& [item, key] : items) EXPECT_EQ(usage_store::item_usage_identity_key(item), key) << item.id;
    // The scope is matched with its exact case: "Workspace" counts as global. The root stays in
    // the key even then, so such a row does not share a key with a global row that has no root.
    EXPECT_EQ(usage_store::row_identity_key("Workspace", "~/p", "skill:x"), std::string("global\0~/p\0skill:x", 18));
    EXPECT_EQ(usage_store::row_identity_key("workspace", std::nullopt, "skill:x"),
              std::string("workspace\0\0skill:x", 18));
    // The names come quoted and separated by commas, ready to stand inside an SQL IN list.
    // PreToolUse and UserPromptSubmit are not among them, which the statistics test below relies
    // on.
    EXPECT_EQ(usage_store::terminal_sql_filter(),
              "'PostToolUse','PostToolUseFailure','PostSkillUse','PostAgentUse','CommandPaletteUse','McpToolComplete'");
}

// Follows five rows from unresolved to resolved or purged. The steps build on each other: the row
// numbers come from the order of insertion, and the later counts depend on the reconciling and
// purging done before them.
TEST(UsageCounts, CountsDiagnosticsAndReferences) {
    UsageStore store;
    // On a store without rows the counts are zero and the purge succeeds with nothing removed;
    // none of these calls reports an error.
    EXPECT_EQ(store.event_count(), 0u);
    EXPECT_EQ(store.resolved_event_count(), 0u);
    EXPECT_EQ(store.tool_diagnostics().value().size(), 0u);
    EXPECT_EQ(store.unresolved_upto(), 0);
    EXPECT_EQ(store.purge_unattributed_events(), 0u);

    put_row(store, {{"source_tool", "codex"}, {"timestamp", "2024-05-02T00:00:00Z"}, {"capability_id", "skill:a"},
                    {"dedupe_hash", "c1"}});
    put_row(store, {{"source_tool", "codex"}, {"timestamp", "2024-05-10T00:00:00Z"}, {"skill_name", "b"},
                    {"workspace", "~/w"}, {"dedupe_hash", "c2"}});
    put_row(store, {{"source_tool", "claude"}, {"timestamp", "2024-04-01T00:00:00Z"}, {"skill_name", "c"},
                    {"workspace", "~/w"}, {"workspace_root", "~/repo"}, {"dedupe_hash", "c3"}});
    // A skill name of blanks counts as no name. This row and the next are unresolved, yet give
    // nothing to look up, so they are missing from the references and are what the purge removes.
    put_row(store, {{"source_tool", "claude"}, {"skill_name", "  "}, {"dedupe_hash", "c4"}});
    put_row(store, {{"source_tool", "claude"}, {"dedupe_hash", "c5"}});

    EXPECT_EQ(store.event_count(), 5u);
    EXPECT_EQ(store.resolved_event_count(), 1u);
    EXPECT_EQ(store.unresolved_event_count(), 4u);
    // Sorted by tool, each with its latest time, then its resolved and its unresolved events.
    // Claude has 0 and 3 (c3, c4, c5), codex 1 and 1 (c1, c2).
    EXPECT_EQ(store.tool_diagnostics().value(),
              (std::vector<usage_store::UsageToolDiagnosticSummary>{{"claude", "2024-04-01T00:00:00Z", 0, 3},
                                                                   {"codex", "2024-05-10T00:00:00Z", 1, 1}}));
    // Rows 2 and 3 name a skill; the table ends at row 5.
    EXPECT_EQ(store.unresolved_upto(), 5);
    using Ref = usage_store::UnresolvedUsageReference;
    // The fourth field prefers the workspace root to the workspace: c3 has both and gives
    // "~/repo", while c2 has no root and falls back to "~/w". The last field is the row number
    // from which a next page can go on.
    const Ref c2{"c2", "codex", "b", "~/w", 2}, c3{"c3", "claude", "c", "~/repo", 3};
    struct Page {
        int64_t after, upto;
        std::size_t most;
        std::vector<Ref> refs;
    };
    // The lower bound is exclusive and the upper one inclusive: after 2 skips c2, which is row 2,
    // while up to 2 still includes it. The limit cuts from the lowest row on, and past row 3 only
    // nameless rows remain, which gives an empty page rather than an error.
    const Page pages[] = {
        {0, 5, 10, {c2, c3}}, {0, 5, 1, {c2}}, {2, 5, 10, {c3}}, {0, 2, 10, {c2}}, {3, 5, 10, {}},
    };
    for (const Page& p : pages)
        EXPECT_EQ(store.unresolved_references(p.after, p.upto, p.most).value(), p.refs)
            << p.after << ".." << p.upto << " at most " << p.most;

    // False means that no row was changed, and is not an error: c1 already has a capability and
    // keeps it, and no row has the hash "nope".
    EXPECT_EQ(store.reconcile_resolution("c1", "skill:z", CapabilityScope::Global, std::nullopt, std::nullopt), false);
    EXPECT_EQ(store.reconcile_resolution("nope", "skill:z", CapabilityScope::Global, std::nullopt, std::nullopt),
              false);
    EXPECT_EQ(store.reconcile_resolution("c3", "skill:c", CapabilityScope::Workspace, "~/repo2", "c"), true);
    // Resolving fills in the id, scope, root and relative path, here replacing the old root
    // "~/repo" by "~/repo2". The skill name "c" and the workspace "~/w" stay as they were
    // reported.
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT capability_id || capability_scope || workspace_root || "
                                               "capability_relative_path || skill_name || workspace "
                                               "FROM usage_events WHERE dedupe_hash = 'c3'"),
              std::vector<std::string>{"skill:cworkspace~/repo2cc~/w"});

    // Only c4 and c5 go. c2 is unresolved too, but it names a skill and can still be resolved, so
    // it survives and makes up the one event counted next.
    EXPECT_EQ(store.purge_unattributed_events(), 2u);
    EXPECT_EQ(store.unresolved_event_count(), 1u);
    EXPECT_EQ(store.reconcile_resolution("c2", "skill:b", CapabilityScope::Global, std::nullopt, std::nullopt), true);
    // Zero says that nothing is left to resolve, although the table still has three rows.
    EXPECT_EQ(store.unresolved_upto(), 0);
}

class UsageStatsTest : public ::testing::Test {
protected:
    UsageStore store;
    // Without a scope the column is left out of the insert, so its default applies; a missing root
    // is passed on as a null. The success value goes in as text so that a test can store something
    // other than 0 and 1.
    void use(const char* id, const char* tool, const char* success = "1", const char* type = "PostToolUse",
             std::optional<std::string> scope = std::nullopt, std::optional<std::string> root = std::nullopt,
             const char* when = "2024-05-01T00:00:00Z") {
        std::vector<std::pair<std::string, std::optional<std::string>>> cols = {
            {"capability_id", id}, {"source_tool", tool}, {"success", success}, {"event_type", type},
            {"timestamp", when}, {"workspace_root", root}};
        if (scope) cols.push_back({"capability_scope", *scope});
        put_row(store, cols);
    }
};

// Rules have no usage statistics, so a list of only rules is answered like an empty list. Both
// return before the database is opened, which would create the file.
TEST_F(UsageStatsTest, NothingCountableLeavesTheDatabaseAlone) {
    auto rule = vdeck_test::usage_item(CapabilityKind::Rule, "rule:x.md", "x");
    EXPECT_EQ(json_of(store.query_stats_for_items({}).value()), "[]");
    EXPECT_EQ(json_of(store.query_stats_for_items(std::vector{rule}).value()), "[]");
    EXPECT_FALSE(std::filesystem::exists(store.path()));
}

// Each row here differs in one thing that decides whether and where it counts: event type, success
// value, scope or root. Items that end up with no counted row are left out of the result instead
// of being listed with zeros.
TEST_F(UsageStatsTest, CountsTerminalRowsPerToolAndScope) {
    use("skill:review", "codex", "1");
    use("skill:review", "codex", "0", "PostToolUse", std::nullopt, std::nullopt, "2024-05-03T00:00:00Z");
    use("skill:review", "claude", "1", "PostSkillUse");
    // Its time is the latest of all, so it would show as lastUsedAt if an event that is not
    // terminal slipped into the statistics.
    use("skill:review", "claude", "1", "PreToolUse", std::nullopt, std::nullopt, "2024-09-09T00:00:00Z");
    use("skill:only-prompts", "codex", "1", "UserPromptSubmit");
    // A success value that is neither 0 nor 1 counts as an execution, but as neither a success nor
    // a failure: the expected counts are 1, 0 and 0.
    use("skill:odd", "codex", "2");
    use("skill:review", "cursor", "1", "PostToolUse", "workspace", "~/proj");
    // The capital letter makes this a global row, so it joins skill:review and not the workspace
    // item.
    use("skill:review", "grok", "1", "PostToolUse", "Workspace");
    // An empty root and a null one both belong to the global agent, yet they are grouped apart:
    // the total is 2, in two codex buckets of 1 each.
    use("agent:critic.md", "codex", "1", "PostAgentUse", std::nullopt, "");
    use("agent:critic.md", "codex", "1", "PostAgentUse");

    auto marked = agent("critic");
    marked.source_id = "workspace";
    // skill:review stands here twice and must come out once, with its rows not counted double:
    // codex 2, claude 1 and grok 1 make 4. The result is ordered by capability id, not in the
    // order asked for.
    std::vector<CapabilityItem> items{skill("review"), skill("only-prompts"), skill("odd"), skill("review"),
                                      vdeck_test::workspace_item(skill("review"), "~/proj"), agent("critic")};
    auto stats = store.query_stats_for_items(items);
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(json_of(*stats),
              R"([{"capabilityId":"agent:critic.md","executionCount":2,"successCount":2,"failureCount":0,)"
              R"("lastUsedAt":"2024-05-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"codex","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"},)"
              R"({"sourceTool":"codex","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"}]},)"
              R"({"capabilityId":"skill:odd","executionCount":1,"successCount":0,"failureCount":0,)"
              R"("lastUsedAt":"2024-05-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"codex","executionCount":1,"successCount":0,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"}]},)"
              R"({"capabilityId":"skill:review","executionCount":4,"successCount":3,"failureCount":1,)"
              R"("lastUsedAt":"2024-05-03T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"claude","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"},)"
              R"({"sourceTool":"codex","executionCount":2,"successCount":1,"failureCount":1,"lastUsedAt":"2024-05-03T00:00:00Z"},)"
              R"({"sourceTool":"grok","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"}]},)"
              R"({"capabilityId":"ws::skill:review","executionCount":1,"successCount":1,"failureCount":0,)"
              R"("lastUsedAt":"2024-05-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"cursor","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"}]}])");

    // Marked as a project item without the prefix: only workspace rows
    // without a root count for it.
    use("agent:critic.md", "kiro", "1", "PostAgentUse", "workspace");
    EXPECT_EQ(json_of(store.query_stats_for_items(std::vector{marked}).value()),
              R"([{"capabilityId":"agent:critic.md","executionCount":1,"successCount":1,"failureCount":0,)"
              R"("lastUsedAt":"2024-05-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"kiro","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-05-01T00:00:00Z"}]}])");
}

class UsageTopTest : public ::testing::Test {
protected:
    UsageStore store;
    void use(const std::string& id, std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
        more.push_back({"capability_id", id});
        put_row(store, more);
    }
    // Goes past the store and runs the query on a connection of its own, so that a test can hand
    // in its own lookup of installed items. The lookup holds pointers, so the items must outlive
    // the call. A failed query is recorded as a test failure and gives an empty list.
    std::vector<UsageTopRow> top(const usage_store::ItemLookup& lookup = {}) {
        auto db = usage_store::schema::connect(store.path());
        auto usage = usage_store::queries::query_capability_usage(*db, "", lookup);
        EXPECT_TRUE(usage) << usage.error().message();
        return usage ? usage->top : std::vector<UsageTopRow>{};
    }
};

// Most used first, and by id where the counts are equal. The workspace use of s119 is an entry of
// its own with a count of 1, so the global s119 has 2 and not 3. It leads, and s100 to s113 fill
// the other 14 places.
TEST_F(UsageTopTest, FifteenMostUsedInTheStatementsOrder) {
    for (int i = 0; i < 20; ++i) use("skill:s" + std::to_string(100 + i));
    use("skill:s119", {{"capability_scope", "workspace"}, {"workspace_root", "~/p"}});
    use("skill:s119");
    auto rows = top();
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0].capability_id, "skill:s119");
    EXPECT_EQ(rows[0].execution_count, 2u);
    EXPECT_EQ(rows[1].capability_id, "skill:s100");
    EXPECT_EQ(rows[14].capability_id, "skill:s113");
}

// The limit of 15 is applied before the kinds are sorted out. The rule with its 3 uses takes the
// first place and is then dropped, which leaves s100 to s113 and not a fifteenth skill.
TEST_F(UsageTopTest, RowsOfNoSkillAgentOrCommandLeaveAGap) {
    for (int i = 0; i < 15; ++i) use("skill:s" + std::to_string(100 + i));
    for (int n = 0; n < 3; ++n) use("rule:style.md");
    auto rows = top();
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[0].capability_id, "skill:s100");
}

// An installed item gives the name, label and path, and its own id with the prefix: the critic's
// row says "ignored", but the item's name wins. Without an item the row's skill name is used, then
// the last piece of the id. The label then follows the scope: "Workspace" for skill:gone, "Local
// usage history" for the global ones.
TEST_F(UsageTopTest, NamesFromTheInstalledItemOrFromTheRows) {
    auto ws = vdeck_test::workspace_item(skill("pdf"), "~/proj");
    auto installed = agent("critic");
    installed.source_label = "Library";
    usage_store::ItemLookup lookup{{usage_store::item_usage_identity_key(ws), &ws},
                                   {usage_store::item_usage_identity_key(installed), &installed}};
    use("skill:pdf", {{"capability_scope", "workspace"}, {"workspace_root", "~/proj"}, {"source_tool", "codex"}});
    use("skill:pdf", {{"capability_scope", "workspace"}, {"workspace_root", "~/proj"}, {"source_tool", "claude"}});
    use("skill:pdf", {{"capability_scope", "workspace"}, {"workspace_root", "~/proj"}, {"source_tool", "codex"},
                      {"success", "0"}, {"timestamp", "2024-06-01T00:00:00Z"}});
    use("agent:critic.md", {{"skill_name", "ignored"}});
    use("command:git/commit.md", {{"capability_relative_path", "git/commit.md"}});
    use("command:git/commit.md", {{"capability_relative_path", "git/commit.md"}});
    use("skill:gone", {{"skill_name", "Gone Skill"}, {"capability_scope", "workspace"}, {"workspace_root", "~/x"}});
    use("agent:reviewer.md.md");
    EXPECT_EQ(json_of(top(lookup)),
              R"([{"capabilityId":"ws::skill:pdf","name":"pdf","kind":"skill","sourceLabel":"Workspace",)"
              R"("relativePath":"pdf","capabilityScope":"workspace","workspaceRoot":"~/proj","executionCount":3,)"
              R"("lastUsedAt":"2024-06-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"claude","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-01-01T00:00:00Z"},)"
              R"({"sourceTool":"codex","executionCount":2,"successCount":1,"failureCount":1,"lastUsedAt":"2024-06-01T00:00:00Z"}]},)"
              R"({"capabilityId":"command:git/commit.md","name":"commit","kind":"command",)"
              R"("sourceLabel":"Local usage history","relativePath":"git/commit.md","capabilityScope":"global",)"
              R"("workspaceRoot":null,"executionCount":2,"lastUsedAt":"2024-01-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"codex","executionCount":2,"successCount":2,"failureCount":0,"lastUsedAt":"2024-01-01T00:00:00Z"}]},)"
              R"({"capabilityId":"agent:critic.md","name":"critic","kind":"agent","sourceLabel":"Library",)"
              R"("relativePath":"critic.md","capabilityScope":"global","workspaceRoot":null,"executionCount":1,)"
              R"("lastUsedAt":"2024-01-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"codex","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-01-01T00:00:00Z"}]},)"
              R"({"capabilityId":"agent:reviewer.md.md","name":"reviewer","kind":"agent",)"
              R"("sourceLabel":"Local usage history","relativePath":"","capabilityScope":"global",)"
              R"("workspaceRoot":null,"executionCount":1,"lastUsedAt":"2024-01-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"codex","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-01-01T00:00:00Z"}]},)"
              R"({"capabilityId":"skill:gone","name":"Gone Skill","kind":"skill","sourceLabel":"Workspace",)"
              R"("relativePath":"","capabilityScope":"workspace","workspaceRoot":"~/x","executionCount":1,)"
              R"("lastUsedAt":"2024-01-01T00:00:00Z","toolBuckets":[)"
              R"({"sourceTool":"codex","executionCount":1,"successCount":1,"failureCount":0,"lastUsedAt":"2024-01-01T00:00:00Z"}]}])");
}

// The last piece starts after the last colon or slash, and every trailing ".md" is taken off, not
// just one. An id that ends in a slash has an empty last piece and so an empty name.
TEST(UsageTopNames, FallbackNameIsTheLastPieceWithoutMd) {
    const std::pair<const char*, const char*> cases[] = {
        {"agent:reviewer.md", "reviewer"}, {"command:git/commit.md", "commit"}, {"skill:pdf-tools", "pdf-tools"},
        {"skill:a.md.md", "a"},            {"skill:dir/", ""},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(usage_store::queries::fallback_name(id), name) << id;
}

}  // namespace
