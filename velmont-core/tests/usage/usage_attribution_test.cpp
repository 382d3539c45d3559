/*
 * Feeds hook payloads, written as JSON text, to AttributionState::normalize together with a tool
 * name and checks the batch that comes back. Each occurrence in a batch carries an event with its
 * fields, a correlation id and, for references that a catalog must confirm, a flag. The cases go
 * from the plain event fields to the correlation ids, then to the names found in prompts,
 * attachments and tool calls. An AttributionState remembers the prompts of a session, so where
 * payloads carry a session id the order of the calls decides the ids they get. The last test
 * checks the word and path helpers on their own.
 */
#include "usage/usage_attribution.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using usage_attribution::AttributionState;
using usage_attribution::NormalizedBatch;
using usage_store::hash_usage_correlation;

// A parse failure is recorded with the text, and the test goes on with a default value.
// ASSERT_TRUE cannot be used here, since it returns without a value and this function has one to
// return.
json::Value payload(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// "name source rank" per occurrence, and "+" when it needs a catalog match.
std::vector<std::string> refs(const NormalizedBatch& b) {
    std::vector<std::string> out;
    // Both optionals are dereferenced unchecked, so an occurrence must carry a skill name and a
    // source before it comes here.
    for (const auto& o : b.occurrences)
        out.push_back(*o.event.skill_name + " " + *o.event.attribution_source + " " +
                      std::to_string(o.event.attribution_rank) + (o.needs_catalog_match ? " +" : ""));
    return out;
}

// Builds the input of the correlation hash: the parts with one NUL byte between them, so {"codex",
// "t1"} gives 8 bytes. The separator is made as std::string(1, '\0') because a "\0" literal would
// convert to an empty string. It is left out while the result is still empty, so an empty first
// part would get no separator after it.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += (out.empty() ? "" : std::string(1, '\0')) + std::string(p);
    return out;
}

TEST(UsageNormalize, EventNamesAndTheRowsFields) {
    AttributionState state;
    struct Case {
        const char* payload;
        const char* event_type;
    };
    // A blank hook_event_name is passed over for the next spelling of the field, and a payload
    // with no event name becomes "unknown". Both beforeSubmitPrompt and UserPromptExpansion turn
    // into PostSkillUse when a skill is named. The lower-case userpromptsubmit comes back
    // unchanged, so known names are not matched without regard to case.
    const Case cases[] = {
        {R"({"hook_event_name": " ", "event_type": "beforeSubmitPrompt", "skill_name": "pdf"})", "PostSkillUse"},
        {R"({"skill_name": "pdf"})", "unknown"},
        {R"({"hookEventName": "post_tool_use", "skill_name": "pdf"})", "PostToolUse"},
        {R"({"eventType": "Stop", "skill_name": "pdf"})", "Stop"},
        {R"({"hook_event_name": "UserPromptExpansion", "skill_name": "pdf"})", "PostSkillUse"},
        {R"({"hook_event_name": "userpromptsubmit", "skill_name": "pdf"})", "userpromptsubmit"},
    };
    for (const auto& c : cases) {
        auto b = state.normalize(payload(c.payload), "codex");
        // Stops the test here when the count is wrong, because the next line indexes the first
        // occurrence.
        ASSERT_EQ(b.occurrences.size(), 1u) << c.payload;
        EXPECT_EQ(b.occurrences[0].event.event_type, c.event_type) << c.payload;
    }

    // Nearly every field tests a fallback: the id and the branch lose their blanks, the negative
    // duration_ms gives way to durationMs, the empty workspace_roots gives way to cwd, and the
    // numeric model ends up as null. The source_tool "copilot" does not replace the "claude" that
    // the caller passed.
    auto b = state.normalize(payload(R"({"hook_event_name": "PostToolUse", "skill_name": "pdf", "tool_name": "Bash",
        "event_id": " e-1 ", "timestamp": "2024-05-01T10:00:00Z", "repo": "web", "success": false,
        "duration_ms": -5, "durationMs": 12, "branch": " main ", "model": 7, "invocation_type": "paste",
        "workspace_roots": [], "cwd": "/p", "source_tool": "copilot"})"),
                             "claude");
    ASSERT_EQ(b.occurrences.size(), 1u);
    const auto& e = b.occurrences[0].event;
    EXPECT_EQ(e.source_tool, "claude");
    EXPECT_EQ(e.tool_name, "Bash");
    EXPECT_EQ(e.event_id, "e-1");
    EXPECT_EQ(e.timestamp, "2024-05-01T10:00:00Z");
    EXPECT_EQ(e.project, "web");
    // Holds only when the field is set and false; an absent value would not compare equal to
    // false.
    EXPECT_EQ(e.success, false);
    EXPECT_EQ(e.duration_ms, 12);
    EXPECT_EQ(e.workspace, "/p");
    EXPECT_EQ(b.workspace_roots, std::vector<std::filesystem::path>{"/p"});
    // Compares the written text, so the order of the keys and the nulls for absent values are part
    // of what is checked.
    EXPECT_EQ(json::write(e.metadata).value(),
              R"({"branch":"main","invocationType":"paste","machine":null,"model":null,"source":null})");

    // A tool field of the payload counts only when it names a traced tool.
    auto own = state.normalize(payload(R"({"skill_name": "pdf", "sourceTool": "grok", "success": "true",
        "duration_ms": 12.5, "workspace_roots": ["/a", 3, "/b"]})"),
                               "claude");
    EXPECT_EQ(own.occurrences[0].event.source_tool, "grok");
    // The string "true" is not taken for a boolean, nor 12.5 for a whole number of milliseconds;
    // both fields stay unset instead of being converted.
    EXPECT_EQ(own.occurrences[0].event.success, std::nullopt);
    EXPECT_EQ(own.occurrences[0].event.duration_ms, std::nullopt);
    // The first root becomes the event's workspace, while the batch keeps each root that is a
    // string and drops the 3.
    EXPECT_EQ(own.occurrences[0].event.workspace, "/a");
    EXPECT_EQ(own.workspace_roots, (std::vector<std::filesystem::path>{"/a", "/b"}));

    // Without a time stamp of its own the event takes the given time.
    auto spooled = state.normalize(payload(R"({"skill_name": "pdf"})"), "codex", "2024-01-02T03:04:05Z");
    EXPECT_EQ(spooled.occurrences[0].event.timestamp, "2024-01-02T03:04:05Z");
    EXPECT_EQ(spooled.occurrences[0].correlation_id, hash_usage_correlation(joined({"codex", "2024-01-02T03:04:05Z"})));
}

