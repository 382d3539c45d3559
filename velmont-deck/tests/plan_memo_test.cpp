/*
 * Checks that a plan handed back by the UI is recognised as the one that was made. written pairs
 * each operation with its JSON text in a batch, keep stores that batch, and take returns it once
 * if the operations handed back match exactly, or null if they do not. The last test runs the same
 * path through cmd_plan and cmd_apply, where an altered operation is read and checked like any
 * outside input.
 */
#include "commands/plan_memo.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "api/api_scan.hpp"
#include "commands/commands.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
namespace memo = velmont_deck::commands::plan_memo;

// The source decides the kind: with one the operation creates a link, without one it removes a
// link and source_path stays unset. Using both in a plan covers operations with and without that
// member.
PlannedOperation op(const std::string& name, std::optional<std::string> source) {
    PlannedOperation o;
    o.tool = ToolId::Codex;
    o.item_id = "skill:" + name;
    o.target_root = "/h/.codex/skills";
    o.target_path = "/h/.codex/skills/" + name;
    if (source) o.source_path = *source;
    o.kind = source ? OperationKind::CreateLink : OperationKind::RemoveLink;
    o.reason = source ? "Enable" : "Disable";
    return o;
}

// The answer as the UI hands it back: its text, read again.
json::Value handed_back(const memo::Batch& batch) {
    // The texts are joined in plan order and parsed afresh, so take sees a new tree with equal
    // content and cannot match by identity.
    std::string text = "[";
    for (std::size_t i = 0; i < batch.texts.size(); ++i) text += (i ? "," : "") + batch.texts[i];
    return *json::parse(text + "]");
}

TEST(PlanMemo, OnlyAPlanHandedBackExactlyIsTakenAsPlanned) {
    auto written = memo::written({op("a", "/h/.velmont/skills/a"), op("b", std::nullopt)});
    ASSERT_TRUE(written);
    for (std::size_t i = 0; i < written->operations.size(); ++i)
        EXPECT_EQ(written->texts[i], *json::to_text(written->operations[i]));
    // The batch is shared and constant, so the test can later check that take returns this very
    // object and not a rebuilt copy.
    auto batch = std::make_shared<const memo::Batch>(std::move(*written));
    memo::keep(batch);

    struct Case {
        const char* name;
        std::function<void(json::Value& first)> change;
    };
    // Each change touches only the first of two operations, so one mismatch is enough to reject
    // the whole plan. A repeated targetPath is rejected although its value is the planned one, and
    // so are swapped members, since the match covers member count and order as well as values.
    const Case cases[] = {
        {"another target", [](json::Value& o) { o.set("targetPath", "/h/.codex/skills/../../.bashrc"); }},
        {"another root", [](json::Value& o) { o.set("targetRoot", "/h"); }},
        {"no source", [](json::Value& o) { o.set("sourcePath", nullptr); }},
        {"another kind", [](json::Value& o) { o.set("kind", "replace_link"); }},
        {"forced", [](json::Value& o) { o.set("force", true); }},
        {"a transform", [](json::Value& o) { o.set("contentTransform", "codex_agent_toml"); }},
        {"a member more", [](json::Value& o) { o.push("extra", 1); }},
        {"a member repeated", [](json::Value& o) { o.push("targetPath", "/h/.codex/skills/a"); }},
        {"members in another order", [](json::Value& o) { std::swap(o.as_object()[2], o.as_object()[3]); }},
        {"the tool as another type", [](json::Value& o) { o.set("tool", 1); }},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case keeps the changes from piling up.
        json::Value tree = handed_back(*batch);
        c.change(tree.as_array()[0]);
        EXPECT_EQ(memo::take(tree), nullptr) << c.name;
    }
    // The beginning of a plan does not count as the plan. None of these failed attempts uses up
    // the batch, because the exact plan is still accepted afterwards.
    json::Value shorter = handed_back(*batch);
    shorter.as_array().pop_back();
    EXPECT_EQ(memo::take(shorter), nullptr);
    EXPECT_EQ(memo::take(json::Value::array()), nullptr);
    // Taken once, as a plan is applied once.
    EXPECT_EQ(memo::take(handed_back(*batch)), batch);
    EXPECT_EQ(memo::take(handed_back(*batch)), nullptr);
}

