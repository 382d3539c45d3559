// cmd_plan, cmd_apply, cmd_sync_rules and cmd_inspect through deck-ipc on a
// fixture home: a small library and every tool switched on.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "api/api_projection.hpp"
#include "api/api_scan.hpp"
#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "model/plan.hpp"
#include "projection/applier.hpp"
#include "projection/codex_agent.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/rule_sync.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
namespace fs = std::filesystem;

// Starts from the defaults, turns usage tracing off and switches on each tool in all_tools. The
// result lives in memory alone, so a test that goes through deck-ipc saves it first: the process
// reads its settings from the file.
Settings every_tool_on() {
    Settings s = Settings::defaults();
    s.usage_tracing.enabled = false;
    for (ToolId tool : all_tools) s.tools.get(tool).enabled = true;
    return s;
}

// Writes five sources into the fixture library and returns what the scan makes of them: two
// skills, an agent, a rule and a command. Ids follow the path below the kind's folder, so
// skills/group/pdf becomes skill:group/pdf and rules/style.md becomes rule:style.md. Later tests
// name these ids literally, so renaming a file here breaks them.
std::vector<CapabilityItem> make_library() {
    fs::path lib = home() / ".velmont";
    write_file(lib / "skills/docx/SKILL.md", "docx skill");
    write_file(lib / "skills/group/pdf/SKILL.md", "pdf skill");
    write_file(lib / "agents/reviewer.md", "---\nname: Reviewer\ndescription: Checks code\n---\nReview the diff.\n");
    write_file(lib / "rules/style.md", "---\nglobs: x\n---\n\nUse tabs.\n");
    write_file(lib / "commands/deploy.md", "Deploy it.");
    return api::scan(every_tool_on()).items;
}

// Comparing values through this text makes the order of members count, not just what they hold.
std::string text(const json::Value& v) { return *json::write(v); }

// The wanted state as the commands take it: an object keyed by item id, with the same flag for
// each item given.
json::Value desired_all(const std::vector<CapabilityItem>& items, bool on = true) {
    json::Value m = json::Value::object();
    for (const auto& item : items) m.push(item.id, on);
    return m;
}

// Builds one request as a line of JSON. The newline at the end lets callers join several requests
// with + and feed them to a single deck-ipc run. The id comes back in the answer, so requests
// joined for one run need different ids.
std::string request(int id, const std::string& cmd, json::Value args) {
    json::Value r = json::Value::object();
    r.push("id", id);
    r.push("cmd", cmd);
    r.push("args", std::move(args));
    return text(r) + "\n";
}

// The items travel whole inside the request, so a test can plan for an item the scan did not
// return, as the refusals test does with its stray skill.
std::string plan_request(int id, ToolId tool, const std::vector<CapabilityItem>& items, const json::Value& desired) {
    json::Value input = json::Value::object();
    input.push("toolId", wire_name(tool));
    input.push("items", json::to_value(items));
    input.push("desiredEnabledByItemId", desired);
    json::Value args = json::Value::object();
    args.push("input", std::move(input));
    return request(id, "cmd_plan", std::move(args));
}

// Takes the same input object as a plan request; the command name is what differs.
std::string rules_request(int id, ToolId tool, const std::vector<CapabilityItem>& items, const json::Value& desired) {
    json::Value input = json::Value::object();
    input.push("toolId", wire_name(tool));
    input.push("items", json::to_value(items));
    input.push("desiredEnabledByItemId", desired);
    json::Value args = json::Value::object();
    args.push("input", std::move(input));
    return request(id, "cmd_sync_rules", std::move(args));
}

// Unlike the plan and the rule sync, apply has its operations directly under args, with no input
// object around them. The tests mostly hand back the array a plan answered with, or
// PlannedOperation values turned to JSON.
std::string apply_request(int id, const json::Value& operations) {
    json::Value args = json::Value::object();
    args.push("operations", operations);
    return request(id, "cmd_apply", std::move(args));
}

// A printed line in both forms: the parsed tree for looking members up, and the raw text for the
// check that compares bytes.
struct Line {
    json::Value v;
    // The line as it was printed.
    std::string raw;
    // Progress lines carry an event member and no request id; answers carry an id. answers()
    // relies on this before it reads the id.
    bool is_event() const { return v.find("event") != nullptr; }
    // Valid just for an answer that succeeded. A refused request has err in place of ok, and then
    // there is nothing to dereference, so tests of refusals look up err themselves.
    const json::Value& ok() const { return *v.find("ok"); }
};

// Keeps the printed order, which tests use to index into the result. A line that is not JSON fails
// the test without ending it and is left out, so the lines after it move up by one.
std::vector<Line> parse_lines(const vdeck_test::DeckIpcRun& run) {
    std::vector<Line> out;
    for (const auto& l : run.lines) {
        auto v = json::parse(l);
        EXPECT_TRUE(v) << l;
        if (v) out.push_back(Line{std::move(*v), l});
    }
    return out;
}

// The answers in input order (each request has its own id), events apart.
std::map<int, json::Value> answers(const std::vector<Line>& lines) {
    // Keyed by request id, so the order in which the process answered no longer matters. Two
    // answers with one id would leave the later one.
    std::map<int, json::Value> out;
    for (const Line& l : lines)
        if (!l.is_event()) out[static_cast<int>(l.v.find("id")->as_number().u)] = l.v;
    return out;
}