TEST(UsageNormalize, CorrelationIdsPerTool) {
    AttributionState state;
    // The lambda uses the one state by reference, so its calls build on each other: a prompt sent
    // for a session changes the ids of later calls for that session. at(0) throws when nothing was
    // found, which fails the test.
    auto id = [&](const char* text, const char* tool) {
        return state.normalize(payload(text), tool).occurrences.at(0).correlation_id;
    };
    EXPECT_EQ(id(R"({"skill_name": "a", "turnId": "t1"})", "kiro"), hash_usage_correlation(joined({"kiro", "t1"})));
    EXPECT_EQ(id(R"({"skill_name": "a", "turn_id": "t1"})", "codex"), hash_usage_correlation(joined({"codex", "t1"})));
    EXPECT_EQ(id(R"({"skill_name": "a", "generation_id": "g"})", "cursor"),
              hash_usage_correlation(joined({"cursor", "g"})));
    EXPECT_EQ(id(R"({"skill_name": "a", "prompt_id": "p"})", "grok"), hash_usage_correlation(joined({"grok", "p"})));
    // Codex has no session fallback: the event id, else the time stamp.
    EXPECT_EQ(id(R"({"skill_name": "a", "session_id": "s", "call_id": "c"})", "codex"),
              hash_usage_correlation(joined({"codex", "c"})));
    EXPECT_EQ(id(R"({"skill_name": "a", "timestamp": "2024-01-01T00:00:00Z"})", "codex"),
              hash_usage_correlation(joined({"codex", "2024-01-01T00:00:00Z"})));

    // Claude Code without a prompt id: one id per prompt of the session.
    const char* before = R"({"skill_name": "a", "session_id": "s1", "hook_event_name": "PostToolUse"})";
    // Differs from the payload above only in its event name. UserPromptSubmit is what starts a new
    // turn, and the prompt itself already gets the new turn's id.
    const char* prompt = R"({"skill_name": "a", "session_id": "s1", "hook_event_name": "UserPromptSubmit"})";
    // The calls run tool, prompt, tool, prompt, tool. A tool event must share the id of the prompt
    // before it, so the third call equals the second and the fifth equals the fourth. Reordering
    // these lines would change what they prove.
    const std::string first = id(before, "claude");
    const std::string turn1 = id(prompt, "claude");
    EXPECT_NE(first, turn1);
    EXPECT_EQ(id(before, "claude"), turn1);
    const std::string turn2 = id(prompt, "claude");
    EXPECT_NE(turn2, turn1);
    EXPECT_EQ(id(before, "claude"), turn2);
    // Neither session had seen a prompt when its id was made, so only the session id can tell the
    // two apart.
    EXPECT_NE(id(R"({"skill_name": "a", "session_id": "s2"})", "claude"), first);
    // A restarted application counts from 0 again, but its ids differ from
    // those of the run before.
    AttributionState restarted;
    EXPECT_NE(restarted.normalize(payload(before), "claude").occurrences.at(0).correlation_id, first);
}

