/*
 * Checks how a usage event becomes a row: names are normalised and resolved to a capability id,
 * fields are cleaned, repeats are dropped, and a stronger event of the same invocation updates the
 * row already there. The first tests call the naming and resolving functions directly on values in
 * memory. The fixture's tests send events through a store and then read the table back with plain
 * SQL, so they check what the database holds and depend on its column names. Most compare a row as
 * one string, its columns joined with '|'.
 */
#include "usage/usage_store.hpp"

#include <gtest/gtest.h>

#include "base/managed_copy.hpp"
#include "json/parse.hpp"
#include "test_home.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using usage_store::CapabilityItems;
using usage_store::UsageEventInput;
using usage_store::UsageStore;
using vdeck_test::agent;
using vdeck_test::column_values;
using vdeck_test::command;
using vdeck_test::event;
using vdeck_test::skill;

// The expression goes into the SQL as it stands, so pass literals only. Just the first result
// column comes back, which is why callers join several columns with ||. If the database can't be
// opened or the query prepared, the result is one string with the error, and the comparison that
// fails then shows the reason.
std::vector<std::string> rows(const UsageStore& store, const std::string& expr) {
    return column_values(store, "SELECT " + expr + " FROM usage_events ORDER BY rowid");
}

TEST(UsageNames, NormaliseToLowerCaseWordsJoinedByHyphens) {
    // Runs of other characters become one hyphen, and none is left at either end: two spaces give
    // one hyphen, a closing "!" gives nothing. Letters outside ASCII count as separators too, so
    // "Ünïcode" loses its first letter and splits at the "ï", giving "n-code". An input without
    // usable characters gives an empty string, not an error.
    const std::pair<const char*, const char*> cases[] = {
        {"My_Skill  Name!", "my-skill-name"}, {"pdf-tools", "pdf-tools"}, {"__--..", ""},
        {"Ünïcode name", "n-code-name"},      {"v2 Release", "v2-release"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(usage_store::normalize_skill_name(in), out) << in;
}

TEST(UsageNames, KindFromIdKnowsOnlySkillsAgentsAndCommands) {
    // An "installed::tool::" prefix is skipped before the kind is read. The word before the colon
    // must match in full, so "skills:" is no kind.
    const std::pair<const char*, std::optional<CapabilityKind>> cases[] = {
        {"skill:pdf", CapabilityKind::Skill},
        {"agent:critic.md", CapabilityKind::Agent},
        {"command:git/commit.md", CapabilityKind::Command},
        {"installed::codex::skill:pdf", CapabilityKind::Skill},
        {"installed::claude::agent:x.md", CapabilityKind::Agent},
        {"hook:lint", std::nullopt},
        {"rule:style.md", std::nullopt},
        {"mcp:server", std::nullopt},
        {"skills:pdf", std::nullopt},
    };
    for (const auto& [id, kind] : cases) EXPECT_EQ(usage_store::capability_kind_from_id(id), kind) << id;
}

TEST(UsageResolution, EachTestDecidesOnlyWhenOneItemPassesIt) {
    struct Case {
        const char* name;
        std::vector<CapabilityItem> items;
        std::string wanted;
        std::optional<std::string> id;
    };
    // Shares its name with skill("tool") but not its relative path, so that a search for "tool"
    // finds two names and has to go on to the paths, where only "skill:tool" matches.
    auto grouped = vdeck_test::usage_item(CapabilityKind::Skill, "skill:group/tool", "tool", "group/tool");
    // Named "Tool Kit" so that "tool" can't match by name or normalised name; only the last part
    // of the path "other/tool" is left to match.
    auto other_tool = vdeck_test::usage_item(CapabilityKind::Skill, "skill:other/tool", "Tool Kit", "other/tool");
    const Case cases[] = {
        {"by name", {skill("pdf"), skill("docs")}, "pdf", "skill:pdf"},
        {"by relative path", {grouped, skill("tool")}, "group/tool", "skill:group/tool"},
        {"two names hand over to the relative path", {grouped, skill("tool")}, "tool", "skill:tool"},
        {"two stems", {vdeck_test::usage_item(CapabilityKind::Skill, "skill:a/tool", "A tool", "a/tool"), other_tool},
         "tool", std::nullopt},
        {"by file stem", {agent("critic")}, "critic", "agent:critic.md"},
        {"by normalised name", {skill("pdf-tools")}, "PDF Tools", "skill:pdf-tools"},
        {"several normalised names", {skill("pdf-tools"), skill("pdf_tools")}, "PDF Tools", std::nullopt},
        {"stem of a nested folder", {other_tool}, "tool", "skill:other/tool"},
        {"a skill and an agent of one name", {skill("review"), agent("review")}, "review", std::nullopt},
        {"nothing matches", {skill("pdf")}, "docs", std::nullopt},
        {"only skills and agents", {command("deploy")}, "deploy", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_store::resolve_capability_id(CapabilityItems(c.items), std::nullopt, c.wanted), c.id)
            << c.name;
        // The same from a kept list's index, whole or followed by the rest.
        const usage_store::ItemIndex whole(c.items);
        EXPECT_EQ(usage_store::resolve_capability_id(CapabilityItems(c.items, {}, &whole), std::nullopt, c.wanted),
                  c.id)
            << c.name << ", indexed";
        // Splits the list after its first item, so in the cases with two items one is found
        // through the index and the other in the rest. A match in each part must still count as
        // two and leave the search undecided, as for the skill and the agent both called "review".
        const std::span<const CapabilityItem> all(c.items);
        const usage_store::ItemIndex first(all.first(1));
        EXPECT_EQ(usage_store::resolve_capability_id(CapabilityItems(all.first(1), all.subspan(1), &first),
                                                     std::nullopt, c.wanted),
                  c.id)
            << c.name << ", first indexed";
    }
}

TEST(UsageResolution, AProposedIdCountsOnlyForAKnownSkillAgentOrCommand) {
    auto hook = vdeck_test::usage_item(CapabilityKind::Hook, "hook:lint", "lint");
    std::vector<CapabilityItem> items{skill("pdf"), hook, command("deploy")};
    CapabilityItems all(items);
    // The proposed id is trimmed before it is looked up. Commands are accepted here although a
    // search by name never returns one.
    EXPECT_EQ(usage_store::resolve_capability_id(all, " command:deploy.md ", std::nullopt), "command:deploy.md");
    // The hook is in the list, so it is its kind that rules it out, not a missing item.
    EXPECT_EQ(usage_store::resolve_capability_id(all, "hook:lint", std::nullopt), std::nullopt);
    // An id that is not in the list doesn't end the search: the name is tried next.
    EXPECT_EQ(usage_store::resolve_capability_id(all, "skill:gone", "pdf"), "skill:pdf");
    EXPECT_EQ(usage_store::resolve_capability_id(all, "hook:lint", "lint"), std::nullopt);
}

// Several tests compare the count or the full list of rows, so each has to start with an empty
// table.
class UsageInsert : public ::testing::Test {
protected:
    UsageStore store;
    std::vector<CapabilityItem> items{skill("pdf"), agent("critic"), skill("pdf-tools"), command("deploy")};

    // ASSERT_TRUE returns from this helper only, and needs it to return void. After a failed
    // insert the calling test runs on, and its own checks then fail as well.
    void insert(std::vector<UsageEventInput> events) {
        auto st = store.insert_events(events, CapabilityItems(items));
        ASSERT_TRUE(st) << st.error().message();
    }
};

TEST_F(UsageInsert, StoresCleanedFieldsAndDefaults) {
    UsageEventInput e = event(" codex ", " post_tool_use ", " pdf ");
    e.tool_name = "  ";
    // A folder below the home folder is stored with "~" in its place; the workspace root outside
    // it is only trimmed.
    e.workspace = (vdeck_test::home() / "proj").string();
    e.workspace_root = " /elsewhere/repo ";
    e.project = " web ";
    e.duration_ms = 42;
    e.attribution_source = "explicit_field";
    e.attribution_rank = 100;
    insert({e});
    // In SQL a NULL joined with || makes the whole string NULL, so the tool name, blank on input
    // and stored as NULL, needs coalesce.
    EXPECT_EQ(rows(store, "source_tool || '|' || event_type || '|' || skill_name || '|' || capability_id || '|' || "
                          "coalesce(tool_name, 'NULL') || '|' || workspace || '|' || workspace_root || '|' || "
                          "project || '|' || duration_ms || '|' || attribution_source || '|' || attribution_rank || "
                          "'|' || success || '|' || metadata_json"),
              std::vector<std::string>{"codex|PostToolUse|pdf|skill:pdf|NULL|~/proj|/elsewhere/repo|web|42|"
                                       "explicit_field|100|1|{}"});
    auto id = rows(store, "event_id");
    // Stops the test here if there is no row, since the lines below read the first element.
    ASSERT_EQ(id.size(), 1u);
    EXPECT_TRUE(id[0].starts_with("evt-") && id[0].size() == 40) << id[0];
    auto stamp = rows(store, "timestamp");
    // The length of a UTC time in whole seconds, such as "2024-05-01T10:00:00Z".
    EXPECT_EQ(stamp[0].size(), 20u);
    // Over the texts as they were passed, before trimming.
    std::string key = std::string(" codex \0 post_tool_use \0", 24) + id[0] + '\0' + stamp[0] + '\0' + " pdf ";
    // The key needs its explicit length of 24, because a plain string literal would end at the
    // first zero byte: 7 characters, a zero, 15 characters, a zero. The generated id and time are
    // read back from the row, as the test can't know them beforehand.
    EXPECT_EQ(rows(store, "dedupe_hash"), std::vector<std::string>{usage_store::hash_usage_correlation(key)});
}

TEST_F(UsageInsert, TheSameEventTwiceIsOneRow) {
    UsageEventInput e = event("claude", "PostToolUse", "pdf");
    e.event_id = "e1";
    e.timestamp = "2024-05-01T10:00:00Z";
    UsageEventInput fresh = event("claude", "PostToolUse", "pdf");
    UsageEventInput keyed = fresh;
    keyed.dedupe_hash = "mine";
    // Four rows from six events: one for the pair with a fixed id and time, two for the pair
    // without an id, and one for the pair whose given hash takes the place of a computed key.
    insert({e, e, fresh, fresh, keyed, keyed});
    // Events without an id get a new one each time, hence a new key.
    EXPECT_EQ(rows(store, "count(*)"), std::vector<std::string>{"4"});
}

TEST_F(UsageInsert, EventTypesSuccessAndMetadata) {
    struct Case {
        const char* name;
        UsageEventInput event;
        const char* stored;
    };
    // Takes the event by value and returns the changed copy, so a case can be written in place in
    // the table.
    auto with = [](UsageEventInput e, auto&& change) {
        change(e);
        return e;
    };
    const Case cases[] = {
        {"a skill use of an agent", event("claude", "PostSkillUse", "critic"), "PostAgentUse|1|{}"},
        {"a skill use of a skill", event("claude", "PostSkillUse", "pdf"), "PostSkillUse|1|{}"},
        {"spelled by the tool", event("cursor", "beforeSubmitPrompt", "pdf"), "UserPromptSubmit|1|{}"},
        {"a failure without a flag", event("codex", "postToolUseFailure", "pdf"), "PostToolUseFailure|0|{}"},
        {"a flag wins", with(event("codex", "PostToolUseFailure", "pdf"), [](auto& e) { e.success = true; }),
         "PostToolUseFailure|1|{}"},
        {"other names stay", event("codex", "stop_now", "pdf"), "stop_now|1|{}"},
        {"only scalar known keys",
         with(event("codex", "Stop", "pdf"),
              [](auto& e) {
                  // Only "branch" and "machine" survive: "extra" is not a known key, and the
                  // others hold an object, a null and an array.
                  e.metadata = *json::parse(R"({"model": {"id": 1}, "branch": "main", "extra": true,
                                               "source": null, "machine": 7, "invocationType": ["x"]})");
              }),
         R"(Stop|1|{"branch":"main","machine":7})"},
        {"metadata that is no object", with(event("codex", "stop", "pdf"), [](auto& e) { e.metadata = "branch"; }),
         "Stop|1|{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.insert_events(std::span(&c.event, 1), CapabilityItems(items)));
        // Rows pile up over the loop, so the last one belongs to the current case. The events
        // carry no id, hence none is dropped as a repeat of an earlier one.
        EXPECT_EQ(rows(store, "event_type || '|' || success || '|' || metadata_json").back(), c.stored);
    }
}

TEST_F(UsageInsert, SkipsEventsThatNameNothing) {
    UsageEventInput blank = event("codex", "PostToolUse", "  ");
    UsageEventInput unknown = event("codex", "PostToolUse", "no-such-skill");
    UsageEventInput proposed;
    proposed.source_tool = "codex";
    proposed.event_type = "PostToolUse";
    proposed.capability_id = "hook:lint";
    // Two rows from three events: the blank name leaves nothing to store, the unknown name is kept
    // without an id, and the event with only a proposed id gets a row with both columns NULL.
    insert({blank, unknown, proposed});
    // The proposed hook id is not stored, but the row stays until a purge.
    EXPECT_EQ(rows(store, "coalesce(skill_name, 'NULL') || '|' || coalesce(capability_id, 'NULL')"),
              (std::vector<std::string>{"no-such-skill|NULL", "NULL|NULL"}));
}

TEST_F(UsageInsert, AStrongerEventOfTheSameInvocationTakesTheRowOver) {
    auto of_invocation = [](const char* type, uint8_t rank, std::optional<int64_t> duration, const char* id) {
        UsageEventInput e = event("claude", type, "pdf");
        e.event_id = id;
        // The id doubles as the last digit of the seconds, so it must be a single digit.
        e.timestamp = std::string("2024-05-01T10:00:0") + id + "Z";
        e.invocation_key = "inv-1";
        e.attribution_source = "rank-" + std::to_string(rank);
        e.attribution_rank = rank;
        e.duration_ms = duration;
        e.success = std::string(type) != "PostToolUseFailure";
        return e;
    };
    insert({of_invocation("PostSkillUse", 50, 10, "1")});
    // An equal rank is not enough to take the row over, and neither is the lower one that follows.
    // Their duration of 99 would show up in the row if they did.
    insert({of_invocation("PostToolUseFailure", 50, 99, "2")});
    insert({of_invocation("PostToolUse", 40, 99, "3")});
    const char* shape = "event_id || '|' || event_type || '|' || timestamp || '|' || success || '|' || "
                        "duration_ms || '|' || attribution_source || '|' || attribution_rank";
    EXPECT_EQ(rows(store, shape), std::vector<std::string>{"1|PostSkillUse|2024-05-01T10:00:01Z|1|10|rank-50|50"});
    // Rank 90 beats 50 and replaces type, time, success and attribution. The row keeps its first
    // event id, and as this event has no duration, the 10 stays.
    insert({of_invocation("PostToolUseFailure", 90, std::nullopt, "4")});
    EXPECT_EQ(rows(store, shape),
              std::vector<std::string>{"1|PostToolUseFailure|2024-05-01T10:00:04Z|0|10|rank-90|90"});
}

TEST_F(UsageInsert, AFailingInsertStoresNoneOfItsBatch) {
    // The table must exist before a trigger can be put on it.
    ASSERT_TRUE(store.ensure_ready());
    {
        auto db = sqlite_db::Connection::open(store.path());
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_events WHEN NEW.skill_name = 'boom' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // The refused event comes last, after two that could be stored. In SQLite, RAISE(ABORT) undoes
    // just the statement it stops, so a count of zero shows that the whole batch was rolled back.
    auto st = store.insert_events(std::vector{event("codex", "PostToolUse", "pdf"), event("codex", "Stop", "pdf"),
                                              event("codex", "PostToolUse", "boom")},
                                  CapabilityItems(items));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(st.error().message(), "refused");
    EXPECT_EQ(rows(store, "count(*)"), std::vector<std::string>{"0"});
}

TEST_F(UsageInsert, PaletteUseOfACommand) {
    ASSERT_TRUE(store.record_palette_command_use(items, "command:deploy.md", true));
    // The flag only chooses between "paste" and "copy" in the metadata; success is 1 either way.
    // Both uses of the same command are kept as rows of their own.
    ASSERT_TRUE(store.record_palette_command_use(items, "command:deploy.md", false));
    EXPECT_EQ(rows(store, "source_tool || '|' || event_type || '|' || capability_id || '|' || success || '|' || "
                          "capability_scope || '|' || attribution_rank || '|' || metadata_json"),
              (std::vector<std::string>{
                  R"(velmont-deck|CommandPaletteUse|command:deploy.md|1|global|0|{"invocationType":"paste","source":"palette"})",
                  R"(velmont-deck|CommandPaletteUse|command:deploy.md|1|global|0|{"invocationType":"copy","source":"palette"})"}));
}

}  // namespace
