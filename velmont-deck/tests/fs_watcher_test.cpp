// The inotify change watcher on real folders in the test's HOME.

#include "watcher/fs_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_home.hpp"

namespace {

using velmont_deck::fs_watch::FsEvent;
using velmont_deck::fs_watch::FsWatcher;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FsWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = home() / "tree";
        fs::create_directories(root_);
    }

    std::unique_ptr<FsWatcher> make() {
        auto w = FsWatcher::create([this](const FsEvent& ev) {
            std::unique_lock lock(mu_);
            // Lets a test hold the reader back until the kernel's queue is full.
            cv_.wait(lock, [&] { return !held_; });
            events_.push_back(ev);
            cv_.notify_all();
        });
        EXPECT_TRUE(w) << w.error();
        return w ? std::move(*w) : nullptr;
    }

    // Waits for an event that `match` accepts; false after the limit.
    template <class M>
    bool wait_for(M match, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const FsEvent& ev : events_)
                if (match(ev)) return true;
            return false;
        });
    }
    bool wait_changed(const fs::path& p) {
        return wait_for([&](const FsEvent& ev) { return ev.kind == FsEvent::Kind::Changed && ev.path == p; });
    }

    // Every event so far, after a sync has shown that the queue is read.
    std::vector<FsEvent> settled(FsWatcher& w) {
        {
            std::lock_guard lock(mu_);
            events_.clear();
        }
        w.sync_requester()();
        EXPECT_TRUE(wait_for([](const FsEvent& ev) { return ev.kind == FsEvent::Kind::Synced; }));
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<FsEvent> all() {
        std::lock_guard lock(mu_);
        return events_;
    }
    void hold(bool on) {
        std::lock_guard lock(mu_);
        held_ = on;
        cv_.notify_all();
    }

    fs::path root_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<FsEvent> events_;
    bool held_ = false;
};

TEST_F(FsWatcherTest, OneWatchPerFolderNeverThroughLinksNorInsideGit) {
    fs::create_directories(root_ / "a/b/c");
    fs::create_directories(root_ / ".git/objects/ab");
    fs::create_directories(home() / "elsewhere/deep");
    fs::create_directory_symlink(home() / "elsewhere", root_ / "a/link");
    auto w = make();
    ASSERT_TRUE(w->watch_tree(root_));
    // tree, a, a/b, a/b/c
    EXPECT_EQ(w->watch_count(), 4u);

    write_file(home() / "elsewhere/deep/x.md", "x");
    write_file(root_ / ".git/objects/ab/cd", "x");
    write_file(root_ / "a/b/c/seen.md", "x");
    ASSERT_TRUE(wait_changed(root_ / "a/b/c/seen.md"));
    // Events of the first two writes would have come before this one; the
    // one write may still report more steps (its close) until the sync.
    std::vector<FsEvent> events = all();
    for (FsEvent& ev : settled(*w)) events.push_back(std::move(ev));
    for (const FsEvent& ev : events)
        if (ev.kind != FsEvent::Kind::Synced) {
            EXPECT_EQ(ev.path, root_ / "a/b/c/seen.md");
        }
}

// A folder that arrives whole (moved in, or made faster than its watch) holds
// entries that no event of their own announces.
TEST_F(FsWatcherTest, WhatANewFolderAlreadyHoldsIsReported) {
    write_file(home() / "staging/inner/z.md", "z");
    auto w = make();
    ASSERT_TRUE(w->watch_tree(root_));
    fs::rename(home() / "staging", root_ / "moved-in");
    EXPECT_TRUE(wait_changed(root_ / "moved-in/inner"));
    EXPECT_TRUE(wait_changed(root_ / "moved-in/inner/z.md"));
    write_file(root_ / "moved-in/inner/later.md", "later");
    EXPECT_TRUE(wait_changed(root_ / "moved-in/inner/later.md"));
}

