#include "usage/usage_spool.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include "test_home.hpp"
#include "json/parse.hpp"
#include "usage/post_receipts.hpp"
#include "usage/tracer_hooks.hpp"
#include "usage_fixture.hpp"

namespace {

using namespace velmont_core;
using usage_spool::SpoolOutcome;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

class UsageSpoolTest : public ::testing::Test {
protected:
    Settings settings = Settings::defaults();
    usage_attribution::AttributionState attribution;
    usage_store::UsageStore store;
    fs::path spool = tracer_hooks::spool_dir();

    void SetUp() override {
        settings.usage_tracing.collector_token = "trace-now";
        ASSERT_TRUE(settings.save());
        write_file(home() / ".velmont/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    }
    void pair(const std::string& name, const std::string& meta, std::optional<std::string> body) {
        write_file(spool / (name + ".meta"), meta);
        if (body) write_file(spool / (name + ".body"), *body);
    }
    // As the collector's replay attributes a pair, against a look at the
    // library now.
    std::optional<usage_catalog::AttributedPayload> attribute(const json::Value& payload, std::string_view tool,
                                                              const std::optional<std::string>& received_at = {},
                                                              const std::optional<post_receipts::PostIdentity>& post = {}) {
        auto batch = attribution.normalize(payload, tool, received_at, post);
        auto catalog = usage_catalog::build_catalog(settings, tool, batch.workspace_roots);
        auto rows = usage_catalog::attribute_batch(std::move(batch), catalog, tool).events;
        return usage_catalog::AttributedPayload{std::move(rows), std::move(catalog)};
    }
    // Every pair as a drain of the collector goes through them; how many
    // were stored.
    uint32_t drain() {
        const usage_spool::Attribute attributed = [this](const auto&... a) { return attribute(a...); };
        uint32_t stored = 0;
        usage_spool::SpoolReading reading;
        while (auto body = reading.next_body())
            stored += usage_spool::process_spool_entry(*body, store, attributed) == SpoolOutcome::Stored;
        return stored;
    }
    bool there(const std::string& file) { return fs::exists(spool / file); }
};

TEST_F(UsageSpoolTest, PairsAreStoredDiscardedOrKept) {
    auto payload = [](const char* call) {
        return std::string(R"({"skill_name": "pdf", "hook_event_name": "PostToolUse", "call_id": ")") + call + "\"}";
    };
    pair("claude-1-1", "trace-now\nclaude\n", payload("c1"));
    pair("codex-1-2", "trace-now\r\ncodex\r\n", payload("c2"));
    // Spooled with an old token, or with none while the token file was
    // missing: the spool is the user's own folder, so these are theirs too.
    pair("claude-1-3", "trace-old\nclaude\n", payload("c3"));
    pair("claude-1-10", "\nclaude\n", payload("c10"));
    pair("openclaw-1-4", "trace-now\nopenclaw\n", payload("c4"));
    pair("claude-1-5", "trace-now\nclaude\n", "{");
    pair("claude-1-6", "trace-now\nclaude\n", R"({"hook_event_name": "Stop"})");
    write_file(spool / "claude-1-7.body", payload("c7"));
    pair("claude-1-8", "trace-now\nclaude\n", std::nullopt);
    write_file(spool / "claude-1-9.BODY", payload("c9"));

    EXPECT_EQ(drain(), 5u);
    for (const char* gone : {"claude-1-1", "codex-1-2", "claude-1-3", "claude-1-10", "openclaw-1-4", "claude-1-6"}) {
        EXPECT_FALSE(there(std::string(gone) + ".body")) << gone;
        EXPECT_FALSE(there(std::string(gone) + ".meta")) << gone;
    }
    for (const char* kept : {"claude-1-5.body", "claude-1-5.meta", "claude-1-7.body", "claude-1-8.meta",
                             "claude-1-9.BODY"})
        EXPECT_TRUE(there(kept)) << kept;
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT source_tool || ' ' || event_id || ' ' || capability_id "
                                               "FROM usage_events ORDER BY event_id"),
              (std::vector<std::string>{"claude c1 skill:pdf", "claude c10 skill:pdf", "codex c2 skill:pdf",
                                        "claude c3 skill:pdf"}));

