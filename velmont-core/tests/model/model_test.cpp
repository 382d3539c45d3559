/*
 * Pins the JSON text form of the model records, so that a change to a key name, key order, default
 * or error message shows up as a failing string comparison. Small helpers turn each outcome,
 * success or failure, into a plain string, which lets the tests run over tables of a label, a
 * produced string and an expected string. Sample records are built fresh on each call, and tests
 * change their own copies. Writing is checked in compact and pretty form, reading both straight
 * from text and through a parsed value tree, and the two ways of writing are compared with each
 * other.
 */
#include <gtest/gtest.h>

#include "json/read.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "model/plan.hpp"
#include "model/suite.hpp"
#include "model/usage.hpp"
#include "model/workspace.hpp"

using namespace velmont_core;
using namespace velmont_core::json;

namespace {

// A failed write comes back as a marker string holding the error message, so a table can compare
// it like any other text. The angle brackets keep it from being taken for JSON, and the mismatch
// then prints the reason.
template <class T>
std::string compact(const T& x) {
    auto t = to_text(x);
    return t ? *t : "<write failed: " + t.error().message + ">";
}

// Same marker on failure as the compact helper. The round trips feed this output back to the
// reader, which shows that line breaks and indentation do not matter when reading.
template <class T>
std::string pretty(const T& x) {
    auto t = to_text(x, Style::Pretty);
    return t ? *t : "<write failed: " + t.error().message + ">";
}

template <class T>
std::string text_error(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? std::string("<ok>") : r.error().text();
}

// Reads in two steps, text to tree and tree to record. The tree step knows no position, so the
// expected strings used with this helper carry no line and column.
template <class T>
std::string value_error(std::string_view text) {
    auto v = parse(text);
    // A mistake in the test's own JSON gets its own marker, otherwise a syntax error could be
    // mistaken for the record reader's refusal.
    if (!v) return "<bad test input: " + v.error().text() + ">";
    auto r = from_value<T>(*v);
    return r ? std::string("<ok>") : r.error().text();
}

// Reads, writes compact, and reads the written text again.
template <class T>
std::string rewritten(std::string_view text) {
    // Reading failures are reported with their place, and a record that reads well is written
    // compact, which makes filled-in defaults and dropped keys visible in one string.
    auto r = from_text<T>(text);
    return r ? compact(*r) : "<read failed: " + r.error().text() + ">";
}

// Members are filled by position, so a change in the declared order of the record has to be
// followed here. The trailing true and empty list are the valid flag and its validation errors.
CapabilityItem sample_item() {
    return CapabilityItem{"skill:pdf",   CapabilityKind::Skill, "pdf",          "/home/u/.velmont/skills/pdf",
                          "pdf",         "main",                "Main library", SourceRef{"~/.velmont", ".velmont"},
                          true,          {}};
}

// The first empty optional is the source path and the second the content transform. Removing a
// link needs no source here, so this record shows both absent values written as null.
PlannedOperation sample_operation() {
    return PlannedOperation{ToolId::Claude, "skill:pdf", "/h/.claude/skills", "/h/.claude/skills/pdf",
                            std::nullopt,   OperationKind::RemoveLink, "Disable", false, std::nullopt};
}

// Holds one reference without a source and one with, so both forms are covered wherever the sample
// is used. The two empty optionals are the description and the agent block; tests that need an
// agent set it on their copy.
SuiteDefinition sample_suite() {
    return SuiteDefinition{"s1",
                           "Demo",
                           std::nullopt,
                           {{"skill:a", std::nullopt}, {"rule:b.md", SourceRef{"~/lib", "lib"}}},
                           false,
                           std::nullopt,
                           "2024-01-01T00:00:00Z",
                           "2024-01-02T00:00:00Z"};
}

}  // namespace