TEST_F(FsWatcherTest, FoldersThatAppearOrMoveAreFollowed) {
    auto w = make();
    ASSERT_TRUE(w->watch_tree(root_));
    // Made at once, deeper than the first event shows.
    fs::create_directories(root_ / "new/inner/most");
    ASSERT_TRUE(wait_changed(root_ / "new"));
    write_file(root_ / "new/inner/most/x.md", "x");
    EXPECT_TRUE(wait_changed(root_ / "new/inner/most/x.md"));
    EXPECT_EQ(w->watch_count(), 4u);

    fs::rename(root_ / "new", root_ / "renamed");
    write_file(root_ / "renamed/inner/y.md", "y");
    EXPECT_TRUE(wait_changed(root_ / "renamed/inner/y.md"));

    // Moved out of the tree: its watches go with it.
    fs::rename(root_ / "renamed", home() / "outside");
    settled(*w);
    EXPECT_EQ(w->watch_count(), 1u);
    write_file(home() / "outside/inner/z.md", "z");
    for (const FsEvent& ev : settled(*w)) EXPECT_EQ(ev.kind, FsEvent::Kind::Synced) << ev.path;

    // The tree itself moved away: its path is watched no more.
    fs::rename(root_, home() / "moved-tree");
    EXPECT_TRUE(wait_for([&](const FsEvent& ev) { return ev.kind == FsEvent::Kind::WatchLost && ev.path == root_; }));
}

TEST_F(FsWatcherTest, SingleFileByNameAndStillAfterARenameOverIt) {
    write_file(root_ / "AGENTS.md", "one");
    auto w = make();
    ASSERT_TRUE(w->watch_file(root_ / "AGENTS.md"));
    write_file(root_ / "README.md", "not watched");
    write_file(root_ / "AGENTS.md.tmp", "two");
    fs::rename(root_ / "AGENTS.md.tmp", root_ / "AGENTS.md");
    ASSERT_TRUE(wait_changed(root_ / "AGENTS.md"));
    for (const FsEvent& ev : all()) EXPECT_EQ(ev.path, root_ / "AGENTS.md");

    (void)settled(*w);
    write_file(root_ / "AGENTS.md", "three");
    EXPECT_TRUE(wait_changed(root_ / "AGENTS.md"));
}

TEST_F(FsWatcherTest, ReadsAreNotChanges) {
    write_file(root_ / "a.md", "x");
    auto w = make();
    ASSERT_TRUE(w->watch_tree(root_));
    (void)vdeck_test::read_file(root_ / "a.md");
    for (const auto& entry : fs::directory_iterator(root_)) (void)entry.status();
    for (const FsEvent& ev : settled(*w)) EXPECT_EQ(ev.kind, FsEvent::Kind::Synced) << ev.path;
}

TEST_F(FsWatcherTest, LostWatchAndFullQueueAreReported) {
    fs::create_directories(root_ / "gone");
    auto w = make();
    ASSERT_TRUE(w->watch_tree(root_));
    fs::remove(root_ / "gone");
    EXPECT_TRUE(wait_for([&](const FsEvent& ev) {
        return ev.kind == FsEvent::Kind::WatchLost && ev.path == root_ / "gone";
    }));

    // With the reader held back, more distinct events than the kernel queues
    // (16384 by default) overflow it.
    hold(true);
    write_file(root_ / "first", "");
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 17000; ++i) std::ofstream(root_ / ("f" + std::to_string(i)));
    hold(false);
    EXPECT_TRUE(wait_for([](const FsEvent& ev) { return ev.kind == FsEvent::Kind::Overflow; }, 10000ms));
}

TEST_F(FsWatcherTest, WatchingWhatIsNotAFolderFails) {
    write_file(root_ / "file.md", "x");
    auto w = make();
    for (const fs::path& p : {root_ / "file.md", root_ / "missing"}) {
        auto r = w->watch_tree(p);
        ASSERT_FALSE(r) << p;
        EXPECT_FALSE(r.error().limit_reached);
    }
    EXPECT_EQ(w->watch_count(), 0u);
}

}  // namespace
