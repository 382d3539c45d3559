// The watcher with real inotify watches on the test's HOME: rounds, their
// refresh events, what is watched, the projection lock and the two commands.

#include "watcher/watcher.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "commands/commands.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "library/workspace_target_store.hpp"
#include "projection/applier.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "test_home.hpp"
#include "watcher/projection_lock.hpp"

// Exercises the watcher against real files: a test lays out a library and a project on disk, saves
// the settings, starts the watcher or runs a command, and changes files. It then judges the
// outcome from two sides, the events that platform_ recorded and the projection state scanned anew
// from disk. Settings have to be saved before the start or command that should see them, since
// they pass through the file and not through settings_. Rounds are counted by "sources-changed",
// which a resync sends too, so counts run over both from the beginning of a test. The last part
// repeats the path with deck-ipc as a child process, spoken to over pipes.
extern char** environ;

namespace {

namespace core = velmont_core;
namespace fs = std::filesystem;
using core::LinkState;
using core::Settings;
using core::ToolId;
using vdeck_test::home;
using vdeck_test::write_file;
using namespace std::chrono_literals;

// Compares the paths as text, without following symlinks. "/p/s/a" against "/p/s" leaves "a" and
// is within; "/p/x" leaves "../x" and is not. The folder itself leaves "." and counts as within,
// while an absolute and a relative path have no relation and give an empty result, hence false.
bool within(const fs::path& p, const fs::path& dir) {
    auto rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// Longer than the quiet period and a small round together.
constexpr auto settle_time = 1200ms;

// Gives each test a library, a project and settings of its own. The members settings_ and the
// saved file are separate: a test that edits settings_ must call save() before the watcher or a
// command can notice.
class WatcherTest : public vdeck_test::ShellFixture {
protected:
    void SetUp() override {
        lib_ = home() / "lib";
        project_ = home() / "project";
        fs::create_directories(lib_ / "skills/group");
        fs::create_directories(project_ / ".claude");
        write_file(project_ / "AGENTS.md", "# Agents\n");
        settings_ = Settings::defaults();
        settings_.usage_tracing.enabled = false;
        // Only Claude stays on, so the expected states do not depend on which tools the defaults
        // switch on. A test that needs more tools enables them and saves again.
        for (ToolId t : core::all_tools) settings_.tools.get(t).enabled = false;
        settings_.tools.get(ToolId::Claude).enabled = true;
        settings_.sources = {core::SourceConfig{"", "Library", lib_}};
        save();
    }
    // Many tests end with the watcher still running, so it is shut down here, while the app and
    // the platform it reports to still exist.
    void TearDown() override { app_->watcher().shutdown(); }

    // A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
    // test goes on with its next line.
    void save() { ASSERT_TRUE(settings_.save()); }
    void activate(const fs::path& project) { ASSERT_TRUE(core::WorkspaceTargetStore().add(project)); }

    void start() {
        auto started = app_->watcher().start(app_->platform());
        ASSERT_TRUE(started) << started.error();
    }
    // A rebuild runs on a thread of its own: what it watches is known once
    // it is done.
    void restart() {
        app_->watcher().restart_if_running(app_->platform());
        // The limit keeps a rebuild that hangs from hanging the test; the assertion after the loop
        // tells a finished rebuild from one that ran out of time.
        for (auto end = std::chrono::steady_clock::now() + 10s;
             app_->watcher().rebuilding() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(app_->watcher().rebuilding());
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        // Keeps the order of delivery, which the tests compare, and drops deliveries of other
        // kinds. The unfiltered list from emitted() can therefore have other indices than this
        // one.
        for (const auto& d : platform_->emitted())
            if (d.kind == velmont_deck::platform::HeadlessPlatform::Delivery::Kind::Event) names.push_back(d.name);
        return names;
    }
    // One refresh sends "sources-changed" once, so its count stands for the number of rounds. The
    // count is never reset, not even by stop() and start(), which is why some tests take the value
    // before a change and compare against that.
    int rounds() {
        int n = 0;
        for (const std::string& name : event_names()) n += name == "sources-changed";
        return n;
    }
    // Returns as soon as the total reaches n, so a true result says "at least n". To show that no
    // further round follows, a test asks settled_rounds() afterwards.
    bool wait_rounds(int n, std::chrono::milliseconds limit = 5000ms) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (rounds() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The round count once nothing more can be under way.
    int settled_rounds() {
        // That something does not happen can only be shown by waiting the time out, so this sleeps
        // the whole span instead of polling.
        std::this_thread::sleep_for(settle_time);
        return rounds();
    }

    // Loads the settings and scans again at each call, so the answer reflects what is on disk now
    // and not what the watcher last saw. An unknown id fails the test and yields a default state.
    core::ToolCapabilityState state_of(ToolId tool, const std::string& id) {
        auto s = Settings::load();
        EXPECT_TRUE(s);
        auto scan = core::api::scan(*s);
        for (const auto& st : core::api::inspect(scan.items, *s).states)
            if (st.tool == tool && st.item_id == id) return st;
        ADD_FAILURE() << "no state for " << id;
        return {};
    }
    LinkState state_in(ToolId tool, const std::string& id) { return state_of(tool, id).state; }
    // Goes through the same plan and apply steps as a user's switch, without the watcher. Exactly
    // one projection must come into being, so the item has to exist in the library before the
    // call.
    void enable(ToolId tool, const std::string& id) {
        auto s = Settings::load();
        ASSERT_TRUE(s);
        auto scan = core::api::scan(*s);
        auto result = core::applier::apply(core::api::plan(scan.items, *s, tool, {{id, true}}, false));
        ASSERT_EQ(result.created, 1u);
    }

    fs::path lib_, project_;
    Settings settings_;
};

TEST_F(WatcherTest, ASourceChangeGivesOneRoundAndTheFourEventsInOrder) {
    start();
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    ASSERT_TRUE(wait_rounds(1));
    // The wait above proves that a round came, this one that it stayed the only one.
    EXPECT_EQ(settled_rounds(), 1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sources-changed", "workspace-changed", "suite-store-changed",
                                                       "skills-favorites-changed"}));
    // Index 2 is "suite-store-changed" in the order just checked, the one event here with a
    // payload. The other three carry null, which for "sources-changed" also means that the round
    // left nothing undone.
    auto emitted = platform_->emitted();
    EXPECT_EQ(*core::json::write(emitted[2].payload), R"({"kind":"external","suiteId":null})");
    for (std::size_t i : {0, 1, 3}) EXPECT_TRUE(emitted[i].payload.is_null());
}

TEST_F(WatcherTest, ABurstOfChangesGivesOneRound) {
    start();
    // The pauses of 100 ms are shorter than the quiet period, so each write puts the round off
    // again. Were the quiet period cut below the pause, this loop would give several rounds.
    for (int i = 0; i < 5; ++i) {
        write_file(lib_ / "skills/group/slow" / ("f" + std::to_string(i)), "x");
        std::this_thread::sleep_for(100ms);
    }
    // 300 writes over 30 folders: folder 0 gets its file at i = 0, 30, up to 270. New folders and
    // repeated writes to files in them thus mix in one burst.
    for (int i = 0; i < 300; ++i)
        write_file(lib_ / "skills/burst" / std::to_string(i % 30) / "SKILL.md", std::to_string(i));
    EXPECT_EQ(settled_rounds(), 1);
}

TEST_F(WatcherTest, NewFoldersAreWatched) {
    start();
    // Both levels appear in one go, so "inner" may exist before a watch on "new" could report it.
    // The second round, caused by a file inside "inner", shows that the deeper folder was picked
    // up as well.
    fs::create_directories(lib_ / "skills/new/inner");
    ASSERT_TRUE(wait_rounds(1));
    write_file(lib_ / "skills/new/inner/SKILL.md", "x");
    EXPECT_TRUE(wait_rounds(2));
}

// Each case starts a watcher, writes one file and looks for a round.
TEST_F(WatcherTest, WhatStartsARound) {
    struct Case {
        std::string what;
        fs::path write;
        bool round;
    };
    fs::create_directories(lib_ / ".git/objects");
    fs::create_directories(project_ / ".github");
    // Has to exist before the watcher starts. The last case shows the contrast: a file that is
    // missing at the start causes no round when it appears.
    write_file(core::Settings::defaults().resolved_favorites_path(), "[]");
    activate(project_);
    // The .git cases belong together: only a path component that is exactly ".git" is left out, so
    // ".gitignore", "tool.git" and ".github" still count. The cases share one tree, and files
    // written by earlier ones stay in place.
    const Case cases[] = {
        {"inside a source's .git", lib_ / ".git/objects/ab", false},
        {"a .gitignore", lib_ / ".gitignore", true},
        {"a folder whose name ends in .git", lib_ / "skills/tool.git/SKILL.md", true},
        {"the project's .github", project_ / ".github/workflows/ci.yml", true},
        {"a project file that is not an instruction file", project_ / "README.md", false},
        {"the starred-skills file", core::Settings::defaults().resolved_favorites_path(), true},
        {"a suites file missing at start", settings_.resolved_suites_path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        // Rounds of earlier cases are still in the count, so each case measures from here.
        int before = rounds();
        write_file(c.write, "x");
        if (c.round) EXPECT_TRUE(wait_rounds(before + 1));
        else EXPECT_EQ(settled_rounds(), before);
        app_->watcher().stop();
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(WatcherTest, AnInstructionFileReplacedByARenameIsStillWatched) {
    activate(project_);
    start();
    // The rename puts a different file under the name, and an inotify watch belongs to the file
    // and not to its name. The first pass could succeed with the original watch; the second needs
    // one on the replacement. The final count of 2 also shows that writing the ".tmp" file starts
    // no round.
    for (int i = 1; i <= 2; ++i) {
        write_file(project_ / "AGENTS.md.tmp", "version " + std::to_string(i));
        fs::rename(project_ / "AGENTS.md.tmp", project_ / "AGENTS.md");
        EXPECT_TRUE(wait_rounds(i));
    }
    EXPECT_EQ(settled_rounds(), 2);
}

TEST_F(WatcherTest, StopDuringTheQuietPeriodEndsWithoutARound) {
    start();
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    // Long enough for the change to be noticed, yet still inside the quiet period, so the round is
    // pending when stop() comes and has to be dropped.
    std::this_thread::sleep_for(100ms);
    app_->watcher().stop();
    EXPECT_EQ(settled_rounds(), 0);
    EXPECT_FALSE(app_->watcher().running());
}

TEST_F(WatcherTest, ARebuildWatchesTheNewActiveProject) {
    fs::path other = home() / "other";
    fs::create_directories(other / ".cursor");
    activate(project_);
    start();
    activate(other);
    restart();
    // The former project is tried first, while the count is still 0. After the round that the new
    // project causes, a late one from the old project could not be told apart as easily.
    write_file(project_ / ".claude/settings.json", "{}");
    EXPECT_EQ(settled_rounds(), 0);
    write_file(other / ".cursor/rules.md", "x");
    EXPECT_TRUE(wait_rounds(1));
}

// The round links a new skill into a project folder that is itself watched;
// that write must not start a second round.
TEST_F(WatcherTest, ARoundSwitchesOnNewItemsOfAnOnFolderAndItsOwnWritesStartNoRound) {
    // Puts the projected skills inside the watched project, so that what the round writes raises
    // inotify events of its own. With a target elsewhere the test would pass without showing
    // anything about them.
    settings_.tools.get(ToolId::Claude).skills_path = project_ / ".claude/skills";
    save();
    activate(project_);
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    write_file(lib_ / "skills/other/z/SKILL.md", "z");
    // Switching on "a" is what makes "group" an on folder. "other" has a skill but none switched
    // on, and "lone" lies in no group, so only "group/b" may be switched on by the round.
    enable(ToolId::Claude, "skill:group/a");
    start();
    write_file(lib_ / "skills/group/b/SKILL.md", "b");
    write_file(lib_ / "skills/lone/SKILL.md", "lone");
    ASSERT_TRUE(wait_rounds(1));
    EXPECT_EQ(settled_rounds(), 1);
    EXPECT_EQ(state_in(ToolId::Claude, "skill:group/b"), LinkState::Enabled);
    // Confirms that the link really landed in the watched folder, on which the single round above
    // depends for its meaning.
    EXPECT_TRUE(within(state_of(ToolId::Claude, "skill:group/b").target_path, project_ / ".claude/skills"));
    EXPECT_EQ(state_in(ToolId::Claude, "skill:lone"), LinkState::Disabled);
    EXPECT_EQ(state_in(ToolId::Claude, "skill:other/z"), LinkState::Disabled);
}

TEST_F(WatcherTest, AResyncRepairsButSwitchesNothingNewOn) {
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    enable(ToolId::Claude, "skill:group/a");
    // "b" is new in a folder that is on, the very case in which a watcher round would switch it
    // on. The edit of "a" makes its projected copy stale, which gives the resync something to
    // repair.
    write_file(lib_ / "skills/group/b/SKILL.md", "b");
    write_file(lib_ / "skills/group/a/SKILL.md", "a, edited");
    ASSERT_EQ(state_in(ToolId::Claude, "skill:group/a"), LinkState::Stale);

    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());
    EXPECT_EQ(vdeck_test::text(call(d, "cmd_rescan_resync")), R"(ok {"failures":[]})");
    // This refresh comes from the resync itself, as the watcher was not started; the last line
    // checks that the command did not start it either.
    EXPECT_EQ(rounds(), 1);
    EXPECT_EQ(event_names().size(), 4u);
    EXPECT_EQ(state_in(ToolId::Claude, "skill:group/a"), LinkState::Enabled);
    EXPECT_EQ(vdeck_test::read_file(state_of(ToolId::Claude, "skill:group/a").target_path / "SKILL.md"), "a, edited");
    EXPECT_EQ(state_in(ToolId::Claude, "skill:group/b"), LinkState::Disabled);
    EXPECT_FALSE(app_->watcher().running());
}

TEST_F(WatcherTest, ProjectionWorkNeverInterleaves) {
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                velmont_deck::watcher::with_projection_transaction([&] {
                    // fetch_add returns the value before the addition, so anything but 0 means
                    // that another thread is inside. The yield invites the others in at the worst
                    // moment, over 8 times 50 passes.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                });
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped);

    // A resync and the Manager's apply wait for the holder; the resync's
    // events come only after it.
    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());
    std::optional<velmont_deck::dispatch::Reply> applied;
    std::thread resync, apply;
    {
        // Held only for this block. The joins have to come after it, because both threads wait for
        // this lock and joining them here would never end.
        auto held = velmont_deck::watcher::projection_transaction_guard();
        resync = std::thread([&] { (void)velmont_deck::watcher::resync_now(app_->watcher(), app_->platform()); });
        // An empty list of operations still has to take the lock, so the test sees the waiting
        // without any files being changed.
        apply = std::thread([&] { applied = call(d, "cmd_apply", R"({"operations": []})"); });
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(event_names().empty());
        EXPECT_FALSE(applied);
    }
    resync.join();
    apply.join();
    // Four events are one refresh, that of the resync; the apply without operations adds none.
    EXPECT_EQ(event_names().size(), 4u);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->ok);
}

TEST_F(WatcherTest, SettingsThatDoNotParse) {
    start();
    // The watcher was started from valid settings and keeps running; from here on, whatever loads
    // the file again fails.
    write_file(Settings::config_path(), "{ not json");
    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());

    auto refused = call(d, "cmd_set_watcher_enabled", R"({"enabled": false})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("\"manifest_malformed\""), std::string::npos) << refused.json;
    // The command gives up before it touches the watcher, so a refused switch leaves the running
    // state as it was.
    EXPECT_TRUE(app_->watcher().running());

    auto resync = call(d, "cmd_rescan_resync");
    EXPECT_FALSE(resync.ok);
    EXPECT_NE(resync.json.find("\"manifest_malformed\""), std::string::npos) << resync.json;

    // A rebuild, unlike the refused command, ends with the watcher stopped when the settings
    // cannot be loaded. A direct start then hands the parse error to its caller.
    restart();
    EXPECT_FALSE(app_->watcher().running());
    auto started = app_->watcher().start(app_->platform());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("failed to parse settings"), std::string::npos) << started.error();
    EXPECT_TRUE(event_names().empty());
}