TEST(UsageNormalize, ReferencesInThePrompt) {
    AttributionState state;
    struct Case {
        std::string prompt;
        std::vector<std::string> refs;
    };
    // A dollar or slash name is also tried joined with the word after it: "$code review" gives
    // code and code-review. It is not joined with "the", with another reference, or when the name
    // has a hyphen already. "/tools:deploy" keeps the part after the colon, and "@agent-reviewer"
    // loses its prefix. A link needs a dollar label, a closing bracket and a path to a skill or
    // agent file. Names may have 128 characters but not 129.
    const std::vector<Case> cases = {
        {"please use $code review then /tools:deploy",
         {"code dollar_reference 50", "code-review dollar_reference 50", "deploy slash_reference 60 +"}},
        {"please use $code review then /tools:deploy now",
         {"code dollar_reference 50", "code-review dollar_reference 50", "deploy slash_reference 60 +",
          "deploy-now slash_reference 60 +"}},
        {"/a.b and $x.y", {}},
        {"ask @agent-reviewer, then @critic please", {"critic agent_mention 60 +", "reviewer agent_mention 60 +"}},
        {"$code the docs", {"code dollar_reference 50"}},
        {"$code-review docs", {"code-review dollar_reference 50"}},
        {"$code $other", {"code dollar_reference 50", "other dollar_reference 50"}},
        {"see [$pdf](/home/u/.codex/skills/pdf/SKILL.md) and [$critic](/home/u/.claude/agents/critic.md)",
         {"pdf skill_link 70 +", "critic agent_link 70 +"}},
        {"[$note](/home/u/notes/critic.md) [plain](/x/agents/y.md) [$open](/a/agents/z.md", {}},
        {"$" + std::string(128, 'a'), {std::string(128, 'a') + " dollar_reference 50"}},
        {"$" + std::string(129, 'a'), {}},
    };
    for (const auto& c : cases) {
        // Built as a value and not as JSON text, so the prompts need no escaping.
        json::Value p = json::Value::object();
        p.push("hook_event_name", "UserPromptSubmit");
        p.push("prompt", c.prompt);
        auto b = state.normalize(p, "claude");
        auto got = refs(b);
        auto want = c.refs;
        // Both sides are sorted, so the order of the occurrences is left open, yet a duplicate or
        // a lost one still shows.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.prompt;
    }

    // Only the traced tools' prompts are read; the rest of a payload is.
    auto other = state.normalize(
        payload(R"({"hook_event_name": "UserPromptSubmit", "prompt": "$pdf", "skill_name": "tone"})"), "openclaw");
    EXPECT_EQ(refs(other), std::vector<std::string>{"tone explicit_field 100"});
    // The strongest reference of a name wins; of equal ones the first.
    auto both = state.normalize(
        payload(R"({"hook_event_name": "UserPromptSubmit", "prompt": "$pdf", "skill_name": "pdf"})"), "codex");
    EXPECT_EQ(refs(both), std::vector<std::string>{"pdf explicit_field 100"});
    auto attached = state.normalize(payload(R"({"hook_event_name": "UserPromptSubmit",
        "attachments": [{"filePath": "/r/.claude/agents/helper.md"}, "x", {"path": "/r/skills/x/README.md"}]})"),
                                    "cursor");
    // Attachments that are not objects are skipped, and a README.md inside a skill folder does not
    // count as a reference to that skill.
    EXPECT_EQ(refs(attached), std::vector<std::string>{"helper agent_attachment 70 +"});
}

