/*
 * Checks how a suite, an optional base suite and the user's manual extras decide which
 * capabilities a tool has on. The first tests work on values in memory: references are matched to
 * items, base references are merged in, and ownership is reported per binding. The ApiSuiteApply
 * tests then go through the disk, where enable_only sets up the links a tool starts with and
 * api::apply_suite has to turn them into what the suite asks for. Throughout, hooks of the source
 * velmont-deck belong to the program, so no suite may claim them.
 */
#include "api/api.hpp"

#include <gtest/gtest.h>

#include "hooks/internal_hooks.hpp"
#include "projection_fixture.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::library_item;
namespace fs = std::filesystem;

namespace {

// Fills in just the id and the source, which is enough for matching in memory; the kind and paths
// keep their defaults, so such an item is not fit for a plan.
CapabilityItem item_at(std::string id, std::string rel_home, std::string folder, std::string source_id = "lib") {
    CapabilityItem i;
    i.id = std::move(id);
    i.source = SourceRef{std::move(rel_home), std::move(folder)};
    i.source_id = std::move(source_id);
    return i;
}

SuiteCapabilityRef ref(std::string cap, std::optional<SourceRef> source = std::nullopt) {
    return SuiteCapabilityRef{std::move(cap), std::move(source)};
}

// The name is built from the id, and the ownership test relies on that: dev has to be reported as
// "Suite dev".
SuiteDefinition suite(std::string id, std::vector<SuiteCapabilityRef> caps, bool is_base = false) {
    SuiteDefinition s;
    s.id = id;
    s.name = "Suite " + id;
    s.capabilities = std::move(caps);
    s.is_base = is_base;
    return s;
}

TEST(ApiSuiteMatching, ACapMatchesByIdAndEitherPartOfItsSource) {
    const CapabilityItem item = item_at("skill:pdf", "~/lib", "lib");
    struct Case {
        const char* what;
        SuiteCapabilityRef ref;
        bool matches;
    };
    // With a source given, one equal part is enough: ~/moved/lib still matches through the folder
    // lib, as after a library has moved, while ~/x with x shares neither part. The id has to be
    // equal as a whole, case included, so skill:pdf2 is no match.
    const std::vector<Case> cases{
        {"no source", ref("skill:pdf"), true},
        {"same relHome", ref("skill:pdf", SourceRef{"~/lib", "other"}), true},
        {"same folder only", ref("skill:pdf", SourceRef{"~/moved/lib", "lib"}), true},
        {"other source", ref("skill:pdf", SourceRef{"~/x", "x"}), false},
        {"other id", ref("skill:pdf2"), false},
        {"id differs by case", ref("Skill:pdf"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(api::reference_matches(c.ref, item), c.matches) << c.what;

    // The id is equal and the reference names no source, which would match an ordinary item; the
    // source id velmont-deck alone rules it out.
    const CapabilityItem tracer = item_at("hook:tracer", "~/.velmont-deck", ".velmont-deck", "velmont-deck");
    EXPECT_FALSE(api::reference_matches(ref("hook:tracer"), tracer));
    EXPECT_EQ(api::suite_matched_ids(suite("s", {ref("skill:pdf"), ref("hook:tracer")}), {item, tracer}),
              std::set<std::string>{"skill:pdf"});
}

TEST(ApiSuiteMatching, MergeAppendsTheBaseReferencesTheSuiteLacks) {
    SuiteDefinition s = suite("s", {ref("a"), ref("b", SourceRef{"~/x", "x"})});
    // A reference counts as present only if its source is equal too. The b from ~/x is already in
    // the suite and is not repeated, but the b without a source is a different reference and is
    // appended, which makes four in all.
    SuiteDefinition base = suite("base", {ref("b", SourceRef{"~/x", "x"}), ref("b"), ref("c")}, true);
    EXPECT_EQ(api::merge_base_caps(s, &base).capabilities,
              (std::vector<SuiteCapabilityRef>{ref("a"), ref("b", SourceRef{"~/x", "x"}), ref("b"), ref("c")}));
    EXPECT_EQ(api::merge_base_caps(s, nullptr), s);
    // A base with the suite's own id adds nothing, so a suite is not merged with itself; otherwise
    // c would show up here.
    SuiteDefinition same_id = base;
    same_id.id = "s";
    EXPECT_EQ(api::merge_base_caps(s, &same_id), s);
}

TEST(ApiSuiteMatching, ManualExtrasAreSortedByTheirBytes) {
    std::vector<CapabilityItem> items{item_at("skill:a", "~/lib", "lib")};
    // Upper case sorts before lower case in bytes, hence Skill:Z ahead of rule:x. The suite covers
    // skill:a, so it drops out, while ids that no item has are still kept as extras.
    std::set<std::string> enabled{"skill:b", "skill:a", "Skill:Z", "rule:x"};
    EXPECT_EQ(api::manual_extras_from_enabled(enabled, suite("s", {ref("skill:a")}), items),
              (std::vector<std::string>{"Skill:Z", "rule:x", "skill:b"}));
}

TEST(ApiSuiteOwnership, EachBindingReportsItsSuiteBeforeTheBase) {
    std::vector<CapabilityItem> items{item_at("skill:both", "~/lib", "lib"), item_at("skill:base-only", "~/lib", "lib"),
                                      item_at("skill:none", "~/lib", "lib"),
                                      item_at("hook:t", "~/.velmont-deck", ".velmont-deck", "velmont-deck")};
    SuiteDefinition bound = suite("dev", {ref("skill:both"), ref("hook:t")});
    SuiteDefinition base = suite("base", {ref("skill:both"), ref("skill:base-only"), ref("hook:t")}, true);
    // Cursor gets skill:both from dev, though the base lists it too, and only skill:base-only from
    // the base. Claude's binding names a suite that is not in the list and yields no rows, not
    // even the base's. Codex is bound to the base itself and reports its capabilities once.
    std::vector<SuiteBinding> bindings{{ToolId::Cursor, "dev", {"skill:none"}},
                                       {ToolId::Claude, "gone", {}},
                                       {ToolId::Codex, "base", {}}};
    auto owned = api::suite_ownership(items, bindings, {bound, base}, &base);
    EXPECT_EQ(owned, (std::vector<SuiteOwnership>{
                         {ToolId::Cursor, "skill:both", "dev", "Suite dev", false},
                         {ToolId::Cursor, "skill:base-only", "base", "Suite base", true},
                         {ToolId::Codex, "skill:both", "base", "Suite base", true},
                         {ToolId::Codex, "skill:base-only", "base", "Suite base", true},
                     }));
    EXPECT_TRUE(api::suite_ownership(items, {}, {bound}, nullptr).empty());
}

// A library at ~/.velmont and Cursor, which links skills and takes hooks in
// ~/.cursor/hooks.json.
class ApiSuiteApply : public testing::Test {
protected:
    ApiSuiteApply() {
        settings.usage_tracing.enabled = false;
        items = {library_item(CapabilityKind::Skill, "a"), library_item(CapabilityKind::Skill, "b"),
                 library_item(CapabilityKind::Skill, "c")};
    }

    // Looks at the link itself, not at its target: a dangling link counts as linked, a real folder
    // does not.
    bool linked(const std::string& name) { return fs::is_symlink(home() / ".cursor/skills" / name); }

    // Gives every item an explicit on or off, so links from an earlier call go away too. This
    // covers links; the hooks file is written by api::sync_hooks. A failed ASSERT here leaves just
    // this helper, and the calling test goes on.
    void enable_only(std::set<std::string> ids) {
        planner::DesiredMap desired;
        for (const auto& i : items) desired[i.id] = ids.contains(i.id);
        auto done = applier::apply(api::plan(items, settings, ToolId::Cursor, desired, false));
        ASSERT_TRUE(done.errors.empty());
    }

    Settings settings = Settings::defaults();
    std::vector<CapabilityItem> items;
};

TEST_F(ApiSuiteApply, TheSuiteAndTheKeepListDecideAndTheRestIsSwitchedOff) {
    enable_only({"skill:c"});
    settings.sources = {SourceConfig{"", "Default", "~/.velmont"}, SourceConfig{"", "Other", "~/other"}};
    // Three references find no item. The one without a source and the one from ~/other, which is
    // still configured, count as stale; ~/removed is no configured source and counts as absent.
    // The last one matches skill:a through its folder .velmont, so it is neither skipped nor
    // linked a second time.
    SuiteDefinition s = suite("s", {ref("skill:a"), ref("skill:gone"), ref("skill:gone", SourceRef{"~/other", "other"}),
                                    ref("skill:gone", SourceRef{"~/removed", "removed"}),
                                    ref("skill:a", SourceRef{"~/elsewhere", ".velmont"})});
    ApplySuiteResult r = api::apply_suite(items, settings, ToolId::Cursor, s, {"skill:b"});
    EXPECT_TRUE(linked("a"));
    EXPECT_TRUE(linked("b"));
    EXPECT_FALSE(linked("c"));
    EXPECT_EQ(r.apply_result.created, 2u);
    EXPECT_EQ(r.apply_result.removed, 1u);
    EXPECT_EQ(r.skipped_stale, 2u);
    EXPECT_EQ(r.skipped_absent_source, 1u);
    EXPECT_EQ(r.manual_item_ids, std::vector<std::string>{"skill:b"});
    EXPECT_EQ(r.suite, s);
    EXPECT_EQ(r.rule_sync.outcome, HookSyncOutcome::NoOp);
}

TEST_F(ApiSuiteApply, AnEmptySuiteRemovesWhatTheLibraryProjectedAndLeavesRealFiles) {
    enable_only({"skill:a", "skill:b"});
    // Stands where skill:c would be linked. The empty suite switches c off as well, but a real
    // folder there is neither removed nor reported as an error, so the removed count stays at the
    // two links.
    vdeck_test::write_file(home() / ".cursor/skills/c/SKILL.md", "the user's own");
    ApplySuiteResult r = api::apply_suite(items, settings, ToolId::Cursor, suite("empty", {}), {});
    EXPECT_FALSE(linked("a"));
    EXPECT_FALSE(linked("b"));
    EXPECT_EQ(vdeck_test::read_file(home() / ".cursor/skills/c/SKILL.md"), "the user's own");
    EXPECT_EQ(r.apply_result.removed, 2u);
    EXPECT_TRUE(r.apply_result.errors.empty());
    EXPECT_TRUE(r.manual_item_ids.empty());
}

TEST_F(ApiSuiteApply, EnabledIdsNeverHoldTheTracerHooks) {
    settings.usage_tracing.enabled = true;
    CapabilityItem hook = items[0];
    hook.id = "hook:lint";
    hook.kind = CapabilityKind::Hook;
    hook.relative_path = "lint";
    hook.source_path = home() / ".velmont/hooks/lint";
    vdeck_test::write_file(hook.source_path / "hook.json",
                           R"({"id": "lint", "events": [{"name": "Stop"}], "command": "true"})");
    items.push_back(hook);
    enable_only({"skill:a"});
    auto synced = api::sync_hooks(items, settings, ToolId::Cursor, {{"hook:lint", true}});
    ASSERT_TRUE(synced.errors.empty());
    // Makes sure that the tracer hook really is in hooks.json; without it, its absence from the
    // enabled ids below would prove nothing.
    ASSERT_TRUE(internal_hooks::usage_tracer_enabled(settings, ToolId::Cursor));
    EXPECT_NE(vdeck_test::read_file(home() / ".cursor/hooks.json").find(internal_hooks::usage_tracer_hook_id(ToolId::Cursor)),
              std::string::npos);

    EXPECT_EQ(api::enabled_item_ids(items, settings, ToolId::Cursor), (std::set<std::string>{"hook:lint", "skill:a"}));
    // The tracer hook is no manual extra either: applying a suite keeps it.
    SuiteDefinition dev = suite("dev", {ref("skill:a")});
    EXPECT_EQ(api::suite_apply_manual_extras(nullptr, dev, items, settings, ToolId::Cursor),
              std::vector<std::string>{"hook:lint"});
    // With dev passed as the suite applied before, skill:a is on because of dev and does not
    // become an extra, although the new suite lacks it. The new suite lists hook:lint itself, so
    // nothing is left over.
    SuiteDefinition with_lint = suite("lint", {ref("hook:lint")});
    EXPECT_EQ(api::suite_apply_manual_extras(&dev, with_lint, items, settings, ToolId::Cursor), std::vector<std::string>{});
}

}  // namespace