    // The broken body is tried again next time.
    write_file(spool / "claude-1-5.body", payload("c5"));
    EXPECT_EQ(drain(), 1u);
    EXPECT_FALSE(there("claude-1-5.meta"));
}

TEST_F(UsageSpoolTest, APostIsStoredOnceHoweverOftenItsPairIsReplayedAndAnotherHookRunOfTheSameBytesToo) {
    // A prompt turn as Claude Code sends it: a session and no id of the
    // turn, so that each normalisation of it counts another turn.
    const std::string prompt = R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf", "session_id": "s"})";
    const std::string other = R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf now", "session_id": "s"})";
    struct Step {
        const char* name;
        const char* pair;
        const std::string& body;
        uint32_t stored;
        uint32_t rows;
    };
    const Step steps[] = {
        {"the first replay", "claude-1700000000-41", prompt, 1, 1},
        {"the pair back, as after a kill between the commit and its removal", "claude-1700000000-41", prompt, 0, 1},
        {"another hook run that sent the same bytes", "claude-1700000000-42", prompt, 1, 2},
        {"the same second, another run", "claude-1700000000-43", prompt, 1, 3},
        {"the name again, other bytes (a process id of another namespace)", "claude-1700000000-41", other, 1, 4},
        {"a name the script does not give", "claude-x", prompt, 1, 5},
    };
    for (const Step& s : steps) {
        pair(s.pair, "trace-now\nclaude\n", s.body);
        EXPECT_EQ(drain(), s.stored) << s.name;
        EXPECT_FALSE(there(std::string(s.pair) + ".body")) << s.name;
        EXPECT_EQ(store.event_count().value_or(0), s.rows) << s.name;
    }
}

TEST_F(UsageSpoolTest, APromptRefusedAfterItsTurnWasCountedKeepsItsTurnWhenReplayed) {
    const std::string name = "claude-1700000000-41";
    const std::string prompt = R"({"hook_event_name": "UserPromptSubmit", "prompt": "/pdf", "session_id": "s"})";
    // The collector normalised the prompt, then could not store it in time
    // (the script spooled it); the Skill tool's use of that turn came after.
    (void)attribution.normalize(*json::parse(prompt), "claude", std::nullopt,
                                post_receipts::identify(name, "claude", prompt));
    const auto use = attribute(*json::parse(R"({"hook_event_name": "PostToolUse", "tool_name": "Skill",
                                                "session_id": "s", "tool_input": {"skill": "pdf"}})"),
                               "claude");
    ASSERT_TRUE(usage_catalog::store_attributed(store, *use, std::nullopt));
    pair(name, "trace-now\nclaude\n", prompt);
    EXPECT_EQ(drain(), 1u);
    // One use of the turn, as the Skill tool's post has it.
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT attribution_source FROM usage_events"),
              std::vector<std::string>{"skill_tool"});
}

TEST_F(UsageSpoolTest, AnEventWithoutItsOwnTimeTakesTheSpoolFilesTime) {
    pair("claude-1-1", "trace-now\nclaude\n", R"({"skill_name": "pdf"})");
    struct utimbuf old {1700000000, 1700000000};
    ASSERT_EQ(::utime((spool / "claude-1-1.body").c_str(), &old), 0);
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT timestamp FROM usage_events"),
              std::vector<std::string>{"2023-11-14T22:13:20Z"});
}

TEST_F(UsageSpoolTest, AStoreThatFailsKeepsThePair) {
    pair("claude-1-1", "trace-now\nclaude\n", R"({"skill_name": "pdf"})");
    write_file(store.path(), std::string(4096, 'x'));
    EXPECT_EQ(drain(), 0u);
    EXPECT_TRUE(there("claude-1-1.body"));
    EXPECT_TRUE(there("claude-1-1.meta"));
}