TEST(PlanMemo, APlanThatCannotBeWrittenIsNotKept) {
    auto bad = op("a", "/h/.velmont/skills/a");
    // A lone 0xFF byte is not valid UTF-8, so the operation has no JSON text and written returns
    // no batch.
    bad.reason = "\xff";
    EXPECT_FALSE(memo::written({bad}));
}

class PlanThenApply : public vdeck_test::ShellFixture {
protected:
    velmont_deck::dispatch::Dispatcher dispatcher_{*app_, velmont_deck::commands::all()};
};

TEST_F(PlanThenApply, APlanHandedBackIsAppliedAndReportedAsPlanned) {
    Settings settings = Settings::defaults();
    settings.usage_tracing.enabled = false;
    // Codex is left as the only enabled tool, the one the plan below is made for.
    for (ToolId t : all_tools) settings.tools.get(t).enabled = t == ToolId::Codex;
    ASSERT_TRUE(settings.save());
    namespace fs = std::filesystem;
    const fs::path lib = vdeck_test::home() / ".velmont/skills";
    vdeck_test::write_file(lib / "docx/SKILL.md", "docx");
    vdeck_test::write_file(lib / "pdf/SKILL.md", "pdf");
    auto items = api::scan(settings).items;
    json::Value desired = json::Value::object();
    // Both scanned skills are wanted and neither is linked yet, so the plan holds two operations
    // that create links.
    for (const auto& item : items) desired.push(item.id, true);
    json::Value input = json::Value::object();
    input.push("toolId", "codex");
    input.push("items", json::to_value(items));
    input.push("desiredEnabledByItemId", desired);
    json::Value plan_args = json::Value::object();
    plan_args.push("input", input);

    auto planned = call(dispatcher_, "cmd_plan", *json::write(plan_args));
    ASSERT_TRUE(planned.ok) << planned.json;
    auto ops = *json::parse(planned.json);
    ASSERT_EQ(ops.as_array().size(), 2u);
    // Handed back as it came; then one of them again with its target
    // moved, which is read and refused like any operation from outside.
    json::Value moved = json::Value::array();
    // The copy is taken from the plan's second operation, and only its target changes, though it
    // stays inside the same skills directory.
    moved.push_back(ops.as_array()[1]);
    moved.as_array()[0].set("targetPath", (vdeck_test::home() / ".codex/skills/elsewhere").string());
    // The reply is ok even when an operation is refused; refusals are listed under errors in the
    // body, so callers must look there.
    auto apply = [&](const json::Value& operations) {
        json::Value apply_args = json::Value::object();
        apply_args.push("operations", operations);
        auto applied = call(dispatcher_, "cmd_apply", *json::write(apply_args));
        EXPECT_TRUE(applied.ok) << applied.json;
        return *json::parse(applied.json);
    };
    // The unchanged plan goes first, so both links exist before the altered operation is tried.
    auto first = apply(ops);
    EXPECT_EQ(first.find("created")->as_number().u, 2u);
    EXPECT_TRUE(first.find("errors")->as_array().empty());
    auto second = apply(moved);
    ASSERT_EQ(second.find("errors")->as_array().size(), 1u);
    EXPECT_EQ(second.find("errors")->as_array()[0].find("code")->as_string(), "unsafe_operation");
    // Read after both applies, the links show that the refused operation left the earlier result
    // untouched.
    for (const auto& item : items)
        EXPECT_EQ(fs::read_symlink(vdeck_test::home() / ".codex/skills" / item.relative_path), item.source_path);
    // Each progress event carries its operation as the plan wrote it.
    std::vector<std::string> reported;
    for (const auto& sent : platform_->emitted()) {
        if (sent.name != "apply-progress") continue;
        reported.push_back(*json::write(*sent.payload.find("operation")));
    }
    // Two events come from the first apply and one from the second, so a refused operation is
    // reported as progress too.
    ASSERT_EQ(reported.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(reported[i], *json::write(ops.as_array()[i]));
    EXPECT_EQ(reported[2], *json::write(moved.as_array()[0]));
}

}  // namespace