TEST_F(WatcherTest, TheSwitchIsSavedAndStartsOrStopsTheWatcher) {
    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());
    EXPECT_EQ(vdeck_test::text(call(d, "cmd_set_watcher_enabled", R"({"enabled": true})")), "ok null");
    EXPECT_TRUE(app_->watcher().running());

    // A second start rebuilds: a source added meanwhile is watched.
    fs::path second = home() / "second";
    fs::create_directories(second / "skills");
    // The new source is only in the file so far, and the running watcher does not know it. The
    // round below can come about only if the second "enabled" call rebuilds the watches instead of
    // returning early.
    settings_.sources.push_back(core::SourceConfig{"", "Second", second});
    save();
    EXPECT_EQ(vdeck_test::text(call(d, "cmd_set_watcher_enabled", R"({"enabled": true})")), "ok null");
    write_file(second / "skills/x/SKILL.md", "x");
    EXPECT_TRUE(wait_rounds(1));
    EXPECT_TRUE(Settings::load()->watcher_enabled);

    EXPECT_EQ(vdeck_test::text(call(d, "cmd_set_watcher_enabled", R"({"enabled": false})")), "ok null");
    EXPECT_FALSE(app_->watcher().running());
    EXPECT_FALSE(Settings::load()->watcher_enabled);
}