// Three runs of deck-ipc on one fixture home: the first plans for each tool, the second applies
// those plans and syncs the rules, the third inspects and plans again. Between the second and the
// third, the disk is checked directly against what each tool's adapter resolves to.
TEST(ProjectionCommands, ARoundProjectsEveryKindIntoEveryToolAndASecondPlansNothing) {
    Settings settings = every_tool_on();
    ASSERT_TRUE(settings.save());
    auto items = make_library();
    ASSERT_EQ(items.size(), 5u);
    json::Value desired = desired_all(items);

    std::string plans;
    // The request id is the tool's index in all_tools, which is how the loop below finds the plan
    // belonging to each tool.
    for (std::size_t t = 0; t < all_tools.size(); ++t) plans += plan_request(static_cast<int>(t), all_tools[t], items, desired);
    auto planned = answers(parse_lines(run_deck_ipc(plans)));
    ASSERT_EQ(planned.size(), all_tools.size());

    std::string applies;
    std::size_t total_ops = 0;
    for (std::size_t t = 0; t < all_tools.size(); ++t) {
        // The plan's answer goes into the apply unchanged, so this also checks that operations
        // survive the trip out to JSON and back in.
        const json::Value& ops = *planned[static_cast<int>(t)].find("ok");
        total_ops += ops.as_array().size();
        // Ids from 100 are applies and ids from 200 are rule syncs, with the tool's index added:
        // the tool at index 3 gets 103 and 203. The check of the answers tells the two apart by id
        // >= 200.
        applies += apply_request(static_cast<int>(100 + t), ops);
        applies += rules_request(static_cast<int>(200 + t), all_tools[t], items, desired);
    }
    auto applied_lines = parse_lines(run_deck_ipc(applies));
    std::size_t events = 0;
    for (const Line& l : applied_lines) {
        if (!l.is_event()) continue;
        ++events;
        EXPECT_EQ(l.v.find("event")->as_string(), "apply-progress");
        EXPECT_TRUE(l.v.find("payload")->find("success")->as_bool()) << text(l.v);
        // The payload is written straight to text: the members in their
        // order, and the very bytes its tree writes to.
        const json::Value& payload = *l.v.find("payload");
        // Collected in the order they were printed, so a member that moved fails the comparison
        // just as a missing one does.
        std::vector<std::string> keys;
        for (const json::Member& m : payload.as_object()) keys.push_back(m.key);
        EXPECT_EQ(keys, (std::vector<std::string>{"applyId", "operationIndex", "totalOperations", "operation",
                                                  "success", "error"}));
        // Rebuilds the line around the rewritten payload and compares it with the printed bytes. A
        // difference in spacing, escaping or number format would show here even though both texts
        // parse to the same tree.
        EXPECT_EQ(l.raw, R"({"event":"apply-progress","payload":)" + text(payload) + "}");
    }
    // One progress line for each planned operation over all the applies. The rule syncs in the
    // same run must add none, or the sums differ.
    EXPECT_EQ(events, total_ops);
    for (auto& [id, answer] : answers(applied_lines)) {
        // The rule syncs' answers are passed over; the errors looked at here are those of the
        // applies.
        if (id >= 200) continue;
        EXPECT_EQ(text(*answer.find("ok")->find("errors")), "[]") << text(answer);
    }

    // Every kind stands where the tool's adapter puts it.
    for (ToolId tool : all_tools) {
        ResolvedAdapter a = adapter_registry::resolve(settings, tool);
        for (const CapabilityItem& item : items) {
            auto mode = ResolvedAdapter::projection_mode_for(tool, item.kind);
            // No mode means the tool does not take this kind of item, so there is nothing on disk
            // to look for.
            if (!mode) continue;
            std::string where = std::string(wire_name(tool)) + " " + item.id;
            if (*mode == ProjectionMode::InstructionBlock) {
                // The block is looked for where the adapter has an instructions path, with Cursor,
                // Copilot and Grok left out of this check.
                if (!a.instructions || tool == ToolId::Cursor || tool == ToolId::Copilot || tool == ToolId::Grok) continue;
                // The rule was written as front matter, a blank line and "Use tabs."; the expected
                // block has its file name as heading, its source written from ~, and the body
                // without the front matter.
                EXPECT_NE(read_file(*a.instructions).find("### style.md\n\nSource: `~/.velmont/rules/style.md`\n\nUse tabs."),
                          std::string::npos)
                    << where;
                continue;
            }
            auto target = a.target_path_for(item);
            if (!target) continue;
            if (*mode == ProjectionMode::Link) {
                // Compares the path stored in the link itself, not what it finally resolves to, so
                // a link reaching the right source by another spelling or through a second link
                // would fail.
                EXPECT_EQ(fs::read_symlink(*target), item.source_path) << where;
            } else if (*mode == ProjectionMode::CodexAgentToml) {
                EXPECT_EQ(target->extension(), ".toml");
                // The expected text comes from the same converter the program uses, so this checks
                // that its output reached the target, not the conversion. The name passed is the
                // file's stem, reviewer, not the "Reviewer" of its front matter.
                EXPECT_EQ(read_file(*target), codex_agent::to_toml(read_file(item.source_path), "reviewer")) << where;
            } else {
                // What remains is a managed copy: something real at the target, plus an entry in
                // the record of the folder that holds the kind. That entry is what later tells the
                // program's copy from a file of the user's.
                EXPECT_FALSE(fs::is_symlink(*target)) << where;
                EXPECT_TRUE(managed_copy::read_entry(*a.folder_for(item.kind), *target)) << where;
            }
        }
    }

    // Inspection sees it all enabled, and a second round plans nothing.
    json::Value inspect_args = json::Value::object();
    inspect_args.push("items", json::to_value(items));
    inspect_args.push("tools", json::to_value(settings.tools));
    std::string second = request(1, "cmd_inspect", inspect_args);
    // Ids start at 10 here to stay clear of the inspection's id 1 in the same run.
    for (std::size_t t = 0; t < all_tools.size(); ++t) second += plan_request(static_cast<int>(10 + t), all_tools[t], items, desired);
    auto again = answers(parse_lines(run_deck_ipc(second)));
    const json::Value& states = *again[1].find("ok")->find("states");
    // Without this, an inspection that returned no states would pass the loop below without
    // checking anything.
    EXPECT_FALSE(states.as_array().empty());
    for (const json::Value& s : states.as_array()) EXPECT_EQ(s.find("state")->as_string(), "enabled") << text(s);
    for (std::size_t t = 0; t < all_tools.size(); ++t)
        EXPECT_EQ(text(*again[static_cast<int>(10 + t)].find("ok")), "[]") << wire_name(all_tools[t]);
}