TEST_F(UsageSpoolTest, WhatKeepsFailingIsSetAsideAndNotTriedAgain) {
    const std::string payload = R"({"skill_name": "pdf", "hook_event_name": "PostToolUse"})";
    const fs::path rejected = spool / "rejected";
    auto age = [&](const std::string& file, int days) {
        const time_t then = ::time(nullptr) - days * 86400;
        struct utimbuf t {then, then};
        ASSERT_EQ(::utime((spool / file).c_str(), &t), 0) << file;
    };
    auto set_aside = [&](const std::string& file) { return !there(file) && fs::exists(rejected / file); };

    // Nothing can be stored.
    write_file(store.path(), std::string(4096, 'x'));
    pair("claude-1-1", "trace-now\nclaude\n", payload);
    pair("claude-1-2", "trace-now\nclaude\n", "{");
    pair("claude-1-3", "trace-now\nclaude\n", payload);
    age("claude-1-3.body", 8);
    write_file(spool / "claude-1-4.body", payload);
    age("claude-1-4.body", 8);
    pair("claude-1-5", "trace-now\nclaude\n", std::nullopt);
    age("claude-1-5.meta", 8);
    write_file(spool / "claude-1-6.body", payload);

    // A week old at its first failure: set aside at once, with what it holds.
    EXPECT_EQ(drain(), 0u);
    for (const char* file : {"claude-1-3.body", "claude-1-3.meta", "claude-1-4.body", "claude-1-5.meta"})
        EXPECT_TRUE(set_aside(file)) << file;
    EXPECT_EQ(vdeck_test::read_file(rejected / "claude-1-3.body"), payload);

    // Twenty failed replays, whether storing fails or the body never parses.
    for (int replay = 2; replay < 20; ++replay) EXPECT_EQ(drain(), 0u);
    for (const char* file : {"claude-1-1.body", "claude-1-2.body"}) EXPECT_TRUE(there(file)) << file;
    EXPECT_EQ(drain(), 0u);
    for (const char* file : {"claude-1-1.body", "claude-1-1.meta", "claude-1-2.body", "claude-1-2.meta"})
        EXPECT_TRUE(set_aside(file)) << file;
    // A body whose .meta may still be coming stays.
    EXPECT_TRUE(there("claude-1-6.body"));

    // What is old but stores is stored; what was set aside stays there.
    fs::remove(store.path());
    pair("claude-1-7", "trace-now\nclaude\n", payload);
    age("claude-1-7.body", 8);
    EXPECT_EQ(drain(), 1u);
    EXPECT_FALSE(there("claude-1-7.body"));
    EXPECT_FALSE(fs::exists(rejected / "claude-1-7.body"));
    EXPECT_TRUE(fs::exists(rejected / "claude-1-1.body"));
    EXPECT_EQ(store.event_count(), 1u);
}

// A receipt says the post's rows are stored: written in their commit, it
// is there exactly when they are, so a pair whose rows the store refuses is
// replayed again, never removed as stored before.
TEST_F(UsageSpoolTest, APairWhoseRowsCannotBeStoredLeavesNoReceiptAndIsStoredByTheNextReplay) {
    const std::string name = "claude-1700000000-41";
    const std::string payload = R"({"skill_name": "pdf", "hook_event_name": "PostToolUse", "session_id": "s"})";
    pair(name, "trace-now\nclaude\n", payload);
    {
        auto db = usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_events "
                             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    }
    EXPECT_EQ(drain(), 0u);
    EXPECT_TRUE(there(name + ".body"));
    EXPECT_EQ(post_receipts::noted(store, *post_receipts::identify(name, "claude", payload)), false);
    {
        auto db = usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
    }
    EXPECT_EQ(drain(), 1u);
    EXPECT_FALSE(there(name + ".body"));
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT skill_name FROM usage_events"), std::vector<std::string>{"pdf"});
}

}  // namespace