TEST(UsageNormalize, ReferencesOfToolCalls) {
    AttributionState state;
    struct Case {
        const char* tool;
        const char* payload;
        std::vector<std::string> refs;
    };
    // A Skill call may carry its input as tool_input or input, and its name loses blanks and the
    // leading slash; "x y" is no valid name. A prompt expansion counts only for claude and only as
    // a slash_command. A file read names a skill by the folder of its SKILL.md, and an agent by a
    // file below an agents folder, where "a.md.md" loses both endings.
    const Case cases[] = {
        {"claude", R"({"tool_name": "Skill", "tool_input": {"skill": " /pdf-tools "}})", {"pdf-tools skill_tool 100"}},
        {"claude", R"({"tool_name": "Skill", "input": {"name": "x y"}})", {}},
        {"claude",
         R"({"hook_event_name": "UserPromptExpansion", "expansion_type": "slash_command", "command_name": "/review"})",
         {"review prompt_expansion 90"}},
        {"claude", R"({"hook_event_name": "UserPromptExpansion", "expansion_type": "other", "command_name": "/review"})",
         {}},
        {"codex", R"({"hook_event_name": "UserPromptExpansion", "expansion_type": "slash_command", "command_name": "r"})",
         {}},
        {"claude", R"({"tool_name": "Read", "tool_input": {"file_path": "/h/.claude/skills/pdf/SKILL.md"}})",
         {"pdf skill_read 100 +"}},
        {"cursor", R"({"tool_name": "read_file", "toolInput": {"targetFile": "/repo/.cursor/agents/a.md.md"}})",
         {"a agent_read 100 +"}},
        {"cursor", R"({"tool_name": "Read", "tool_input": {"path": "/repo/docs/a.md"}})", {}},
        // Named by the Skill call and read from its file: two occurrences.
        {"claude",
         R"({"tool_name": "Read", "skill_name": "pdf", "tool_input": {"file_path": "/h/.claude/skills/pdf/SKILL.md"}})",
         {"pdf explicit_field 100", "pdf skill_read 100 +"}},
    };
    for (const auto& c : cases) {
        auto got = refs(state.normalize(payload(c.payload), c.tool));
        auto want = c.refs;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.payload;
    }
    auto read = state.normalize(payload(R"({"tool_name": "Read", "tool_input": {"file_path": "/h/s/pdf/SKILL.md"}})"),
                                "claude");
    // The path is kept as it was read, since the name alone cannot tell which copy of a skill was
    // opened.
    EXPECT_EQ(read.occurrences.at(0).path, std::filesystem::path("/h/s/pdf/SKILL.md"));
}

TEST(UsageNormalize, AnythingButAnObjectGivesNothing) {
    AttributionState state;
    // The last text is an object, but it names no skill and no folder, so it gives the same empty
    // batch.
    for (const char* text : {"null", "[1, 2]", "\"text\"", "{}"}) {
        auto b = state.normalize(payload(text), "codex");
        EXPECT_TRUE(b.occurrences.empty()) << text;
        EXPECT_TRUE(b.workspace_roots.empty()) << text;
    }
}

TEST(UsageNormalize, WordsAndAgentPaths) {
    // Trailing punctuation goes first and the part after the last slash is kept, so "a/b/c," gives
    // c. A dot inside the word rejects it, an inner apostrophe does not, and a word of punctuation
    // alone leaves nothing.
    const std::pair<const char*, std::optional<std::string>> tokens[] = {
        {"review).", "review"}, {"a/b/c,", "c"}, {"x.y", std::nullopt}, {"!!!", std::nullopt}, {"ab'c", "ab'c"},
    };
    for (const auto& [word, cleaned] : tokens) EXPECT_EQ(usage_attribution::clean_token(word), cleaned) << word;
    // The folder must be called exactly agents, though the file may lie deeper below it. SKILL.md
    // is never an agent, the ending is matched by case, and a name with a blank is refused.
    const std::pair<const char*, std::optional<std::string>> agents[] = {
        {"/r/agents/critic.md", "critic"},
        {"/r/agents/sub/critic.md", "critic"},
        {"/r/agents/SKILL.md", std::nullopt},
        {"/r/agent/critic.md", std::nullopt},
        {"/r/agents/critic.MD", std::nullopt},
        {"/r/agents/bad name.md", std::nullopt},
    };
    for (const auto& [path, name] : agents) EXPECT_EQ(usage_attribution::agent_name_from_path(path), name) << path;
}

}  // namespace