// Three operations in one apply, the middle one bound to fail because nothing stands at its
// target, then a second apply with no operations. It shows that a failure is reported in its place
// and does not stop what follows.
TEST(ProjectionCommands, ApplyReportsEachOperationAndGoesOnAfterAFailure) {
    ASSERT_TRUE(every_tool_on().save());
    auto items = make_library();
    fs::path skills = home() / ".codex/skills";
    // Builds the operations by hand, since one of them has to fail. The kind must be a name
    // from_wire knows, because its result is dereferenced at once. A removal gets no source path.
    auto op = [&](const char* kind, const std::string& name, bool with_source) {
        PlannedOperation o;
        o.tool = ToolId::Codex;
        o.item_id = "skill:" + name;
        o.target_root = skills;
        o.target_path = skills / name;
        if (with_source) o.source_path = home() / ".velmont/skills" / name;
        o.kind = *from_wire<OperationKind>(kind);
        o.reason = "Enable";
        return o;
    };
    std::vector<PlannedOperation> ops{op("create_link", "docx", true), op("remove_link", "missing", false),
                                      op("create_link", "group", true)};
    auto lines = parse_lines(run_deck_ipc(apply_request(1, json::to_value(ops)) + apply_request(2, json::Value::array())));
    // Three progress lines, the first apply's answer, and the answer of the empty apply, which
    // prints no progress: 3 + 1 + 1.
    ASSERT_EQ(lines.size(), 5u);
    std::string apply_id;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(lines[i].is_event());
        const json::Value& p = *lines[i].v.find("payload");
        EXPECT_EQ(p.find("operationIndex")->as_number().u, static_cast<uint64_t>(i));
        EXPECT_EQ(p.find("totalOperations")->as_number().u, 3u);
        EXPECT_EQ(text(*p.find("operation")), text(json::to_value(ops[i])));
        // Index 1 is the removal of the missing link. It alone has success false and an error; for
        // indexes 0 and 2 the error member is present but null.
        EXPECT_EQ(p.find("success")->as_bool(), i != 1);
        EXPECT_EQ(p.find("error")->is_null(), i != 1);
        // The id is not known beforehand, so the first event's is kept and the other two must
        // repeat it: one apply has one id.
        if (i == 0) apply_id = p.find("applyId")->as_string();
        EXPECT_EQ(p.find("applyId")->as_string(), apply_id);
    }
    EXPECT_EQ(apply_id.size(), 20u);
    const json::Value& result = lines[3].ok();
    EXPECT_EQ(result.find("created")->as_number().u, 2u);
    ASSERT_EQ(result.find("errors")->as_array().size(), 1u);
    // The failure is told twice, in its progress line and in the final answer, and both must write
    // to the same text.
    EXPECT_EQ(text(result.find("errors")->as_array()[0]), text(*lines[1].v.find("payload")->find("error")));
    EXPECT_EQ(text(lines[4].v), R"({"id":2,"ok":{"created":0,"removed":0,"replaced":0,"refreshed":0,"skipped":0,)"
                                R"("errors":[],"notes":[]}})");
}

