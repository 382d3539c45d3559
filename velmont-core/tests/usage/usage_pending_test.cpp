#include "usage/usage_pending.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"
#include "usage/usage_catalog.hpp"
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
    auto keys = usage_pending::pending_keys(store);
    ASSERT_TRUE(keys);
    ASSERT_EQ(*keys, (std::vector<std::pair<std::string, std::string>>{{p.key, "claude"}}));
    auto kept = usage_pending::pending_posts_of(store, std::vector<std::string>{p.key, "another"});
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front(), p);
    EXPECT_NE(usage_pending::pending_post("claude", {}).key, p.key);
}

// Settled by a look that came after the posts: attributed against what it
// saw, and stored once however often it is settled.
TEST_F(UsagePendingTest, AKeptPostIsAttributedByALaterLookAndStoredOnce) {
    const auto first = post(R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf /docx /nothing",
                                "session_id": "s1"})");
    const auto second = post(R"({"skill_name": "docx", "call_id": "c1"})");
    keep(first);
    keep(second);
    // Made after the posts came: what the settling look sees.
    write_file(home() / ".velmont/skills/docx/SKILL.md", "---\nname: docx\n---\n");

    auto keys = usage_pending::pending_keys(store);
    ASSERT_TRUE(keys);
    std::vector<std::string> oldest_first;
    for (const auto& [key, tool] : *keys) oldest_first.push_back(key);
    EXPECT_EQ(oldest_first, (std::vector<std::string>{first.key, second.key}));
    auto posts = usage_pending::pending_posts_of(store, oldest_first);
    ASSERT_TRUE(posts);
    ASSERT_EQ(posts->size(), 2u);
    const auto catalog = usage_catalog::build_catalog(settings, "claude", {});
    auto db = usage_store::schema::connect(store.path());
    ASSERT_TRUE(db);
    auto settle = [&](const usage_pending::PendingPost& p) {
        const auto rows = usage_catalog::attribute_batch(p.batch, catalog, "claude");
        auto done = usage_pending::settle_on(*db, p.key, rows.events, catalog.items());
        EXPECT_TRUE(done) << done.error().message();
        return done && *done;
    };
    for (const auto& p : *posts) EXPECT_TRUE(settle(p));
    // "/nothing" names no capability: no row, as on arrival.
    EXPECT_EQ(stored(), (std::vector<std::string>{"docx skill:docx", "docx skill:docx", "pdf skill:pdf"}));
    EXPECT_TRUE(usage_pending::pending_keys(store)->empty());

    // Taken already (by a start beside the collector): nothing stored.
    EXPECT_FALSE(settle(posts->back()));
    EXPECT_EQ(store.event_count(), 3u);
}

}  // namespace
