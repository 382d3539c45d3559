/*
 * The store keeps a list of recently used folders and the id of the active one in a single JSON
 * file, and these tests drive it through that file. Nothing in them relies on state held in
 * memory: each check reads the file again. Adding a folder refreshes or creates its target, makes
 * it active and sorts the list by last use, whereas activating a target changes only the active
 * id. Removal picks a new active target when needed, and an operation that fails must leave the
 * file byte for byte as it was.
 */
#include "library/workspace_target_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "json/write.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

class WorkspaceStore : public testing::Test {
protected:
    // The folder is created on disk because adding a path that is not a directory is refused.
    fs::path folder(const std::string& name) {
        fs::path p = home() / "projects" / name;
        fs::create_directories(p);
        return p;
    }

    // Stored targets, each "id@lastUsedAt".
    void store(const std::vector<std::pair<std::string, std::string>>& targets, std::optional<std::string> active) {
        // Writes the state directly instead of through add(), so the order, ids and time stamps
        // are exactly those given. The id doubles as the label.
        WorkspaceTargetsState s;
        for (const auto& [id, at] : targets) s.workspace_targets.push_back({id, id, folder(id), at});
        s.workspace_active_id = std::move(active);
        ASSERT_TRUE(ws.write(s));
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        auto state = ws.read();
        // An unreadable state becomes a one-element list, so a comparison fails with the message
        // in it instead of the test using a missing value.
        if (!state) return {"unreadable: " + state.error().message()};
        for (const auto& t : state->workspace_targets) out.push_back(t.id);
        return out;
    }

    WorkspaceTargetStore ws;
};

TEST_F(WorkspaceStore, WithoutAFileTheStateIsEmpty) {
    auto state = ws.read();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, WorkspaceTargetsState{});
    EXPECT_EQ(ws.get_active().value(), std::nullopt);
    EXPECT_EQ(ws.path(), home() / ".velmont-deck/state.json");
}

