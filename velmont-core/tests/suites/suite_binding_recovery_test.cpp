/*
 * Checks how a tool's enabled skills are rebuilt from a suite, an optional base suite and the
 * extras that a binding remembers. Each test first puts real state on disk through the planner and
 * applier, then resyncs, then reads the enabled ids back. It compares them with the manual ids in
 * the result, which are the enabled items that no applied suite selects.
 */
#include "suites/suite_binding_recovery.hpp"

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "projection/applier.hpp"
#include "projection/planner.hpp"
#include "projection_fixture.hpp"

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::library_item;
namespace fs = std::filesystem;

namespace {

// The capabilities carry no source, so they are matched by id alone.
SuiteDefinition suite(std::string id, std::vector<std::string> caps) {
    SuiteDefinition s;
    s.id = std::move(id);
    for (auto& c : caps) s.capabilities.push_back({std::move(c), std::nullopt});
    return s;
}

class BindingResync : public testing::Test {
protected:
    BindingResync() {
        settings.usage_tracing.enabled = false;
        for (const char* name : {"a", "b", "c", "d", "e"}) items.push_back(library_item(CapabilityKind::Skill, name));
    }

    // Every library item gets an entry, so those not in `ids` are planned as off, not left out. A
    // failed ASSERT here ends only this helper, not the calling test.
    void enable_only(std::set<std::string> ids) {
        planner::DesiredMap desired;
        for (const auto& i : items) desired[i.id] = ids.contains(i.id);
        ASSERT_TRUE(applier::apply(api::plan(items, settings, ToolId::Cursor, desired, false)).errors.empty());
    }

    std::set<std::string> enabled() { return api::enabled_item_ids(items, settings, ToolId::Cursor); }

    Settings settings = Settings::defaults();
    std::vector<CapabilityItem> items;
};

TEST_F(BindingResync, KeepsHandAddedAndRememberedItemsThatStillExist) {
    // c enabled by hand; d remembered by the binding but switched off; e
    // remembered and enabled; "skill:gone" no longer in the library; a
    // remembered although the suite selects it itself.
    enable_only({"skill:c", "skill:e", "skill:b"});
    // The remembered ids are deliberately out of order; the manual ids expected below come back as
    // b, c, d, e.
    SuiteBinding binding{ToolId::Cursor, "s", {"skill:gone", "skill:e", "skill:d", "skill:a"}};
    ApplySuiteResult r = suite_binding_recovery::resync_suite_binding(items, settings, binding, suite("s", {"skill:a"}),
                                                                       nullptr);
    EXPECT_TRUE(r.apply_result.errors.empty());
    EXPECT_EQ(enabled(), (std::set<std::string>{"skill:a", "skill:b", "skill:c", "skill:d", "skill:e"}));
    // skill:a is missing because the suite itself selects it, and skill:gone because the library
    // has no such item.
    EXPECT_EQ(r.manual_item_ids, (std::vector<std::string>{"skill:b", "skill:c", "skill:d", "skill:e"}));
}

TEST_F(BindingResync, TheBaseSuiteIsMergedUnlessItIsTheBoundSuite) {
    enable_only({"skill:e"});
    SuiteDefinition bound = suite("s", {"skill:a", "skill:b"});
    SuiteDefinition base = suite("base", {"skill:b", "skill:c"});
    // {a, b} merged with {b, c} gives a, b and c; e was on before and is in neither suite, so it
    // alone is manual.
    ApplySuiteResult r =
        suite_binding_recovery::resync_suite_binding(items, settings, SuiteBinding{ToolId::Cursor, "s", {}}, bound, &base);
    EXPECT_EQ(enabled(), (std::set<std::string>{"skill:a", "skill:b", "skill:c", "skill:e"}));
    EXPECT_EQ(r.suite.capabilities.size(), 3u);  // the shared entry counts once
    EXPECT_EQ(r.manual_item_ids, std::vector<std::string>{"skill:e"});

    // This starts from what the first call left enabled: a, b, c and e. The base selects only b
    // and c, so a now counts as manual beside e.
    r = suite_binding_recovery::resync_suite_binding(items, settings, SuiteBinding{ToolId::Cursor, "base", {}}, base,
                                                     &base);
    EXPECT_EQ(r.suite, base);
    EXPECT_EQ(r.manual_item_ids, (std::vector<std::string>{"skill:a", "skill:e"}));
}

}  // namespace
