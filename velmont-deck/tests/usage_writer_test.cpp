// The collector's writer: posts stored side by side share commits without
// taking one another down, a database file that is replaced meanwhile is
// written anew instead of through the old connection, and its checkpointer
// copies the log back.

#include "usage_collector/usage_writer.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "test_home.hpp"
#include "usage/sqlite_db.hpp"
#include "usage/usage_schema.hpp"
#include "usage_fixture.hpp"

namespace {

namespace core = velmont_core;
using velmont_deck::usage_collector::UsageWriter;
using core::usage_store::UsageStore;

std::vector<core::usage_store::UsageEventInput> one_use(const std::string& skill) {
    core::usage_store::UsageEventInput e;
    e.source_tool = "claude";
    e.event_type = "PostToolUse";
    e.skill_name = skill;
    e.invocation_key = "call-" + skill;
    return {e};
}

core::usage_catalog::Catalog empty_catalog() {
    return core::usage_catalog::Catalog(std::make_shared<core::usage_catalog::GlobalCatalog>());
}

// The outcome of one post, or of a probe without rows, waited for.
UsageWriter::Outcome stored(UsageWriter& writer, std::optional<std::string> skill, UsageWriter::Identity post = {}) {
    std::promise<UsageWriter::Outcome> outcome;
    auto done = [&](UsageWriter::Outcome o) { outcome.set_value(std::move(o)); };
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (skill) writer.store(one_use(*skill), empty_catalog(), due, post, done);
    else writer.probe(due, done);
    return outcome.get_future().get();
}

TEST(UsageWriter, ConcurrentPostsAreStoredAndAFailingOneTakesNoOtherDown) {
    const UsageStore store;
    ASSERT_TRUE(store.ensure_ready());
    {
        auto db = core::usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_events WHEN NEW.skill_name = 'refused' "
                             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    }
    constexpr int posts = 40;
    std::vector<std::expected<void, std::string>> results(posts);
    {
        UsageWriter writer(store.path());
        std::vector<std::thread> clients;
        for (int i = 0; i < posts; ++i)
            clients.emplace_back([&, i] {
                results[i] = stored(writer, i == 7 ? "refused" : "skill-" + std::to_string(i));
            });
        for (auto& c : clients) c.join();
    }
    for (int i = 0; i < posts; ++i) {
        if (i == 7) {
            ASSERT_FALSE(results[i]);
            EXPECT_NE(results[i].error().find("refused by the test"), std::string::npos) << results[i].error();
        } else {
            EXPECT_TRUE(results[i]) << i << ": " << results[i].error();
        }
    }
    EXPECT_EQ(store.event_count(), static_cast<uint32_t>(posts - 1));
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT count(*) FROM usage_events WHERE skill_name = 'refused'"),
              std::vector<std::string>{"0"});
}

TEST(UsageWriter, AReplacedDatabaseIsOpenedAnewAndAnUnusableOneFailsThePostAndTheProbe) {
    const UsageStore store;
    UsageWriter writer(store.path());
    ASSERT_TRUE(stored(writer, "first"));
    ASSERT_TRUE(stored(writer, std::nullopt));

    // Deleted with its log: the next post makes a fresh database.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store.path().string() + suffix);
    auto second = stored(writer, "second");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT skill_name FROM usage_events"),
              std::vector<std::string>{"second"});

    // Something that is no database: the post and the probe fail instead of
    // going into the old file.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store.path().string() + suffix);
    vdeck_test::write_file(store.path(), std::string(4096, 'x'));
    EXPECT_FALSE(stored(writer, "third"));
    EXPECT_FALSE(stored(writer, std::nullopt));
}

