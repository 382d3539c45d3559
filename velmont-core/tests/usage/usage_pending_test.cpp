#include "usage/usage_pending.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "test_home.hpp"
#include "usage/usage_schema.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

class UsagePendingTest : public ::testing::Test {
protected:
    Settings settings = Settings::defaults();
    usage_store::UsageStore store;
    usage_attribution::AttributionState attribution;

    void SetUp() override {
        ASSERT_TRUE(settings.save());
        write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    }
    usage_pending::PendingPost post(const std::string& payload) {
        return usage_pending::pending_post("claude", attribution.normalize(*json::parse(payload), "claude"));
    }
    void keep(const usage_pending::PendingPost& p) {
        auto db = usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(usage_pending::keep_on(*db, p));
    }
    std::vector<std::string> stored() {
        return vdeck_test::column_values(store, "SELECT skill_name || ' ' || coalesce(capability_id, '-') "
                                                "FROM usage_events ORDER BY skill_name");
    }
};

TEST_F(UsagePendingTest, AKeptPostComesBackAsItWasKept) {
    fs::create_directories(home() / "work/app");
    auto p = post(R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf and /docx", "session_id": "s1",
                      "cwd": ")" + (home() / "work/app").string() + R"(", "duration_ms": 12, "success": false,
                      "model": "m", "attachments": [{"path": "/nowhere/agents/x.md"}]})");
    ASSERT_EQ(p.batch.occurrences.size(), 3u);
    p.batch.occurrences[0].event.dedupe_hash = "own-key";
    keep(p);
    auto kept = usage_pending::pending_posts(store);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front(), p);
    EXPECT_NE(usage_pending::pending_post("claude", {}).key, p.key);
}

TEST_F(UsagePendingTest, SettlingAttributesAgainstTheCatalogsGivenAndStoresAPostOnce) {
    const auto first = post(R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf /docx /nothing",
                                "session_id": "s1"})");
    const auto second = post(R"({"skill_name": "docx", "call_id": "c1"})");
    keep(first);
    keep(second);
    // Made after the posts came: what the settling look sees.
    write_file(home() / ".velmont/skills/docx/SKILL.md", "---\nname: docx\n---\n");

    EXPECT_EQ(usage_pending::settle_pending_posts(store, usage_catalog::fresh_catalogs(settings)), 2u);
    // "/nothing" names no capability: no row, as on arrival.
    EXPECT_EQ(stored(), (std::vector<std::string>{"docx skill:docx", "docx skill:docx", "pdf skill:pdf"}));
    EXPECT_TRUE(usage_pending::pending_posts(store)->empty());

    // Taken already (by a start beside the collector): nothing stored.
    auto db = usage_store::schema::connect(store.path());
    ASSERT_TRUE(db);
    const auto items = usage_catalog::build_catalog(settings, "claude", {});
    const auto rows = usage_catalog::attribute_batch(second.batch, items, "claude");
    auto again = usage_pending::settle_on(*db, second.key, rows.events, items.items());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(store.event_count(), 3u);
}

TEST_F(UsagePendingTest, APostThatCannotBeStoredStaysKeptAndHoldsBackNoneAfterIt) {
    const auto refused = post(R"({"skill_name": "docx", "call_id": "c1"})");
    const auto next = post(R"({"skill_name": "pdf", "call_id": "c2"})");
    keep(refused);
    keep(next);
    {
        auto db = usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        // Refuses the first post's row only.
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_events "
                             "WHEN NEW.skill_name = 'docx' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    EXPECT_EQ(usage_pending::settle_pending_posts(store, usage_catalog::fresh_catalogs(settings)), 1u);
    EXPECT_EQ(stored(), std::vector<std::string>{"pdf skill:pdf"});
    auto left = usage_pending::pending_posts(store);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().key, refused.key);
}

}  // namespace