// The descriptors of this process's inotify instances.
std::set<int> inotify_descriptors() {
    std::set<int> out;
    // Linux shows each open descriptor here as a symlink named by its number, and an inotify
    // instance reads as "anon_inode:inotify". A descriptor that closes during the walk gives an
    // error and an empty path, which does not match.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == "anon_inode:inotify") out.insert(std::stoi(e.path().filename().string()));
    }
    return out;
}

// The reader's descriptor is swapped for a broken one (the write end of a
// pipe without reader), so its next poll fails: the watcher says it is
// stopped instead of spinning or waiting for ever, and the switch builds a
// fresh one that works.
TEST_F(WatcherTest, AReaderThatFailsStopsTheWatcherAndTheSwitchStartsAFreshOne) {
    // The app watches the copies it judged with an instance of its own.
    const std::set<int> before_start = inotify_descriptors();
    start();
    ASSERT_TRUE(app_->watcher().running());
    std::vector<int> started;
    // set_difference needs sorted input, which std::set provides. Exactly one new instance must
    // remain, otherwise the test could not know which descriptor belongs to the reader.
    std::ranges::set_difference(inotify_descriptors(), before_start, std::back_inserter(started));
    ASSERT_EQ(started.size(), 1u);
    const int fd = started.front();
    int broken[2];
    ASSERT_EQ(::pipe(broken), 0);
    ::close(broken[0]);
    // dup2 replaces the descriptor under its old number in one step, so the reader keeps using a
    // valid number that now names the pipe. With the read end closed, polling it reports an error
    // at once.
    ASSERT_EQ(::dup2(broken[1], fd), fd);
    ::close(broken[1]);
    // A change wakes the reader from the poll it is in; the next one fails.
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    for (auto end = std::chrono::steady_clock::now() + 5s;
         app_->watcher().running() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(app_->watcher().running());
    // A stopped watcher must also have given up its watches, so that the count does not claim
    // folders that nobody reads events for.
    EXPECT_EQ(app_->watcher().watch_count(), 0u);

    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());
    EXPECT_EQ(vdeck_test::text(call(d, "cmd_set_watcher_enabled", R"({"enabled": true})")), "ok null");
    EXPECT_TRUE(app_->watcher().running());
    const int before = rounds();
    write_file(lib_ / "skills/group/b/SKILL.md", "b");
    EXPECT_TRUE(wait_rounds(before + 1));
}