// The checkpointer copies the log back into the database file, and never
// opens a file by name itself: SQLite makes a connection's log and shared
// memory at its first read, which a checkpointer that opened the database
// after the writer's commit would do in a folder being removed meanwhile.
TEST(UsageWriter, TheCheckpointerCopiesTheLogBackAndMakesNoFileByName) {
    const UsageStore store;
    const std::string log = store.path().string() + "-wal", shared = store.path().string() + "-shm";
    {
        UsageWriter writer(store.path());
        // On the writer's thread, before the checkpointer is asked.
        std::promise<UsageWriter::Outcome> outcome;
        writer.store(one_use("first"), empty_catalog(), std::chrono::steady_clock::now() + std::chrono::seconds(30),
                     {}, [&](UsageWriter::Outcome o) {
                         std::filesystem::remove(log);
                         std::filesystem::remove(shared);
                         outcome.set_value(std::move(o));
                     });
        ASSERT_TRUE(outcome.get_future().get());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(std::filesystem::exists(log));
        EXPECT_FALSE(std::filesystem::exists(shared));
    }
    std::filesystem::remove_all(store.path().parent_path());

    UsageWriter writer(store.path());
    ASSERT_TRUE(stored(writer, "second"));
    // The database file alone, without its log.
    auto in_file = [&] {
        auto db = core::sqlite_db::Connection::open("file:" + store.path().string() + "?immutable=1", {.read_only = true});
        if (!db) return std::string("unreadable");
        auto count = db->prepare("SELECT count(*) FROM usage_events");
        if (!count || !count->step().value_or(false)) return std::string("unreadable");
        return std::to_string(count->integer(0).value_or(-1));
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         in_file() != "1" && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(in_file(), "1");
}

TEST(UsageWriter, APostIsNotedWithItsRowsAndOneNotedAlreadyStoresNothing) {
    const UsageStore store;
    ASSERT_TRUE(store.ensure_ready());
    const int64_t now = ::time(nullptr);
    auto named = [](int64_t second) {
        return core::post_receipts::identify("claude-" + std::to_string(second) + "-7", "claude", "{}");
    };
    {
        // Noted longer ago than any spooled copy is replayed.
        auto db = core::usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(core::post_receipts::note_on(*db, *named(now - core::post_receipts::kept_seconds - 60)));
    }
    UsageWriter writer(store.path());
    ASSERT_TRUE(stored(writer, "first", named(now)));
    // The same post again, as when the replay of its spooled copy came first.
    ASSERT_TRUE(stored(writer, "again", named(now)));
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT skill_name FROM usage_events"), std::vector<std::string>{"first"});
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT second FROM usage_post_receipts"),
              std::vector<std::string>{std::to_string(now)});
}

// Kept posts settled side by side, as a look's attribution hands them over:
// one the store refuses stays kept for the next look and holds back none.
TEST(UsageWriter, AKeptPostThatCannotBeStoredStaysKeptAndHoldsBackNoneBesideIt) {
    const UsageStore store;
    ASSERT_TRUE(store.ensure_ready());
    const auto refused = core::usage_pending::pending_post("claude", {});
    const auto next = core::usage_pending::pending_post("claude", {});
    {
        auto db = core::usage_store::schema::connect(store.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(core::usage_pending::keep_on(*db, refused));
        ASSERT_TRUE(core::usage_pending::keep_on(*db, next));
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_events WHEN NEW.skill_name = 'docx' "
                             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    }
    {
        UsageWriter writer(store.path());
        std::promise<UsageWriter::Outcome> first, second;
        writer.settle(refused.key, one_use("docx"), empty_catalog(), [&](auto o) { first.set_value(std::move(o)); });
        writer.settle(next.key, one_use("pdf"), empty_catalog(), [&](auto o) { second.set_value(std::move(o)); });
        EXPECT_FALSE(first.get_future().get());
        EXPECT_TRUE(second.get_future().get());
    }
    EXPECT_EQ(vdeck_test::column_values(store, "SELECT skill_name FROM usage_events"), std::vector<std::string>{"pdf"});
    auto left = core::usage_pending::kept_between(store, 0, INT64_MAX, 10);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().post.key, refused.key);
}

TEST(UsageWriter, AProbeAddsNoRow) {
    const UsageStore store;
    UsageWriter writer(store.path());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stored(writer, std::nullopt));
    EXPECT_EQ(store.event_count(), 0u);
}

}  // namespace