TEST_F(WorkspaceStore, AddsNewestFirstAndActivatesWithoutReorderingOnSetActive) {
    auto a = ws.add(folder("A"));
    auto b = ws.add(folder("B"));
    auto c = ws.add(folder("C"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->id.rfind("ws-", 0), 0u);
    EXPECT_EQ(a->id.size(), 3u + 36u);
    EXPECT_EQ(a->label, "A");
    EXPECT_EQ(ids(), (std::vector<std::string>{c->id, b->id, a->id}));
    // The latest add is the active one.
    EXPECT_EQ(ws.read()->workspace_active_id, c->id);

    ASSERT_TRUE(ws.set_active(a->id));
    EXPECT_EQ(ids(), (std::vector<std::string>{c->id, b->id, a->id}));
    // The whole target is compared, so activating it must not touch its time stamp either.
    EXPECT_EQ(ws.get_active().value(), *a);

    // The file: pretty, declared key order, no final line feed, private.
    std::string text = read_file(ws.path());
    EXPECT_EQ(text.rfind("{\n  \"workspaceTargets\": [\n    {\n      \"id\": ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
    struct stat st {};
    ASSERT_EQ(::stat(ws.path().c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(vdeck_test::temporaries_in(home() / ".velmont-deck").empty());
}

TEST_F(WorkspaceStore, TheSameFolderThroughALinkKeepsItsTargetAndMovesToTheFront) {
    store({{"old", "2020-01-01T00:00:00Z"}}, "old");
    fs::path real = folder("real");
    auto first = ws.add(real);
    ASSERT_TRUE(first);
    fs::create_directory_symlink(real, home() / "alias");
    auto again = ws.add(home() / "alias");
    ASSERT_TRUE(again);
    // The alias resolves to a folder already in the list, so no third target appears. The label
    // and path come from the resolved folder, not from the link's name.
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->label, "real");
    EXPECT_EQ(again->dir, fs::canonical(real));
    EXPECT_EQ(ids(), (std::vector<std::string>{first->id, "old"}));

    // A refresh takes a new time stamp and keeps the id.
    WorkspaceTargetsState s = *ws.read();
    // An old stamp is written in by hand, so the check for a new one doesn't depend on how much
    // time passes between two calls. Making "old" active first shows that the add activates its
    // target again.
    s.workspace_targets[0].last_used_at = "2000-01-01T00:00:00Z";
    ASSERT_TRUE(ws.write(s));
    ASSERT_TRUE(ws.set_active("old"));
    auto third = ws.add(real);
    EXPECT_EQ(third->id, first->id);
    EXPECT_NE(third->last_used_at, "2000-01-01T00:00:00Z");
    EXPECT_EQ(ws.read()->workspace_active_id, first->id);
}

TEST_F(WorkspaceStore, TheRootFolderIsLabelledWithItsWholePath) {
    auto root = ws.add("/");
    ASSERT_TRUE(root);
    // The root has no last component to use as a label.
    EXPECT_EQ(root->label, "/");
    EXPECT_EQ(root->dir, fs::path("/"));
}

TEST_F(WorkspaceStore, AnAddKeepsTwelveDroppingTheLeastRecentlyUsed) {
    // Stored out of order; t00 is the oldest.
    std::vector<std::pair<std::string, std::string>> twelve;
    // Target i is stamped with day i + 1, so t00 has 2024-01-01 and t11 has 2024-01-12. The
    // shuffled order shows that the choice goes by time and not by position.
    for (int i : {5, 0, 11, 3, 8, 1, 10, 2, 9, 4, 7, 6}) {
        std::string n = (i < 10 ? "t0" : "t") + std::to_string(i);
        twelve.push_back({n, "2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00Z"});
    }
    store(twelve, "t05");
    auto added = ws.add(folder("new"));
    ASSERT_TRUE(added);
    // The new folder makes thirteen, so t00 is dropped and the rest are sorted newest first.
    EXPECT_EQ(ids(), (std::vector<std::string>{added->id, "t11", "t10", "t09", "t08", "t07", "t06", "t05", "t04", "t03",
                                               "t02", "t01"}));
}

TEST_F(WorkspaceStore, EqualTimeStampsKeepTheirStoredOrder) {
    store({{"p", "2024-01-01T00:00:00Z"}, {"q", "2024-01-02T00:00:00Z"}, {"r", "2024-01-01T00:00:00Z"}}, std::nullopt);
    auto n = ws.add(folder("n"));
    // p and r have the same stamp and keep their stored order, while the newer q moves ahead of
    // both.
    EXPECT_EQ(ids(), (std::vector<std::string>{n->id, "q", "p", "r"}));
}

TEST_F(WorkspaceStore, RemovingMovesTheActiveTargetToTheFirstRemaining) {
    struct Case {
        const char* what;
        std::vector<std::string> stored;
        std::optional<std::string> active;
        std::string removed;
        std::vector<std::string> left;
        std::optional<std::string> active_after;
    };
    // Removing an unknown id succeeds and changes nothing. With a repeated id both copies go, so
    // "d" can't stay active and "a" takes over.
    const std::vector<Case> cases{
        {"active", {"a", "b", "c"}, "b", "b", {"a", "c"}, "a"},
        {"first and active", {"a", "b"}, "a", "a", {"b"}, "b"},
        {"not active", {"a", "b"}, "a", "b", {"a"}, "a"},
        {"last one", {"a"}, "a", "a", {}, std::nullopt},
        {"unknown id", {"a", "b"}, "b", "zz", {"a", "b"}, "b"},
        {"repeated id", {"a", "d", "d"}, "d", "d", {"a"}, "a"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> targets;
        for (const auto& id : c.stored) targets.push_back({id, "2024-01-01T00:00:00Z"});
        // This replaces the whole state, so no case depends on the one before it.
        store(targets, c.active);
        ASSERT_TRUE(ws.remove(c.removed)) << c.what;
        EXPECT_EQ(ids(), c.left) << c.what;
        EXPECT_EQ(ws.read()->workspace_active_id, c.active_after) << c.what;
    }
}

TEST_F(WorkspaceStore, FailuresCarryTheirVariantAndLeaveTheFileAlone) {
    store({{"a", "2024-01-01T00:00:00Z"}}, "a");
    const std::string before = read_file(ws.path());

    auto unknown = ws.set_active("ws-nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), CoreError::Kind::PathNotFound);
    EXPECT_EQ(unknown.error().message(), "path not found: ws-nope");

    write_file(home() / "plain.txt", "x");
    // A plain file and a missing path are reported alike, with the path as it was given.
    for (const fs::path& p : {home() / "plain.txt", home() / "missing"}) {
        auto added = ws.add(p);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().kind(), CoreError::Kind::NotADirectory);
        EXPECT_EQ(added.error().message(), "path is not a directory: " + p.string());
    }
    EXPECT_EQ(read_file(ws.path()), before);
}

TEST_F(WorkspaceStore, ReadsLenientlyButATargetMissingAKeySpoilsEveryOperation) {
    // Missing keys take defaults and unknown ones are ignored. An active id that matches no target
    // is still returned as stored.
    write_file(ws.path(), R"({"workspaceActiveId": "a", "other": 1})");
    auto state = ws.read();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->workspace_targets.empty());
    EXPECT_EQ(state->workspace_active_id, "a");
    write_file(ws.path(), R"({"workspaceTargets": []})");
    EXPECT_EQ(ws.read()->workspace_active_id, std::nullopt);

    // This target has no "dir". Inside a target nothing is filled in, so the whole file counts as
    // unreadable.
    write_file(ws.path(), R"({"workspaceTargets": [{"id": "a", "label": "a", "lastUsedAt": "x"}]})");
    const std::string before = read_file(ws.path());
    // The operations return different result types, so each is reduced to its error, if any, to
    // fit in one list.
    auto error_of = [](const auto& r) { return r ? std::optional<CoreError>{} : std::optional<CoreError>{r.error()}; };
    const std::vector<std::optional<CoreError>> errors{error_of(ws.read()), error_of(ws.set_active("a")),
                                                       error_of(ws.remove("a")), error_of(ws.get_active()),
                                                       error_of(ws.add(folder("p")))};
    for (const auto& e : errors) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), CoreError::Kind::StateParse);
        EXPECT_EQ(e->message().rfind("failed to parse workspace state: missing field `dir`", 0), 0u) << e->message();
    }
    // Had one of the changing operations started from an empty state and saved it, the stored
    // targets would be lost and this comparison would fail.
    EXPECT_EQ(read_file(ws.path()), before);
}

}  // namespace