// The files a round's report names, from {"failures": [{"path", ...}]}.
std::vector<std::string> failure_paths(const core::json::Value& report) {
    std::vector<std::string> paths;
    const core::json::Value* failures = report.is_object() ? report.find("failures") : nullptr;
    // Returns a sentence in place of a path, so a malformed report fails the comparison and shows
    // its text. An empty list would look like a round without failures.
    if (!failures || !failures->is_array()) return {"no failures list in " + core::json::write(report).value_or("")};
    for (const core::json::Value& f : failures->as_array())
        if (const core::json::Value* path = f.find("path"); path && path->is_string())
            paths.push_back(path->as_string());
    return paths;
}

// What a round leaves undone is told where the user sees it: the resync
// answers it, and a watcher round's "sources-changed" carries it, so that
// a copy left for the Manager's Apply never goes unsaid.
TEST_F(WatcherTest, WhatARoundLeavesUndoneIsInTheResyncsAnswerAndTheRoundsRefresh) {
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    enable(ToolId::Claude, "skill:group/a");
    const fs::path copy = state_of(ToolId::Claude, "skill:group/a").target_path;
    // Both sides now differ from what was projected: the copy holds the user's text and the source
    // has moved on. The resync must report the copy instead of overwriting it.
    write_file(copy / "SKILL.md", "mine");
    write_file(lib_ / "skills/group/a/SKILL.md", "a, updated");

    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());
    auto answered = call(d, "cmd_rescan_resync");
    ASSERT_TRUE(answered.ok) << answered.json;
    auto answer = core::json::parse(answered.json);
    ASSERT_TRUE(answer);
    EXPECT_EQ(failure_paths(*answer), std::vector<std::string>{copy.string()});
    // The answer tells the caller; the refresh the resync sends says nothing more.
    ASSERT_EQ(rounds(), 1);
    EXPECT_TRUE(platform_->emitted()[0].payload.is_null());

    start();
    write_file(lib_ / "skills/group/a/SKILL.md", "a, updated again");
    // The resync's refresh was the first, so the watcher's round brings the total to 2.
    ASSERT_TRUE(wait_rounds(2));
    EXPECT_EQ(settled_rounds(), 2);
    std::vector<core::json::Value> refreshes;
    for (const auto& e : platform_->emitted())
        if (e.name == "sources-changed") refreshes.push_back(e.payload);
    EXPECT_EQ(failure_paths(refreshes.back()), std::vector<std::string>{copy.string()});
    EXPECT_EQ(vdeck_test::read_file(copy / "SKILL.md"), "mine");
    // No backup folder means that nothing was replaced, not even with the old text saved aside.
    EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
}

