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
    int64_t keep(const usage_pending::PendingPost& p) {
        auto db = usage_store::schema::connect(store.path());
        auto row = db ? usage_pending::keep_on(*db, p) : std::unexpected(db.error());
        EXPECT_TRUE(row);
        return row.value_or(0);
    }
    // The keys in line between the rows.
    std::vector<std::string> in_line(int64_t after, int64_t upto) {
        std::vector<std::string> keys;
        for (const auto& k : usage_pending::kept_between(store, after, upto, 100).value_or(std::vector<usage_pending::KeptPost>{}))
            keys.push_back(k.post.key);
        return keys;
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
    auto kept = usage_pending::kept_between(store, 0, *usage_pending::last_kept(store), 10);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().post, p);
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

    auto kept = usage_pending::kept_between(store, 0, *usage_pending::last_kept(store), 10);
    ASSERT_TRUE(kept);
    std::vector<usage_pending::PendingPost> posts;
    for (const auto& k : *kept) posts.push_back(k.post);
    EXPECT_EQ(posts, (std::vector<usage_pending::PendingPost>{first, second}));
    const auto catalog = usage_catalog::build_catalog(settings, "claude", {});
    auto db = usage_store::schema::connect(store.path());
    ASSERT_TRUE(db);
    auto settle = [&](const usage_pending::PendingPost& p) {
        const auto rows = usage_catalog::attribute_batch(p.batch, catalog, "claude");
        auto done = usage_pending::settle_on(*db, p.key, rows.events, catalog.items());
        EXPECT_TRUE(done) << done.error().message();
        return done && *done;
    };
    for (const auto& p : posts) EXPECT_TRUE(settle(p));
    // "/nothing" names no capability: no row, as on arrival.
    EXPECT_EQ(stored(), (std::vector<std::string>{"docx skill:docx", "docx skill:docx", "pdf skill:pdf"}));
    EXPECT_EQ(usage_pending::last_kept(store), 0);

    // Taken already (by a start beside the collector): nothing stored.
    EXPECT_FALSE(settle(posts.back()));
    EXPECT_EQ(store.event_count(), 3u);
}

// A look is had for every row up to one: a post kept later stands past it,
// even once the rows before it are settled, and one put last stands past
// every other.
TEST_F(UsagePendingTest, APostKeptLaterNeverStandsAmongTheRowsALookWasHadFor) {
    const auto a = post(R"({"skill_name": "pdf", "call_id": "a"})");
    const auto b = post(R"({"skill_name": "pdf", "call_id": "b"})");
    const auto c = post(R"({"skill_name": "pdf", "call_id": "c"})");
    keep(a);
    const int64_t looked_for = keep(b);
    auto db = usage_store::schema::connect(store.path());
    ASSERT_TRUE(db);
    for (const auto* settled : {&a, &b}) ASSERT_TRUE(usage_pending::settle_on(*db, settled->key, {}, std::span<const CapabilityItem>{}));
    EXPECT_EQ(usage_pending::last_kept(store), 0);
    EXPECT_GT(keep(c), looked_for);
    EXPECT_TRUE(in_line(0, looked_for).empty());

    const auto d = post(R"({"skill_name": "pdf", "call_id": "d"})");
    keep(d);
    ASSERT_TRUE(usage_pending::put_last_on(*db, c.key));
    EXPECT_EQ(in_line(0, *usage_pending::last_kept(store)), (std::vector<std::string>{d.key, c.key}));
    // Another process's rows count too: its highest row is passed.
    ASSERT_TRUE(db->exec("UPDATE usage_pending_posts SET rowid = 1000000 WHERE post_key = '" + d.key + "'"));
    const auto e = post(R"({"skill_name": "pdf", "call_id": "e"})");
    EXPECT_GT(keep(e), 1000000);

    // A look had for the rows of an earlier run, read back from the table
    // as a start does: their last one is passed too once it is settled.
    ASSERT_TRUE(db->exec("UPDATE usage_pending_posts SET rowid = 2000000 WHERE post_key = '" + e.key + "'"));
    const int64_t read_back = usage_pending::last_kept(store).value_or(0);
    ASSERT_EQ(read_back, 2000000);
    ASSERT_TRUE(usage_pending::settle_on(*db, e.key, {}, std::span<const CapabilityItem>{}));
    const auto f = post(R"({"skill_name": "pdf", "call_id": "f"})");
    EXPECT_GT(keep(f), read_back);
    EXPECT_TRUE(in_line(1000000, read_back).empty());
}

}  // namespace