TEST(ProjectionCommands, RefusalsLeaveTheUsersFilesAlone) {
    ASSERT_TRUE(every_tool_on().save());
    auto items = make_library();
    // A user's skill stands where Claude would get its copy of docx.
    fs::path claude_docx = home() / ".claude/skills/docx";
    // Written straight to disk with no managed-copy record, so these files count as the user's
    // own. Their content is compared at the end to show that no refused operation touched them.
    write_file(claude_docx / "SKILL.md", "user");
    write_file(claude_docx / "mine.txt", "user");
    write_file(home() / ".bashrc", "user");

    PlannedOperation copy;
    copy.tool = ToolId::Claude;
    copy.item_id = "skill:docx";
    copy.target_root = home() / ".claude/skills";
    copy.target_path = claude_docx;
    copy.source_path = home() / ".velmont/skills/docx";
    copy.kind = OperationKind::CreateManagedCopy;
    // The same target again, this time as a refresh. Replacing is allowed for a recorded copy, and
    // there is no record here, so it meets the same conflict as the creation.
    PlannedOperation refresh = copy;
    refresh.kind = OperationKind::ReplaceManagedCopy;
    PlannedOperation crafted = copy;
    crafted.kind = OperationKind::ReplaceManagedCopy;
    // Force is set to show that it does not open paths outside the root. The target begins with
    // the root's own text, but skills/.. is .claude and the next .. is the home, so it ends at the
    // user's .bashrc.
    crafted.force = true;
    crafted.target_path = home() / ".claude/skills/../../.bashrc";
    PlannedOperation stray_source = copy;
    stray_source.kind = OperationKind::CreateManagedCopy;
    stray_source.target_path = home() / ".claude/skills/ssh";
    // Here the target is inside the tool's folder and it is the source that lies outside the
    // library, so the refusal has to come from checking the source too.
    stray_source.source_path = home() / ".ssh";

    auto lines = parse_lines(run_deck_ipc(apply_request(1, json::to_value(std::vector{copy, refresh, crafted, stray_source}))));
    // The answer is the last line printed, after the progress lines of its operations.
    const json::Value& errors = *lines.back().ok().find("errors");
    ASSERT_EQ(errors.as_array().size(), 4u);
    // In the order of the operations: creation, refresh, climbing target, stray source. The first
    // two are conflicts with what stands on disk, the last two are refused for their paths.
    const char* codes[] = {"conflict_real_file_at_target", "conflict_real_file_at_target", "unsafe_operation",
                           "unsafe_operation"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(errors.as_array()[i].find("code")->as_string(), codes[i]);
    EXPECT_NE(errors.as_array()[2].find("message")->as_string().find(".bashrc"), std::string::npos);
    EXPECT_EQ(read_file(claude_docx / "SKILL.md"), "user");
    EXPECT_EQ(read_file(claude_docx / "mine.txt"), "user");
    EXPECT_EQ(read_file(home() / ".bashrc"), "user");
    EXPECT_FALSE(fs::exists(home() / ".claude/skills/ssh"));

    // The plan asks before taking the folder over, and leaves out items
    // from outside the library.
    auto docx = *std::find_if(items.begin(), items.end(), [](const auto& i) { return i.id == "skill:docx"; });
    // A copy of the docx item with its own id and a source below Downloads. The request carries it
    // as though it were a library item, so the planner has to check the path for itself.
    auto stray = docx;
    stray.id = "skill:stray";
    stray.relative_path = "stray";
    stray.source_path = home() / "Downloads/stray";
    std::vector<CapabilityItem> two{docx, stray};
    json::Value desired = desired_all(two);
    auto planned = parse_lines(run_deck_ipc(plan_request(1, ToolId::Claude, two, desired)));
    const auto& ops = planned[0].ok().as_array();
    // Both items still get an operation, in the order they were given, and its reason tells the
    // user why the item is not projected.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].find("reason")->as_string(), "A real file blocks projection");
    EXPECT_EQ(ops[1].find("reason")->as_string(), "Source is not inside a library source: " + stray.source_path.string());
}

// A managed-copy record that does not parse: the tool's plan is refused
// naming the file and what the reader said, its inspection reads it as no
// record, an apply into it fails, and the file stays as the user left it.
// Other tools plan as before.
TEST(ProjectionCommands, ARecordThatDoesNotParseStopsItsFolder) {
    ASSERT_TRUE(every_tool_on().save());
    auto items = make_library();
    const fs::path skills = home() / ".claude/skills";
    const fs::path record_file = skills / ".velmont-deck-managed.json";
    // Valid JSON of the wrong shape: entries is a list where a map belongs. On the second line
    // thirteen characters stand before the opening bracket, which is the column 13 in the expected
    // message.
    write_file(record_file, "{\"version\": 1,\n  \"entries\": []}");
    // Stands at the target of skill:group/pdf, whose copy is named pdf with the group dropped.
    // With no readable record it cannot be shown to be the program's copy, hence foreign_file
    // further down.
    write_file(skills / "pdf/SKILL.md", "copied once");
    const std::string why = "cannot read the managed-copy record " + record_file.string() +
                            ": invalid type: sequence, expected a map at line 2 column 13";

    // Made by hand because the plan for this tool is refused. It checks that apply reads the
    // record itself and does not count on a plan having done so.
    PlannedOperation copy;
    copy.tool = ToolId::Claude;
    copy.item_id = "skill:docx";
    copy.target_root = skills;
    copy.target_path = skills / "docx";
    copy.source_path = home() / ".velmont/skills/docx";
    copy.kind = OperationKind::CreateManagedCopy;
    json::Value inspect_args = json::Value::object();
    inspect_args.push("items", json::to_value(items));
    inspect_args.push("tools", json::to_value(every_tool_on().tools));
    json::Value desired = desired_all(items);
    // All four requests go to one process. The Codex plan between them shows that one tool's
    // unreadable record neither ends the run nor spills over to another tool.
    auto got = answers(parse_lines(run_deck_ipc(plan_request(1, ToolId::Claude, items, desired) +
                                                plan_request(2, ToolId::Codex, items, desired) +
                                                request(3, "cmd_inspect", inspect_args) +
                                                apply_request(4, json::to_value(std::vector{copy})))));
    ASSERT_TRUE(got[1].find("err")) << text(got[1]);
    EXPECT_EQ(got[1].find("err")->find("code")->as_string(), "managed_record_unreadable");
    EXPECT_EQ(got[1].find("err")->find("message")->as_string(), why);
    EXPECT_TRUE(got[2].find("ok"));
    // Inspected as with no record: what stands at a target is the user's.
    std::map<std::string, std::string> skill_states;
    // Narrowed to Claude's skills, the folder the broken record belongs to; the rfind with
    // position 0 tests for a prefix.
    for (const json::Value& s : got[3].find("ok")->find("states")->as_array())
        if (s.find("tool")->as_string() == "claude" && s.find("itemId")->as_string().rfind("skill:", 0) == 0)
            skill_states[s.find("itemId")->as_string()] = s.find("state")->as_string();
    EXPECT_EQ(skill_states, (std::map<std::string, std::string>{{"skill:docx", "disabled"},
                                                                {"skill:group/pdf", "foreign_file"}}));
    // The apply itself is answered with ok and carries the failure in its errors, whereas the plan
    // is refused as a whole with err. Both give the same message.
    const json::Value& errors = *got[4].find("ok")->find("errors");
    ASSERT_EQ(errors.as_array().size(), 1u);
    EXPECT_EQ(errors.as_array()[0].find("message")->as_string(), why);
    EXPECT_EQ(read_file(record_file), "{\"version\": 1,\n  \"entries\": []}");
    // The operation stopped before copying: a copy made here could not have been entered in the
    // record.
    EXPECT_FALSE(fs::exists(skills / "docx"));
}

// An Apply is a round of each tool it acts for: a copy the user deleted
// there is forgotten, so that what they later put at its path is theirs.
TEST(ProjectionCommands, AnApplyForgetsTheCopiesTheUserDeleted) {
    const Settings settings = every_tool_on();
    ASSERT_TRUE(settings.save());
    auto items = make_library();
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    // The starting state is made in-process; the Apply under test goes through deck-ipc further
    // down.
    auto done = applier::apply(
        api::plan(items, settings, ToolId::Claude, {{"skill:docx", true}, {"skill:group/pdf", true}}, false));
    ASSERT_TRUE(done.errors.empty());
    const CapabilityItem& pdf = *std::find_if(items.begin(), items.end(), [](auto& i) { return i.id == "skill:group/pdf"; });
    const fs::path target = *claude.target_path_for(pdf);
    ASSERT_TRUE(managed_copy::read_entry(claude.skills, target));
    // Deletes the copy behind the program's back. Its entry is still in the record at this point,
    // as the line above has just established.
    fs::remove_all(target);

    // Another skill of the tool switched off.
    auto operations = api::plan(items, settings, ToolId::Claude, {{"skill:docx", false}}, false);
    ASSERT_EQ(operations.size(), 1u);
    auto got = answers(parse_lines(run_deck_ipc(apply_request(1, json::to_value(operations)))));
    ASSERT_TRUE(got[1].find("ok")) << text(got[1]);
    // Counts the docx copy. Forgetting the pdf entry is not a removal and does not add to it.
    EXPECT_EQ(got[1].find("ok")->find("removed")->as_number().u, 1u);
    EXPECT_FALSE(managed_copy::read_entry(claude.skills, target));

    write_file(target / "SKILL.md", "the user's own");
    EXPECT_EQ(planner::inspect_item(pdf, claude, planner::LinkOwners::of(settings))->state, LinkState::ForeignFile);
    // Switching the skill off plans nothing, so the user's file is not deleted. Had the old entry
    // stayed, the path could still pass for a copy of the program's.
    EXPECT_TRUE(api::plan(items, settings, ToolId::Claude, {{"skill:group/pdf", false}}, false).empty());
}

// A round of a tool forgets the copies it finds gone, whatever its plan
// holds for their folder: the Manager's Apply of Claude Code whose plan has
// nothing for the skills folder (no operation at all, or a command's only)
// forgets the skill the user deleted. What the user writes there later is
// theirs: the next Apply asks before it takes it over, and keeps nothing
// aside as though it were an edited copy.
TEST(ProjectionCommands, AnApplyForgetsTheCopiesItFindsGoneWhateverItsPlanHolds) {
    const Settings settings = every_tool_on();
    ASSERT_TRUE(settings.save());
    auto items = make_library();
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    const CapabilityItem& pdf = *std::find_if(items.begin(), items.end(), [](auto& i) { return i.id == "skill:group/pdf"; });
    const fs::path target = *claude.target_path_for(pdf);
    struct Case {
        const char* name;
        // The one cell the Apply changes in Claude Code.
        const char* staged;
        bool on;
    } cases[] = {
        {"a rule switched off: no operation at all", "rule:style.md", false},
        {"a command switched off", "command:deploy.md", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tool's folder together with its records, so the second case does not start
        // from what the first one left.
        fs::remove_all(home() / ".claude");
        planner::DesiredMap all_on;
        for (const CapabilityItem& item : items) all_on[item.id] = true;
        ASSERT_TRUE(applier::apply(api::plan(items, settings, ToolId::Claude, all_on, false)).errors.empty());
        ASSERT_TRUE(api::sync_rules(items, settings, ToolId::Claude, all_on).errors.empty());
        ASSERT_TRUE(managed_copy::read_entry(claude.skills, target));
        fs::remove_all(target);

        // The Manager's Apply: the disk as it is now with the staged cell, the
        // plan's operations of that cell only, then the rules and the hooks.
        json::Value desired = json::Value::object();
        // The state the Manager would send: items found enabled or stale are on, others off, and
        // the staged one takes its new value. The deleted pdf skill therefore goes in as off, and
        // the plan has no reason to copy it again.
        for (const ToolCapabilityState& s : planner::inspect_tool(items, claude, planner::LinkOwners::of(settings)))
            desired.push(s.item_id, s.item_id == c.staged ? c.on
                                                          : s.state == LinkState::Enabled || s.state == LinkState::Stale);
        auto planned = answers(parse_lines(run_deck_ipc(plan_request(1, ToolId::Claude, items, desired))));
        ASSERT_TRUE(planned[1].find("ok")) << text(planned[1]);
        json::Value ops = json::Value::array();
        // The plan covers the whole tool, but the Apply sends on just what concerns the staged
        // item. For the rule this leaves an empty list, since rules are written by the rule sync.
        for (const json::Value& op : planned[1].find("ok")->as_array())
            if (op.find("itemId")->as_string() == c.staged) ops.push_back(op);
        std::string calls = rules_request(3, ToolId::Claude, items, desired);
        // With no operations the apply is not sent at all, so in the first case the entry has to
        // go through the plan and the rule sync alone.
        if (!ops.as_array().empty()) calls = apply_request(2, ops) + calls;
        auto applied = answers(parse_lines(run_deck_ipc(calls)));
        ASSERT_TRUE(applied[3].find("ok")) << text(applied[3]);
        EXPECT_FALSE(managed_copy::read_entry(claude.skills, target));

        write_file(target / "SKILL.md", "the user's own");
        EXPECT_EQ(planner::inspect_item(pdf, claude, planner::LinkOwners::of(settings))->state, LinkState::ForeignFile);
        // Turns the deleted skill back on while the user's file stands at its target, the moment
        // at which a leftover entry would do harm.
        desired.set(pdf.id, true);
        auto on = answers(parse_lines(run_deck_ipc(plan_request(4, ToolId::Claude, items, desired))));
        ASSERT_TRUE(on[4].find("ok")) << text(on[4]);
        std::vector<std::string> for_pdf;
        for (const json::Value& op : on[4].find("ok")->as_array())
            if (op.find("itemId")->as_string() == pdf.id)
                for_pdf.push_back(op.find("kind")->as_string() + ": " + op.find("reason")->as_string());
        // Exactly one operation, and it is a skip that asks. A replacement here would mean the
        // user's file had been taken for an edited copy.
        EXPECT_EQ(for_pdf, std::vector<std::string>{"skip_conflict: A real file blocks projection"});
        EXPECT_EQ(read_file(target / "SKILL.md"), "the user's own");
        EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
    }
}

// The Manager's plan is a round of its tool: an entry of the earlier form
// (its skill file alone) whose copy is what a copy of the library item
// writes now is recorded file by file, so that a `git pull` changing the
// skill's helper refreshes the copy with no note.
TEST(ProjectionCommands, APlanRecordsAnEntryOfTheEarlierFormAnew) {
    const Settings settings = every_tool_on();
    ASSERT_TRUE(settings.save());
    const fs::path lib = home() / ".velmont/skills/lint";
    write_file(lib / "SKILL.md", "lint skill");
    write_file(lib / "scripts/helper.sh", "echo 0\n");
    auto items = api::scan(settings).items;
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    ASSERT_TRUE(applier::apply(api::plan(items, settings, ToolId::Claude, {{"skill:lint", true}}, false)).errors.empty());
    managed_copy::ManagedRecord record = managed_copy::read_manifest(claude.skills);
    // Turns the entry just written into one of the earlier form by dropping its list of files; the
    // copy on disk stays as it was made.
    record.entries.at("lint").files.reset();
    ASSERT_TRUE(managed_copy::write_manifest(claude.skills, record));

    json::Value desired = json::Value::object();
    desired.push("skill:lint", true);
    auto planned = answers(parse_lines(run_deck_ipc(plan_request(1, ToolId::Claude, items, desired))));
    ASSERT_TRUE(planned[1].find("ok")) << text(planned[1]);
    // A plan request alone, with no apply after it, has written the file list back into the
    // record.
    EXPECT_TRUE(managed_copy::read_manifest(claude.skills).entries.at("lint").files);

    // Both the skill file and its helper change, as a pull would leave them, while the copy still
    // holds the old text. The record made by the plan is what shows that the copy was not edited.
    write_file(lib / "SKILL.md", "lint skill, pulled");
    write_file(lib / "scripts/helper.sh", "echo 1\n");
    auto done = applier::apply(api::plan(items, settings, ToolId::Claude, {{"skill:lint", true}}, false));
    // The message after << is evaluated only when the assertion fails, so errors[0] is read just
    // when there is an error. The notes check below works the same way.
    ASSERT_TRUE(done.errors.empty()) << done.errors[0].message;
    EXPECT_EQ(done.refreshed, 1u);
    EXPECT_TRUE(done.notes.empty()) << done.notes[0];
    EXPECT_EQ(read_file(claude.skills / "lint/scripts/helper.sh"), "echo 1\n");
}

// A resync forgets a copy gone from where its folder leads now: the
// commands' folder moved into the user's dotfiles and linked back, or a copy
// deeper than a look's names of old could reach. What the user writes there
// later stays byte for byte through the next resync and Apply. While the
// copy is behind the link, an Apply that switches it off is refused by a
// message that names the link.
TEST(ProjectionCommands, AResyncForgetsACopyGoneFromWhereItsFolderLeads) {
    const Settings settings = every_tool_on();
    ASSERT_TRUE(settings.save());
    const fs::path lib = home() / ".velmont";
    const fs::path dotfiles = home() / "dotfiles/claude-group";
    struct Case {
        const char* name;
        const char* command;
        // Moves the copy's folder at `folder` away, leaving a link.
        std::function<void(const fs::path& folder)> move;
        // The refusal of an Apply switching the copy off once moved.
        std::string refused;
    };
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    const fs::path& commands = *claude.commands;
    // The second case has ten folders and the file, eleven components. Its move does nothing and
    // its refusal is empty, which skips the part about the link, so it tests the depth alone.
    const std::vector<Case> cases{
        {"its folder moved into dotfiles and linked back", "group/deploy.md",
         [&](const fs::path& folder) {
             // The rename needs the parent to exist. After the link is made, the old path still
             // reaches the file, so the target keeps its name while the copy really lies in
             // dotfiles.
             fs::create_directories(dotfiles.parent_path());
             fs::rename(folder, dotfiles);
             fs::create_symlink(dotfiles, folder);
         },
         "Target path " + (commands / "group/deploy.md").string() + " lies behind the link group (to " +
             dotfiles.string() + ") inside " + commands.string() + ";"},
        {"eleven components deep", "a/b/c/d/e/f/g/h/i/j/deploy.md", [](const fs::path&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Library, commands folder and dotfiles are all cleared, since the first case leaves a
        // link and a moved folder behind.
        fs::remove_all(lib);
        fs::remove_all(commands);
        fs::remove_all(home() / "dotfiles");
        write_file(lib / "commands" / c.command, "Deploy it.");
        write_file(lib / "commands/other.md", "Other.");
        const auto items = api::scan(settings).items;
        const std::string id = std::string("command:") + c.command;
        ASSERT_TRUE(applier::apply(api::plan(items, settings, ToolId::Claude, {{id, true}, {"command:other.md", true}},
                                             false))
                        .errors.empty());
        const fs::path target = commands / c.command;
        ASSERT_TRUE(managed_copy::read_entry(commands, target));
        c.move(target.parent_path());
        if (!c.refused.empty()) {
            auto off = api::plan(items, settings, ToolId::Claude, {{id, false}, {"command:other.md", true}}, false);
            // other.md stays wanted and is up to date, so the one operation is the removal of the
            // moved copy.
            ASSERT_EQ(off.size(), 1u);
            auto got = answers(parse_lines(run_deck_ipc(apply_request(1, json::to_value(off)))));
            const json::Value& errors = *got[1].find("ok")->find("errors");
            ASSERT_EQ(errors.as_array().size(), 1u);
            // A test for a prefix: the message may go on after the semicolon, and the expected
            // text stops there.
            EXPECT_EQ(errors.as_array()[0].find("message")->as_string().rfind(c.refused, 0), 0u)
                << text(errors.as_array()[0]);
            EXPECT_EQ(read_file(target), "Deploy it.");
        }
        // In the first case this goes through the link and removes the file in dotfiles, leaving
        // the link itself in place.
        fs::remove(target);
        auto resynced = answers(parse_lines(run_deck_ipc(request(1, "cmd_rescan_resync", json::Value::object()))));
        ASSERT_TRUE(resynced[1].find("ok")) << text(resynced[1]);
        EXPECT_FALSE(managed_copy::read_entry(commands, target));

        write_file(target, "the user's own\n");
        // The Manager's Apply of another cell: only the operations of the cell it staged.
        auto other_off = api::plan(items, settings, ToolId::Claude, {{id, false}, {"command:other.md", false}}, false);
        // The plan may also hold operations for the file the user has just written; dropping them
        // leaves the staged cell's removal, as the Manager would send it.
        std::erase_if(other_off, [](const PlannedOperation& op) { return op.item_id != "command:other.md"; });
        ASSERT_EQ(other_off.size(), 1u);
        // The resync runs ahead of the apply in the same process, so the user's file has to come
        // through both before it is read again.
        auto got = answers(parse_lines(run_deck_ipc(request(1, "cmd_rescan_resync", json::Value::object()) +
                                                    apply_request(2, json::to_value(other_off)))));
        ASSERT_TRUE(got[2].find("ok")) << text(got[2]);
        EXPECT_TRUE(got[2].find("ok")->find("errors")->as_array().empty()) << text(got[2]);
        EXPECT_EQ(read_file(target), "the user's own\n");
        EXPECT_FALSE(fs::exists(commands / "other.md"));
        EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
    }
}

// An Apply forgets only the copies that are really gone: one whose name holds
// a backslash is there, and a command below a folder that is for the moment
// a link to nowhere comes back with the link, the program's as before.
TEST(ProjectionCommands, AnApplyKeepsTheCopiesThatAreThereOrOutOfReach) {
    const Settings settings = every_tool_on();
    ASSERT_TRUE(settings.save());
    const fs::path lib = home() / ".velmont";
    // In the source text a\\b is the name a\b: one folder whose name holds a backslash, not two
    // levels of folders.
    write_file(lib / "skills/a\\b/SKILL.md", "a\\b skill");
    write_file(lib / "skills/plain/SKILL.md", "plain skill");
    write_file(lib / "commands/group/deploy.md", "Deploy it.");
    write_file(lib / "commands/other.md", "Other.");
    const auto items = api::scan(settings).items;
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    const std::vector<std::string> kept{"skill:a\\b", "command:group/deploy.md"};
    planner::DesiredMap on;
    for (const char* id : {"skill:a\\b", "skill:plain", "command:group/deploy.md", "command:other.md"}) on[id] = true;
    ASSERT_TRUE(applier::apply(api::plan(items, settings, ToolId::Claude, on, false)).errors.empty());
    auto item = [&](const std::string& id) {
        return *std::find_if(items.begin(), items.end(), [&](auto& i) { return i.id == id; });
    };
    // Asks the record of the folder that holds the item's kind whether it has an entry for the
    // item's target. The id must be among the scanned items, since item() dereferences what it
    // finds.
    auto recorded = [&](const std::string& id) {
        const CapabilityItem it = item(id);
        return managed_copy::read_entry(*claude.folder_for(it.kind), *claude.target_path_for(it)).has_value();
    };
    for (const std::string& id : kept) ASSERT_TRUE(recorded(id)) << id;
    const fs::path group = *claude.commands / "group";
    // Parks the real folder and puts a link to drive/group in its place. The drive folder does not
    // exist yet, so the copy behind the link cannot be reached, though nothing has deleted it.
    fs::rename(group, home() / "parked");
    fs::create_symlink(home() / "drive/group", group);

    // The Manager's wanted state: the disk as it is now (the command out of
    // reach reads as off), with the two others switched off.
    auto operations = api::plan(items, settings, ToolId::Claude,
                                {{"skill:a\\b", true}, {"skill:plain", false}, {"command:group/deploy.md", false},
                                 {"command:other.md", false}},
                                false);
    // Four items wanted, two operations: the removals of plain and other.md. The backslash skill
    // is on already, and the command behind the broken link gives nothing to remove.
    ASSERT_EQ(operations.size(), 2u);
    auto got = answers(parse_lines(run_deck_ipc(apply_request(1, json::to_value(operations)))));
    ASSERT_TRUE(got[1].find("ok")) << text(got[1]);
    EXPECT_EQ(got[1].find("ok")->find("removed")->as_number().u, 2u);
    for (const std::string& id : kept) EXPECT_TRUE(recorded(id)) << id;

    // Now the link's target comes into being and the parked folder moves there, so the copy is
    // reachable at its old path again.
    fs::create_directories(home() / "drive");
    fs::rename(home() / "parked", home() / "drive/group");
    const planner::LinkOwners owners = planner::LinkOwners::of(settings);
    for (const std::string& id : kept)
        EXPECT_EQ(planner::inspect_item(item(id), claude, owners)->state, LinkState::Enabled) << id;
    planner::DesiredMap off;
    for (const std::string& id : kept) off[id] = false;
    // Switching both off plans an operation for each, so the program still holds them to be its
    // own copies.
    EXPECT_EQ(api::plan(items, settings, ToolId::Claude, off, false).size(), 2u);
}

TEST(ProjectionCommands, ArgumentsSettingsAndTheUnsavedToolSwitches) {
    ASSERT_TRUE(every_tool_on().save());
    auto items = make_library();
    json::Value desired = desired_all(items);
    // The same input written by position: tool, items, wanted state, in the order in which the
    // object form names them.
    json::Value array_input = json::Value::array();
    array_input.push_back(json::Value("cursor"));
    array_input.push_back(json::to_value(items));
    array_input.push_back(desired);
    json::Value array_args = json::Value::object();
    array_args.push("input", array_input);

    json::Value extra_args = json::Value::object();
    json::Value extra = json::Value::object();
    extra.push("toolId", "cursor");
    extra.push("items", json::to_value(items));
    extra.push("desiredEnabledByItemId", desired);
    // A member the command does not know. The comparison of answers 1 and 2 shows that it is
    // ignored and that both forms of input give the same plan.
    extra.push("unknown", 1);
    extra_args.push("input", extra);

    ToolsSettings tools = every_tool_on().tools;
    // Grok is off in the request and on in the saved file, so its status shows which of the two
    // the inspection went by.
    tools.get(ToolId::Grok).enabled = false;
    json::Value inspect_args = json::Value::object();
    inspect_args.push("items", json::to_value(items));
    inspect_args.push("tools", json::to_value(tools));

    auto first = answers(parse_lines(run_deck_ipc(request(1, "cmd_plan", array_args) + request(2, "cmd_plan", extra_args) +
                                                  request(3, "cmd_plan", json::Value::object()) +
                                                  request(4, "cmd_inspect", inspect_args))));
    // Cursor links skills, commands and rules and copies agents: five operations.
    EXPECT_EQ(first[1].find("ok")->as_array().size(), 5u);
    EXPECT_EQ(text(*first[1].find("ok")), text(*first[2].find("ok")));
    // This error is a plain string, without the code and message members that refusals made by the
    // commands have.
    EXPECT_EQ(text(*first[3].find("err")), R"("command cmd_plan missing required key input")");
    const json::Value& statuses = *first[4].find("ok")->find("adapterStatuses");
    // Picks Grok by its place in the list, index 8, so a tool added ahead of it shifts this line.
    EXPECT_EQ(text(statuses.as_array()[8]), R"({"tool":"grok","available":false,"unavailableReason":"Tool is disabled in settings"})");

    json::Value bad_args = json::Value::object();
    bad_args.push("input", json::Value::array());
    auto bad = answers(parse_lines(run_deck_ipc(request(1, "cmd_sync_rules", bad_args))));
    EXPECT_NE(text(*bad[1].find("err")).find("struct SyncRulesInput"), std::string::npos);

    // A settings file that does not parse rejects the commands that read it;
    // apply still answers, refusing what it cannot check.
    write_file(Settings::config_path(), "{oops");
    std::string broken = request(1, "cmd_plan", extra_args) + rules_request(2, ToolId::Codex, items, desired) +
                         request(3, "cmd_inspect", inspect_args) + apply_request(4, json::Value::array());
    auto rejected = answers(parse_lines(run_deck_ipc(broken)));
    for (int id : {1, 2, 3})
        EXPECT_EQ(rejected[id].find("err")->find("code")->as_string(), "manifest_malformed") << id;
    EXPECT_TRUE(rejected[4].find("ok"));
}

}  // namespace