// A resync writes into the watched project folders; like a round, it drains
// its own writes, so the watcher starts no round of its own after it.
TEST_F(WatcherTest, AResyncWithTheWatcherRunningStartsNoRound) {
    settings_.tools.get(ToolId::Claude).skills_path = project_ / ".claude/skills";
    save();
    activate(project_);
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    enable(ToolId::Claude, "skill:group/a");
    write_file(lib_ / "skills/group/a/SKILL.md", "a, edited");
    ASSERT_EQ(state_in(ToolId::Claude, "skill:group/a"), LinkState::Stale);
    start();

    velmont_deck::dispatch::Dispatcher d(*app_, velmont_deck::commands::all());
    EXPECT_EQ(vdeck_test::text(call(d, "cmd_rescan_resync")), R"(ok {"failures":[]})");
    EXPECT_EQ(vdeck_test::read_file(project_ / ".claude/skills/a/SKILL.md"), "a, edited");
    // The one round counted is the resync's own refresh. A second would mean that the watcher had
    // taken the resync's writes for a change by someone else.
    EXPECT_EQ(settled_rounds(), 1);

    // The watcher still sees what others change there.
    write_file(project_ / ".claude/skills/mine/SKILL.md", "mine");
    EXPECT_TRUE(wait_rounds(2));
}

}  // namespace