// Every written record: keys in declared order, absent values as null, and
// only a suite's agent block left out.
TEST(ModelWire, CompactFormsOfWrittenRecords) {
    // The sample leaves its optionals empty, so this copy fills them. Kind, source, force and
    // transform all change, while the tool, paths and reason stay, which keeps the two expected
    // texts easy to compare.
    PlannedOperation copy = sample_operation();
    copy.kind = OperationKind::CreateManagedCopy;
    copy.source_path = "/lib/agents/a.md";
    copy.force = true;
    copy.content_transform = ContentTransform::CodexAgentToml;

    // The five counts are, in order, created, removed, replaced, refreshed and skipped, so this
    // record must be written with created 1 and skipped 2. The error entry carries a whole
    // operation, which checks nesting as well.
    ApplyResult applied{1, 0, 0, 0, 2, {ApplyError{sample_operation(), "boom", "internal"}}, {"Kept it in ~/k"}};
    // The error code is a plain string written as given, whereas the outcome is an enum that has
    // to become "no_op".
    SyncRulesResult rules{HookSyncOutcome::NoOp,
                          {RuleSyncError{"/h/AGENTS.md", "rule_sync_malformed_markers",
                                         "Instruction file has malformed managed-block markers"}}};
    // Here the notes come before the errors, both in the braces and in the written keys. The rules
    // result has no notes, so the two records are not interchangeable.
    SyncHooksResult hooks{HookSyncOutcome::Wrote, {"Stop is not supported by Codex; entry skipped."}, {}};

    SuiteDefinition with_agent = sample_suite();
    with_agent.description = "d";
    with_agent.is_base = true;
    with_agent.agent = AgentSpec{"🤖", std::nullopt, {"gh"}};

    // Three runs with one success and one failure leave one run in neither count. The record is
    // written as it stands, with no check that the numbers add up.
    UsageToolBucket bucket{"codex", 3, 1, 1, "2024-05-01T10:00:00Z"};
    // The list of today's top capabilities is left untouched on purpose of coverage: an unset list
    // must appear as an empty array, not as null or a missing key.
    UsageDashboard dashboard;
    // Seven different numbers, so two counters swapped in the writer would change the text. With
    // equal values such a swap would pass unnoticed.
    dashboard.overview = UsageDashboardOverview{1, 2, 3, 4, 5, 6, 7};
    dashboard.by_kind = {{"skill", 4}};
    dashboard.by_source_tool = {{"claude", 2}};
    dashboard.by_day = {{"2024-05-01", 2}};
    // The two empty optionals are the workspace root and the last use. Both must be written as
    // null even though the row's tool bucket has a time of its own, so nothing is derived from the
    // bucket.
    dashboard.top_capabilities = {UsageTopRow{"skill:pdf", "pdf", CapabilityKind::Skill, "Main", "pdf",
                                              CapabilityScope::Global, std::nullopt, 3, std::nullopt, {bucket}}};
    dashboard.unused_capabilities = {{"agent:x.md", "x", CapabilityKind::Agent, "Main", "x.md"}};
    dashboard.by_workspace = {{"/p", 1}};

    // The written text is produced while the table is being built, so the records above must be
    // complete by then. Two keys depend on the value: an absent agent block and an absent place
    // the source leads to are dropped, while other absent optionals become null. The usage case
    // writes 4294967295, the largest unsigned 32-bit number, which would come out negative if it
    // passed through a signed 32-bit type.
    struct Case {
        const char* what;
        std::string written;
        const char* expected;
    } cases[] = {
        {"item", compact(sample_item()),
         R"({"id":"skill:pdf","kind":"skill","name":"pdf","sourcePath":"/home/u/.velmont/skills/pdf",)"
         R"("relativePath":"pdf","sourceId":"main","sourceLabel":"Main library",)"
         R"("source":{"relHome":"~/.velmont","folder":".velmont"},"valid":true,"validationErrors":[]})"},
        {"scan result",
         compact(ScanResult{{}, {ScanError{"/x", "source folder is missing or not a directory"}},
                            {LibraryLockedSkill{"skill:a", "a", "o/r", "github", "main", "skills/a"}}}),
         R"({"items":[],"errors":[{"path":"/x","message":"source folder is missing or not a directory"}],)"
         R"("lockedSkills":[{"itemId":"skill:a","name":"a","source":"o/r","sourceType":"github",)"
         R"("sourceId":"main","destSubpath":"skills/a"}]})"},
        {"operation without source", compact(sample_operation()),
         R"({"tool":"claude","itemId":"skill:pdf","targetRoot":"/h/.claude/skills",)"
         R"("targetPath":"/h/.claude/skills/pdf","sourcePath":null,"kind":"remove_link","reason":"Disable",)"
         R"("force":false,"contentTransform":null})"},
        {"operation with everything", compact(copy),
         R"({"tool":"claude","itemId":"skill:pdf","targetRoot":"/h/.claude/skills",)"
         R"("targetPath":"/h/.claude/skills/pdf","sourcePath":"/lib/agents/a.md","kind":"create_managed_copy",)"
         R"("reason":"Disable","force":true,"contentTransform":"codex_agent_toml"})"},
        {"apply result", compact(applied),
         R"({"created":1,"removed":0,"replaced":0,"refreshed":0,"skipped":2,"errors":[{"operation":)"
         R"({"tool":"claude","itemId":"skill:pdf","targetRoot":"/h/.claude/skills",)"
         R"("targetPath":"/h/.claude/skills/pdf","sourcePath":null,"kind":"remove_link","reason":"Disable",)"
         R"("force":false,"contentTransform":null},"message":"boom","code":"internal"}],"notes":["Kept it in ~/k"]})"},
        {"state of a real file",
         compact(ToolCapabilityState{ToolId::Openclaw, "skill:a", "/t/a", LinkState::ForeignFile, std::nullopt}),
         R"({"tool":"openclaw","itemId":"skill:a","targetPath":"/t/a","state":"foreign_file","currentLinkTarget":null})"},
        {"state of a link",
         compact(ToolCapabilityState{ToolId::Grok, "skill:a", "/t/a", LinkState::ForeignLink, "../elsewhere"}),
         R"({"tool":"grok","itemId":"skill:a","targetPath":"/t/a","state":"foreign_link",)"
         R"("currentLinkTarget":"../elsewhere"})"},
        // Only a state whose item's source leads to its target carries the
        // place: thousands of others go out without the key.
        {"state of the library's own item at the target",
         compact(ToolCapabilityState{ToolId::Claude, "skill:a", "/t/a", LinkState::Enabled, std::nullopt,
                                     link_way::Meeting{link_way::Meeting::Kind::Is, "/t/a"}}),
         R"({"tool":"claude","itemId":"skill:a","targetPath":"/t/a","state":"enabled","currentLinkTarget":null,)"
         R"("sourceLeadsTo":"/t/a"})"},
        {"rules sync", compact(rules),
         R"({"outcome":"no_op","errors":[{"path":"/h/AGENTS.md","code":"rule_sync_malformed_markers",)"
         R"("message":"Instruction file has malformed managed-block markers"}]})"},
        {"hooks sync", compact(hooks),
         R"({"outcome":"wrote","notes":["Stop is not supported by Codex; entry skipped."],"errors":[]})"},
        {"suite without agent", compact(sample_suite()),
         R"({"id":"s1","name":"Demo","description":null,"capabilities":[{"cap":"skill:a","source":null},)"
         R"({"cap":"rule:b.md","source":{"relHome":"~/lib","folder":"lib"}}],"isBase":false,)"
         R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z"})"},
        {"suite with agent", compact(with_agent),
         R"({"id":"s1","name":"Demo","description":"d","capabilities":[{"cap":"skill:a","source":null},)"
         R"({"cap":"rule:b.md","source":{"relHome":"~/lib","folder":"lib"}}],"isBase":true,)"
         R"("agent":{"emoji":"🤖","instructions":null,"requiredClis":["gh"]},)"
         R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z"})"},
        {"empty agent", compact(AgentSpec{}), R"({"emoji":null,"instructions":null,"requiredClis":[]})"},
        {"binding", compact(SuiteBinding{ToolId::Copilot, "s1", {"skill:x"}}),
         R"({"toolId":"copilot","suiteId":"s1","manualItemIds":["skill:x"]})"},
        {"ownership", compact(SuiteOwnership{ToolId::Kiro, "skill:a", "s1", "Demo", true}),
         R"({"tool":"kiro","itemId":"skill:a","suiteId":"s1","suiteName":"Demo","fromBase":true})"},
        {"suite apply",
         compact(ApplySuiteResult{ApplyResult{}, SyncRulesResult{}, SyncHooksResult{}, 2, 1,
                                  SuiteDefinition{"s", "n", std::nullopt, {}, false, std::nullopt, "c", "u"},
                                  {"rule:x.md"}}),
         R"({"applyResult":{"created":0,"removed":0,"replaced":0,"refreshed":0,"skipped":0,"errors":[],"notes":[]},)"
         R"("ruleSync":{"outcome":"no_op","errors":[]},"hookSync":{"outcome":"no_op","notes":[],"errors":[]},)"
         R"("skippedStale":2,"skippedAbsentSource":1,"suite":{"id":"s","name":"n","description":null,)"
         R"("capabilities":[],"isBase":false,"createdAt":"c","updatedAt":"u"},"manualItemIds":["rule:x.md"]})"},
        {"workspace target", compact(WorkspaceTarget{"ws-1", "proj", "/p/proj", "2024-01-01T00:00:00Z"}),
         R"({"id":"ws-1","label":"proj","dir":"/p/proj","lastUsedAt":"2024-01-01T00:00:00Z"})"},
        {"usage stats", compact(UsageStats{"skill:pdf", 4294967295u, 0, 0, std::nullopt, {bucket}}),
         R"({"capabilityId":"skill:pdf","executionCount":4294967295,"successCount":0,"failureCount":0,)"
         R"("lastUsedAt":null,"toolBuckets":[{"sourceTool":"codex","executionCount":3,"successCount":1,)"
         R"("failureCount":1,"lastUsedAt":"2024-05-01T10:00:00Z"}]})"},
        {"dashboard", compact(dashboard),
         R"({"overview":{"totalEvents":1,"terminalEvents":2,"resolvedEvents":3,"unresolvedEvents":4,)"
         R"("tracedCapabilities":5,"installedCountable":6,"unusedCountable":7},)"
         R"("byKind":[{"kind":"skill","executionCount":4}],)"
         R"("bySourceTool":[{"sourceTool":"claude","executionCount":2}],)"
         R"("byDay":[{"day":"2024-05-01","executionCount":2}],)"
         R"("topCapabilities":[{"capabilityId":"skill:pdf","name":"pdf","kind":"skill","sourceLabel":"Main",)"
         R"("relativePath":"pdf","capabilityScope":"global","workspaceRoot":null,"executionCount":3,)"
         R"("lastUsedAt":null,"toolBuckets":[{"sourceTool":"codex","executionCount":3,"successCount":1,)"
         R"("failureCount":1,"lastUsedAt":"2024-05-01T10:00:00Z"}]}],"todayTopCapabilities":[],)"
         R"("unusedCapabilities":[{"capabilityId":"agent:x.md","name":"x","kind":"agent","sourceLabel":"Main",)"
         R"("relativePath":"x.md"}],"byWorkspace":[{"workspace":"/p","executionCount":1}]})"},
    };
    // The expectation does not stop the loop, so one run lists all the records whose form has
    // changed, each with its label.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

// Equality is checked on the records rather than on text, so a value lost in both directions is
// still noticed. Optionals are tried empty and filled, because null has to come back as an absent
// value and not as an empty one.
TEST(ModelWire, ReadRecordsComeBackEqual) {
    CapabilityItem item = sample_item();
    // An empty folder is a value of its own and must survive as an empty string. Valid is turned
    // off because true would not show whether the flag was really carried over.
    item.source.folder = "";
    item.valid = false;
    auto back_item = from_text<CapabilityItem>(compact(item));
    // The check must be a fatal one, since the next line dereferences the result. The message is
    // only evaluated when the check fails, so asking for the error there does not touch a
    // successful result.
    ASSERT_TRUE(back_item) << back_item.error().text();
    EXPECT_EQ(*back_item, item);

    PlannedOperation op = sample_operation();
    auto back_op = from_text<PlannedOperation>(compact(op));
    ASSERT_TRUE(back_op) << back_op.error().text();
    EXPECT_EQ(*back_op, op);
    // The second round uses the same operation with its optionals filled and force on, which the
    // first round could not tell apart from defaults.
    op.source_path = "/lib/a";
    op.content_transform = ContentTransform::CodexAgentToml;
    op.force = true;
    // A failed read falls back to a default operation, which does not equal the filled one, so the
    // failure shows as an inequality without a separate check.
    EXPECT_EQ(from_text<PlannedOperation>(compact(op)).value_or(PlannedOperation{}), op);

    SuiteDefinition suite = sample_suite();
    // Only the instructions are set, so the agent block is present with a null emoji and an empty
    // tool list. It must come back as a block and not collapse into an absent agent.
    suite.agent = AgentSpec{std::nullopt, "Be brief.", {}};
    auto back_suite = from_text<SuiteDefinition>(pretty(suite));
    ASSERT_TRUE(back_suite) << back_suite.error().text();
    EXPECT_EQ(*back_suite, suite);

    SuiteBinding binding{ToolId::Antigravity, "s1", {"a", "b"}};
    EXPECT_EQ(from_text<SuiteBinding>(pretty(binding)).value_or(SuiteBinding{}), binding);

    // The active id names the second target, so a reader that simply picked the first would be
    // caught.
    WorkspaceTargetsState state{{{"ws-1", "p", "/p", "t"}, {"ws-2", "q", "/q", "t"}}, "ws-2"};
    EXPECT_EQ(from_text<WorkspaceTargetsState>(pretty(state)).value_or(WorkspaceTargetsState{}), state);
}

// Missing keys, defaults and unknown keys as each reader declares them.
TEST(ModelWire, MissingAndExtraKeys) {
    // Defaults appear in the rewritten text: a missing force or isBase becomes false, missing
    // lists become empty and missing optionals become null. Unknown keys, such as "selected" or
    // "pin", are skipped and not written back. Records may also come as arrays with values in
    // declared order, so in the operation's array "replace_link" is the sixth value, the kind, and
    // true the eighth, force. An active id is kept even when no target has it, as "ws-9" shows, so
    // callers of the reader must handle that case.
    struct Case {
        const char* what;
        std::string read_and_written;
        const char* expected;
    } cases[] = {
        {"item with a UI-only flag",
         rewritten<CapabilityItem>(
             R"({"id":"skill:a","kind":"skill","name":"a","sourcePath":"/s/a","relativePath":"a","sourceId":"m",)"
             R"("sourceLabel":"M","source":{"relHome":"~/s","folder":"s"},"valid":true,"validationErrors":[],)"
             R"("selected":true})"),
         R"({"id":"skill:a","kind":"skill","name":"a","sourcePath":"/s/a","relativePath":"a","sourceId":"m",)"
         R"("sourceLabel":"M","source":{"relHome":"~/s","folder":"s"},"valid":true,"validationErrors":[]})"},
        {"operation without force, source or transform",
         rewritten<PlannedOperation>(
             R"({"tool":"codex","itemId":"a","targetRoot":"/r","targetPath":"/r/a","kind":"skip_conflict",)"
             R"("reason":"A real file blocks projection"})"),
         R"({"tool":"codex","itemId":"a","targetRoot":"/r","targetPath":"/r/a","sourcePath":null,)"
         R"("kind":"skip_conflict","reason":"A real file blocks projection","force":false,"contentTransform":null})"},
        {"suite mixing bare ids and objects, no description, isBase or agent",
         rewritten<SuiteDefinition>(
             R"({"id":"s","name":"n","capabilities":["skill:a",{"cap":"skill:b"},)"
             R"({"cap":"skill:c","source":{"relHome":"~/l","folder":"l"},"note":1},{"cap":"skill:d","source":null}],)"
             R"("createdAt":"c","updatedAt":"u"})"),
         R"({"id":"s","name":"n","description":null,"capabilities":[{"cap":"skill:a","source":null},)"
         R"({"cap":"skill:b","source":null},{"cap":"skill:c","source":{"relHome":"~/l","folder":"l"}},)"
         R"({"cap":"skill:d","source":null}],"isBase":false,"createdAt":"c","updatedAt":"u"})"},
        {"suite with a null agent",
         rewritten<SuiteDefinition>(
             R"({"id":"s","name":"n","description":null,"capabilities":[],"isBase":true,"agent":null,)"
             R"("createdAt":"c","updatedAt":"u"})"),
         R"({"id":"s","name":"n","description":null,"capabilities":[],"isBase":true,"createdAt":"c","updatedAt":"u"})"},
        {"empty agent block", rewritten<AgentSpec>("{}"), R"({"emoji":null,"instructions":null,"requiredClis":[]})"},
        {"agent with null texts", rewritten<AgentSpec>(R"({"emoji":null,"instructions":null,"x":[]})"),
         R"({"emoji":null,"instructions":null,"requiredClis":[]})"},
        {"binding without manual ids", rewritten<SuiteBinding>(R"({"toolId":"grok","suiteId":"s"})"),
         R"({"toolId":"grok","suiteId":"s","manualItemIds":[]})"},
        {"empty workspace state", rewritten<WorkspaceTargetsState>("{}"),
         R"({"workspaceTargets":[],"workspaceActiveId":null})"},
        {"target with an extra key and an active id naming nothing",
         rewritten<WorkspaceTargetsState>(
             "{\"workspaceTargets\":[{\"id\":\"ws-1\",\"label\":\"p\",\"dir\":\"/p\",\"lastUsedAt\":\"t\",\"pin\":1}],"
             "\"workspaceActiveId\":\"ws-9\"}\n"),
         R"({"workspaceTargets":[{"id":"ws-1","label":"p","dir":"/p","lastUsedAt":"t"}],"workspaceActiveId":"ws-9"})"},
        {"records in array form",
         rewritten<WorkspaceTargetsState>(R"([[["ws-1","p","/p","t"]],null])"),
         R"({"workspaceTargets":[{"id":"ws-1","label":"p","dir":"/p","lastUsedAt":"t"}],"workspaceActiveId":null})"},
        {"operation in array form",
         rewritten<PlannedOperation>(R"(["kiro","a","/r","/r/a","/s/a","replace_link","Enable",true,null])"),
         R"({"tool":"kiro","itemId":"a","targetRoot":"/r","targetPath":"/r/a","sourcePath":"/s/a",)"
         R"("kind":"replace_link","reason":"Enable","force":true,"contentTransform":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read_and_written, c.expected) << c.what;
}

// Absent and null are different things for a reader. A missing force or tool list takes its
// default, yet an explicit null for either is refused, and a required source fails in both cases
// but with different messages.
TEST(ModelWire, ReadFailures) {
    // The head is 114 characters long and ends after a comma, so each case can append its
    // remaining keys. That gives the columns: adding "valid":true and a comma reaches 127, the
    // empty error list 148, and the closing brace 149, where the missing source is reported. A
    // missing field can only be known at the end of the object.
    const std::string item_head =
        R"({"id":"skill:a","kind":"skill","name":"a","sourcePath":"/s/a","relativePath":"a","sourceId":"m",)"
        R"("sourceLabel":"M",)";
    // At 67 characters, this head is followed by 21 for the kind, 18 for the reason and 12 for
    // "force":null, which gives column 118, the last letter of null. Changing any text in the head
    // moves that column.
    const std::string op_head = R"({"tool":"codex","itemId":"a","targetRoot":"/r","targetPath":"/r/a",)";
    // A wrong value is reported at its last character, a repeated key at the closing quote of its
    // second use, and a missing field at the object's closing brace. When several fields are
    // missing, the first in declared order is named, so an operation lacking kind and reason
    // reports kind. The repeated tool key is also refused through the tree, which means that
    // parsing keeps both entries and leaves the refusal to the record reader. After a complete
    // state only white space may follow: in "{} {}" the second brace, column 4, is the error.
    struct Case {
        const char* what;
        std::string error;
        std::string expected;
    } cases[] = {
        {"item without source",
         text_error<CapabilityItem>(item_head + R"("valid":true,"validationErrors":[]})"),
         "missing field `source` at line 1 column 149"},
        {"item with a null source",
         text_error<CapabilityItem>(item_head + R"("source":null,"valid":true,"validationErrors":[]})"),
         "invalid type: null, expected struct SourceRef at line 1 column 127"},
        {"item without valid",
         text_error<CapabilityItem>(item_head + R"("source":{"relHome":"~","folder":""},"validationErrors":[]})"),
         "missing field `valid` at line 1 column 173"},
        {"item list with an unknown kind",
         value_error<std::vector<CapabilityItem>>(
             R"([{"id":"x","kind":"skills","name":"a","sourcePath":"/s","relativePath":"a","sourceId":"m",)"
             R"("sourceLabel":"M","source":{"relHome":"~","folder":""},"valid":true,"validationErrors":[]}])"),
         "unknown variant `skills`, expected one of `skill`, `agent`, `rule`, `hook`, `command`, `mcp`"},
        {"item that is not an object", value_error<CapabilityItem>(R"("skill:a")"),
         "invalid type: string \"skill:a\", expected struct CapabilityItem"},
        {"operation with a null force",
         text_error<PlannedOperation>(op_head + R"("kind":"create_link","reason":"Enable","force":null})"),
         "invalid type: null, expected a boolean at line 1 column 118"},
        {"operation kind with a hyphen",
         value_error<PlannedOperation>(op_head + R"("kind":"create-link","reason":"Enable"})"),
         "unknown variant `create-link`, expected one of `create_link`, `remove_link`, `replace_link`, "
         "`create_managed_copy`, `remove_managed_copy`, `replace_managed_copy`, `sync_json_section`, "
         "`clear_json_section`, `skip_conflict`"},
        {"operation without kind and reason", value_error<PlannedOperation>(op_head + R"("force":true})"),
         "missing field `kind`"},
        {"operation with an unknown transform",
         value_error<PlannedOperation>(op_head +
                                       R"("kind":"create_link","reason":"r","contentTransform":"toml"})"),
         "unknown variant `toml`, expected `codex_agent_toml`"},
        {"operation given twice a key",
         value_error<PlannedOperation>(op_head + R"("kind":"create_link","reason":"r","tool":"codex"})"),
         "duplicate field `tool`"},
        {"plan element that is a number", value_error<std::vector<PlannedOperation>>("[1]"),
         "invalid type: integer `1`, expected struct PlannedOperation"},
        {"suite without createdAt",
         text_error<std::vector<SuiteDefinition>>(R"([{"id":"s","name":"n","capabilities":[],"updatedAt":"u"}])"),
         "missing field `createdAt` at line 1 column 56"},
        {"agent with null tool list", text_error<AgentSpec>(R"({"requiredClis":null})"),
         "invalid type: null, expected a sequence at line 1 column 20"},
        {"agent with a repeated key", text_error<AgentSpec>(R"({"emoji":"a","emoji":"b"})"),
         "duplicate field `emoji` at line 1 column 20"},
        {"binding of an unknown tool", text_error<SuiteBinding>(R"({"toolId":"gemini","suiteId":"s"})"),
         "unknown variant `gemini`, expected one of `codex`, `claude`, `cursor`, `openclaw`, `openstandard`, "
         "`kiro`, `copilot`, `antigravity`, `grok` at line 1 column 18"},
        {"target without lastUsedAt",
         text_error<WorkspaceTargetsState>(
             "{\n  \"workspaceTargets\": [\n    {\"id\": \"ws-1\", \"label\": \"p\", \"dir\": \"/p\"}\n  ]\n}"),
         "missing field `lastUsedAt` at line 3 column 45"},
        {"two state objects", text_error<WorkspaceTargetsState>("{} {}"), "trailing characters at line 1 column 4"},
        {"state followed by a comma", text_error<WorkspaceTargetsState>("{},"),
         "trailing characters at line 1 column 3"},
        {"state with a repeated key",
         text_error<WorkspaceTargetsState>(R"({"workspaceActiveId":null,"workspaceActiveId":"x"})"),
         "duplicate field `workspaceActiveId` at line 1 column 45"},
        {"range in another case", value_error<UsageDateRange>(R"("Last7Days")"),
         "unknown variant `Last7Days`, expected one of `today`, `last7Days`, `last30Days`, `last90Days`, `allTime`"},
        {"range that is no range", value_error<UsageDateRange>(R"("week")"),
         "unknown variant `week`, expected one of `today`, `last7Days`, `last30Days`, `last90Days`, `allTime`"},
        {"range as a number", value_error<UsageDateRange>("7"), "invalid type: integer `7`, expected string or map"},
    };
    // Expected texts are compared whole, including the listed variants and their order, so adding
    // an enum value means updating the messages here too.
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

// A reference that is neither a capability id nor a {"cap", "source"} object
// fails with one fixed text, whatever was wrong with it.
TEST(ModelWire, SuiteReferencesRefuseOtherForms) {
    // The text is the same for a wrong type, a missing cap and a faulty source, so it cannot tell
    // a user which part was at fault.
    const char* untagged = "data did not match any variant of untagged enum Raw";
    // Includes the array form, which other records accept but a reference does not. The entries
    // with a good cap and a bad source show that a faulty source spoils the whole reference
    // instead of being read as absent.
    const char* refs[] = {
        "42",
        "true",
        "null",
        "[]",
        R"(["skill:a",null])",
        R"({"source":null})",
        R"({"cap":1})",
        R"({"cap":"a","source":"~/lib"})",
        R"({"cap":"a","source":{"relHome":"~"}})",
        R"({"cap":"a","cap":"b"})",
    };
    for (const char* ref : refs) {
        EXPECT_EQ(value_error<SuiteCapabilityRef>(ref), untagged) << ref;
        // The bad reference comes second, after a good bare id, so the list reader has already
        // accepted one element when it fails. One bad element makes the whole suite fail; the good
        // one is not kept.
        std::string suite = std::string(R"({"id":"s","name":"n","capabilities":["skill:ok",)") + ref +
                            R"(],"createdAt":"c","updatedAt":"u"})";
        // Only the message is compared below, because the place depends on the length of each
        // reference. The check for failure is fatal since asking a successful result for its error
        // would not be valid.
        auto r = from_text<SuiteDefinition>(suite);
        ASSERT_FALSE(r) << ref;
        EXPECT_EQ(r.error().message, untagged) << ref;
    }
    // The enclosing list places the message where reading stopped.
    EXPECT_EQ(text_error<std::vector<SuiteCapabilityRef>>("[\"a\", 42, \"b\"]"),
              std::string(untagged) + " at line 1 column 10");
    EXPECT_EQ(text_error<std::vector<SuiteCapabilityRef>>("[{\"cap\": 5}\n]"),
              std::string(untagged) + " at line 2 column 1");
}

// Two references are equal only if the id and the source both match, so the same id from two
// libraries counts as two different capabilities.
TEST(ModelWire, SuiteReferenceEquality) {
    // Each unequal pair differs from this source in one respect only, which shows that home and
    // folder both take part in the comparison. Paths are compared as written and with case:
    // "~/lib" and "/lib" differ, as do "lib" and "Lib".
    SourceRef lib{"~/lib", "lib"};
    struct Case {
        SuiteCapabilityRef a, b;
        bool equal;
    } cases[] = {
        {{"skill:a", std::nullopt}, {"skill:a", std::nullopt}, true},
        {{"skill:a", lib}, {"skill:a", lib}, true},
        {{"skill:a", lib}, {"skill:a", std::nullopt}, false},
        {{"skill:a", lib}, {"skill:a", SourceRef{"~/lib", "Lib"}}, false},
        {{"skill:a", lib}, {"skill:a", SourceRef{"/lib", "lib"}}, false},
        {{"skill:a", std::nullopt}, {"skill:A", std::nullopt}, false},
    };
    // Comparing the result with the expected flag covers equal and unequal pairs in one loop, and
    // the compact texts name the pair that failed.
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << compact(c.a) << " vs " << compact(c.b);
}

TEST(ModelWire, AgentBlockAsGenericValue) {
    // On its own an absent agent becomes a null value, although a suite record leaves the key out
    // altogether. Code that places this value in an object has to make that choice itself.
    EXPECT_TRUE(agent_value(std::nullopt).is_null());
    Value v = agent_value(AgentSpec{"x", std::nullopt, {"gh", "jq"}});
    // A failed write turns into an empty string, which cannot equal the expected object.
    EXPECT_EQ(write(v).value_or(""), R"({"emoji":"x","instructions":null,"requiredClis":["gh","jq"]})");
}

TEST(ModelWire, PrettyWorkspaceState) {
    // Indentation is two spaces per level, an empty list stays on one line as [], and no line
    // break follows the last brace.
    EXPECT_EQ(pretty(WorkspaceTargetsState{}), "{\n  \"workspaceTargets\": [],\n  \"workspaceActiveId\": null\n}");
    EXPECT_EQ(pretty(WorkspaceTargetsState{{{"ws-1", "p", "/p", "t"}}, "ws-1"}),
              "{\n  \"workspaceTargets\": [\n    {\n      \"id\": \"ws-1\",\n      \"label\": \"p\",\n"
              "      \"dir\": \"/p\",\n      \"lastUsedAt\": \"t\"\n    }\n  ],\n  \"workspaceActiveId\": \"ws-1\"\n}");
}

TEST(ModelWire, PathThatIsNotUtf8CannotBeWritten) {
    // The byte 0xff never occurs in UTF-8, so this path has no JSON string form. The other fields
    // are fine, which leaves the path as the only cause of failure.
    WorkspaceTargetsState state{{{"ws-1", "p", std::filesystem::path("/p/\xff"), "t"}}, std::nullopt};
    auto t = to_text(state, Style::Pretty);
    ASSERT_FALSE(t);
    // The write gives an error and no text, so a path is neither replaced nor shortened without
    // the caller knowing.
    EXPECT_EQ(t.error().message, "path contains invalid UTF-8 characters");
}

// A value written straight to text gives the tree's text, byte for byte, and
// fails the same way when a text or path is not UTF-8.
template <class T>
void expect_text_is_tree(const T& x, const char* what) {
    // The tree route serves as the reference and the direct route is measured against it. Both
    // start from the same record, so any difference comes from the writers.
    auto tree = write(to_value(x));
    auto text = to_text(x);
    // Both routes must succeed or both fail. The check has to be fatal, as the lines below read a
    // value or an error from both results on the strength of one. It leaves this helper only, so
    // the caller's loop goes on with its next case.
    ASSERT_EQ(tree.has_value(), text.has_value()) << what;
    if (tree) EXPECT_EQ(*text, *tree) << what;
    else EXPECT_EQ(text.error().message, tree.error().message) << what;
}

// Covers the places where a direct writer could drift from the tree: optionals, escapes, empty
// texts and bytes that are not UTF-8.
TEST(ModelWire, OperationTextIsItsTreeWritten) {
    // Starts from a fresh sample each time, so a change made for one case cannot leak into
    // another.
    auto with = [](auto change) {
        PlannedOperation op = sample_operation();
        change(op);
        return op;
    };
    struct Case {
        const char* what;
        PlannedOperation op;
    } cases[] = {
        {"plain", sample_operation()},
        {"every optional set", with([](PlannedOperation& op) {
             op.source_path = "/lib/a.md";
             op.force = true;
             op.content_transform = ContentTransform::CodexAgentToml;
         })},
        {"escapes and UTF-8", with([](PlannedOperation& op) {
             op.reason = "say \"hi\"\\\n\t\x01 é";
             op.target_path = "/h/sk\u00e9ll";
         })},
        {"empty texts", with([](PlannedOperation& op) {
             // Empty is not the same as absent: these two members are not optional, so both routes
             // must agree on how an empty text or path is written.
             op.item_id.clear();
             op.target_root.clear();
         })},
        {"source not UTF-8", with([](PlannedOperation& op) { op.source_path = "/lib/\xff"; })},
        {"reason not UTF-8", with([](PlannedOperation& op) { op.reason = "\xc3"; })},
    };
    // Each operation is written alone and then as the second of two. The second plan checks the
    // comma between elements, and for the bad bytes it checks that a failure still wins after a
    // good operation has been written.
    for (const auto& c : cases)
        for (const std::vector<PlannedOperation>& plan : {std::vector{c.op}, std::vector{sample_operation(), c.op}})
            expect_text_is_tree(plan, c.what);
    // An empty plan has no element to separate, so its text is pinned directly.
    EXPECT_EQ(compact(std::vector<PlannedOperation>{}), "[]");
}

// The same comparison for items, scan results and states, which have parts an operation lacks:
// lists of texts, nested sources and a key that is present only for some values.
TEST(ModelWire, ItemAndStateTextIsTheirTreeWritten) {
    auto item = [](auto change) {
        CapabilityItem x = sample_item();
        change(x);
        return x;
    };
    struct ItemCase {
        const char* what;
        CapabilityItem item;
    } items[] = {
        {"plain", sample_item()},
        {"invalid, with errors", item([](CapabilityItem& x) {
             // Two errors, one with quotes and a line break, so separators and escapes inside the
             // nested list are both exercised.
             x.valid = false;
             x.validation_errors = {"missing name", "say \"hi\"\n"};
             x.kind = CapabilityKind::Rule;
         })},
        {"escapes and UTF-8", item([](CapabilityItem& x) {
             x.name = "r\u00e9sum\u00e9\t\x01";
             x.relative_path = "t\u00e9am/pdf";
         })},
        {"source path not UTF-8", item([](CapabilityItem& x) { x.source_path = "/lib/\xff"; })},
        {"error not UTF-8", item([](CapabilityItem& x) { x.validation_errors = {"\xc3"}; })},
    };
    // The item is compared on its own and again as the second item of a scan result, where an
    // error entry follows it and the locked skills stay empty.
    for (const auto& c : items) {
        expect_text_is_tree(c.item, c.what);
        expect_text_is_tree(ScanResult{{sample_item(), c.item}, {{"/lib/x", "unreadable"}}, {}}, c.what);
    }

    // The last two states carry the place their item's source leads to, once as readable text and
    // once with a byte that is not UTF-8, so the optional key is checked for failure too and not
    // only for presence.
    struct StateCase {
        const char* what;
        ToolCapabilityState state;
    } states[] = {
        {"no link", {ToolId::Claude, "skill:a", "/t/a", LinkState::Disabled, std::nullopt}},
        {"link", {ToolId::Grok, "skill:a", "/t/a", LinkState::ForeignLink, "../elsewhere"}},
        {"escapes", {ToolId::Codex, "rule:\"q\".md", "/t/\u00e9\n", LinkState::Stale, "/l/\\"}},
        {"target not UTF-8", {ToolId::Codex, "skill:a", "/t/\xff", LinkState::Enabled, std::nullopt}},
        {"link not UTF-8", {ToolId::Codex, "skill:a", "/t/a", LinkState::Broken, "/\xfe"}},
        {"the source leads there",
         {ToolId::Claude, "skill:a", "/t/a", LinkState::ForeignFile, std::nullopt,
          link_way::Meeting{link_way::Meeting::Kind::Holds, "/t"}}},
        {"where the source leads not UTF-8",
         {ToolId::Claude, "skill:a", "/t/a", LinkState::ForeignFile, std::nullopt,
          link_way::Meeting{link_way::Meeting::Kind::Inside, "/t/a/\xff"}}},
    };
    // Writing the same state twice in a list shows that the first leaves nothing behind that
    // changes the second, most of all around the key that is only sometimes written.
    for (const auto& c : states) expect_text_is_tree(std::vector{c.state, c.state}, c.what);
}

// A tool has three spellings that must not be mixed: lower case in JSON, a single leading capital
// in messages, and the product's own capitals for display, as in "openclaw", "Openclaw" and
// "OpenClaw". Only the first is accepted when reading.
TEST(ModelIds, ToolNames) {
    EXPECT_EQ(wire_name(ToolId::Openclaw), "openclaw");
    EXPECT_EQ(message_name(ToolId::Openclaw), "Openclaw");
    EXPECT_EQ(message_name(ToolId::Openstandard), "Openstandard");
    EXPECT_EQ(display_name(ToolId::Openclaw), "OpenClaw");
    EXPECT_EQ(display_name(ToolId::Openstandard), "OpenStandard");
    // An enum written by itself is a quoted JSON string, and a name of two words is joined with an
    // underscore.
    EXPECT_EQ(compact(HookSyncOutcome::NoOp), "\"no_op\"");
}