// --- through deck-ipc --------------------------------------------------------

namespace {

// deck-ipc as a child that stays up while the test changes files.
class DeckIpcSession {
public:
    // Two pipes join the test to the child's standard input and output. If the pipes or the spawn
    // fail, pid_ stays or becomes -1, and finish() then answers -1.
    explicit DeckIpcSession(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        std::vector<std::string> argv_text{DECK_IPC_BIN};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of argv_text, so that vector must be complete before
        // this loop; a later insertion could move the strings and leave the pointers dangling.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child runs these actions in the order added, so the ends are copied to 0 and 1
        // before the originals close. Its copy of in[1] has to go too: a child holding the write
        // end of its own input would never see that input end.
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        // Passes on the test's environment, so the child works on the same HOME, with the settings
        // and library written there.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    // Does nothing more after an explicit finish(), which sets pid_ to -1.
    ~DeckIpcSession() { finish(); }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next output line; none when nothing came within the limit.
    std::optional<std::string> next_line(std::chrono::milliseconds limit) {
        // One deadline for the whole call, so output that trickles in without a newline cannot
        // extend the wait.
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is looked at before reading, as one read may bring several lines. From
            // "a\nb" this returns "a" and keeps "b" until its newline arrives in a later read,
            // perhaps in a later call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // At the end of the output a last piece without a newline stays in the buffer and is
            // not returned as a line.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Closes the input and returns the exit status.
    int finish() {
        if (pid_ < 0) return -1;
        // The end of its input is the child's signal to quit, so this must come before the
        // waiting.
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        // Reads the rest of the output, since a child blocked on a full pipe could not exit. The
        // loop ends at the end of the output or after 5 seconds without a line.
        while (next_line(5000ms)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(out_);
        // A child killed by a signal has no exit status and gives -1, so it cannot pass for a
        // clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// In the order of sending, because the test below compares the list as a whole.
const std::vector<std::string> refresh_events = {"sources-changed", "workspace-changed", "suite-store-changed",
                                                 "skills-favorites-changed"};

TEST_F(WatcherTest, ThroughDeckIpcANewSkillFolderIsProjectedIntoEveryToolWhereItsFolderIsOn) {
    // Grok is on as a tool, but "group/a" is not switched on in it below. It is the
    // counterexample: the new skill must follow the state of the folder in each tool, not just the
    // tool's own switch.
    for (ToolId t : {ToolId::Claude, ToolId::Cursor, ToolId::Grok}) settings_.tools.get(t).enabled = true;
    save();
    write_file(lib_ / "skills/group/a/SKILL.md", "a");
    enable(ToolId::Claude, "skill:group/a");
    enable(ToolId::Cursor, "skill:group/a");

    DeckIpcSession deck({"--setup"});
    deck.send(R"({"id": 1, "cmd": "cmd_load_settings"})");
    // Waits for the reply to request 1, passing over other lines, so that the child is up and
    // answering before the library changes.
    for (auto line = deck.next_line(10000ms); line; line = deck.next_line(10000ms))
        if (line->starts_with(R"({"id":1,)")) break;

    write_file(lib_ / "skills/group/b/SKILL.md", "b");
    std::vector<std::string> seen;
    // Up to 5 seconds for a line while events are missing, but only settle_time once four are in.
    // An unwanted second round would add a fifth entry in that time and fail the comparison.
    for (auto line = deck.next_line(5000ms); line; line = deck.next_line(seen.size() < 4 ? 5000ms : settle_time)) {
        auto v = core::json::parse(*line);
        ASSERT_TRUE(v) << *line;
        if (const auto* name = v->find("event"); name && name->is_string()) {
            auto it = std::find(refresh_events.begin(), refresh_events.end(), name->as_string());
            if (it != refresh_events.end()) seen.push_back(*it);
        }
    }
    EXPECT_EQ(seen, refresh_events);
    EXPECT_EQ(deck.finish(), 0);

    EXPECT_EQ(state_in(ToolId::Claude, "skill:group/b"), LinkState::Enabled);
    EXPECT_EQ(state_in(ToolId::Cursor, "skill:group/b"), LinkState::Enabled);
    EXPECT_EQ(state_in(ToolId::Grok, "skill:group/b"), LinkState::Disabled);
}

}  // namespace
