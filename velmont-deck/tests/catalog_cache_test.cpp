// The collector's kept catalogs: when a hit may be attributed against them
// at once, and a look that is abandoned.

#include "usage_collector/catalog_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "test_home.hpp"

namespace {

using namespace velmont_deck::usage_collector;
using velmont_core::Settings;
using velmont_core::usage_catalog::Catalog;
using velmont_core::usage_catalog::GlobalSources;
using velmont_core::usage_catalog::ScanOptions;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;
using Clock = CatalogCache::Clock;

// Past the window in which a check that found nothing changed vouches, so
// that the call checks again.
Clock::time_point later() { return Clock::now() + std::chrono::seconds(5); }

void skill(const std::string& name) {
    write_file(home() / ".velmont/skills" / name / "SKILL.md", "---\nname: " + name + "\n---\n");
}

// A library skill, and a link into 300 folders that hold a skill "inside":
// past a bound of 100 entries.
fs::path library_linked_to_a_big_tree() {
    skill("pdf");
    const fs::path big = home() / "big";
    for (int n = 0; n < 300; ++n) fs::create_directories(big / ("f" + std::to_string(n)));
    write_file(big / "f7/inside/SKILL.md", "---\nname: inside\n---\n");
    fs::create_directory_symlink(big, home() / ".velmont/skills/big");
    return big;
}

}  // namespace

TEST(CatalogCacheTest, AHitIsVouchedForOnlyWhileAFreshCheckFindsTheLibraryAsItWasScanned) {
    const Settings settings = Settings::defaults();
    skill("deploy");
    CatalogCache cache;
    EXPECT_FALSE(cache.vouches_now()) << "no scan yet";
    cache.look(settings);
    ASSERT_TRUE(cache.kept("claude"));
    EXPECT_TRUE(cache.vouches_now());
    EXPECT_TRUE(cache.vouches_now(later()));
    const uint64_t checks = cache.checks();
    EXPECT_TRUE(cache.vouches_now());
    EXPECT_EQ(cache.checks(), checks) << "a check a moment ago vouches";
    EXPECT_FALSE(cache.vouches_now(Clock::now() + std::chrono::minutes(11))) << "the scan is ten minutes old";

    fs::remove_all(home() / ".velmont/skills/deploy");
    EXPECT_FALSE(cache.vouches_now(later()));
    EXPECT_FALSE(cache.vouches_now(later())) << "nothing is vouched for until a look";
    cache.look(settings);
    EXPECT_FALSE(Catalog(cache.kept("claude")).is_known("deploy"));
    EXPECT_TRUE(cache.vouches_now(later()));
}

TEST(CatalogCacheTest, SavedSettingsThatChangeWhatTheCatalogsComeFromVouchForNothingUntilALookOnThem) {
    const Settings settings = Settings::defaults();
    skill("pdf");
    CatalogCache cache;
    cache.look(settings);

    Settings same = settings;
    same.watcher_enabled = !settings.watcher_enabled;
    cache.settings_saved(same);
    EXPECT_TRUE(cache.vouches_now(later())) << "what the catalogs come from is the same";

    Settings other = settings;
    other.shared_root = home() / "other-library";
    write_file(other.shared_root / "skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    cache.settings_saved(other);
    EXPECT_FALSE(cache.vouches_now());
    cache.look(settings);
    EXPECT_FALSE(cache.vouches_now()) << "a look on the settings before";
    cache.look(other);
    EXPECT_TRUE(cache.vouches_now());
    EXPECT_EQ(Catalog(cache.kept("claude")).named("pdf", velmont_core::CapabilityScope::Global).at(0)->canonical_path,
              fs::canonical(other.shared_root / "skills/pdf/SKILL.md"));
}

TEST(CatalogCacheTest, NoHitWaitsForALookThatRuns) {
    const Settings settings = Settings::defaults();
    skill("pdf");
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, in_scan = false;
    CatalogCache cache([&](const Settings& s, const ScanOptions& options) {
        std::unique_lock lock(mu);
        in_scan = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        return velmont_core::usage_catalog::scan_global_sources(s, options);
    });
    cache.look(settings);
    {
        std::lock_guard lock(mu);
        held = true;
        in_scan = false;
    }
    skill("xlsx");
    auto looking = std::async(std::launch::async, [&] { cache.look(settings); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_scan; }));
    }
    auto answer = std::async(std::launch::async, [&] { return cache.vouches_now(later()); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard lock(mu);
        held = false;
    }
    cv.notify_all();
    looking.wait();
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(cache.vouches_now(later()));
}

TEST(CatalogCacheTest, AnAbandonedLookKeepsEachToolsCatalogAsItWas) {
    const Settings settings = Settings::defaults();
    skill("pdf");
    std::atomic<bool> abandon{false};
    // Set while the scan runs: what it found so far is dropped.
    bool abandon_in_scan = false;
    CatalogCache cache([&](const Settings& s, const ScanOptions& options) {
        if (abandon_in_scan) abandon = true;
        return velmont_core::usage_catalog::scan_global_sources(s, options);
    });
    cache.look(settings, &abandon);
    const auto kept = cache.kept("claude");
    ASSERT_TRUE(kept);
    skill("xlsx");

    struct Case {
        const char* name;
        bool before;
        bool in_scan;
    };
    for (const Case& k : {Case{"abandoned before it began", true, false}, Case{"abandoned while scanning", false, true}}) {
        SCOPED_TRACE(k.name);
        abandon = k.before;
        abandon_in_scan = k.in_scan;
        cache.look(settings, &abandon);
        EXPECT_EQ(cache.kept("claude"), kept);
        EXPECT_FALSE(cache.vouches_now(later()));
    }
    abandon = false;
    abandon_in_scan = false;
    cache.look(settings, &abandon);
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("xlsx"));
}

TEST(CatalogCacheTest, WhatALinkChangesIsLookedAtAgain) {
    const Settings settings = Settings::defaults();
    auto library = [] { return home() / ".velmont"; };
    auto move_and_link = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::rename(from, to);
        fs::create_directory_symlink(to, from);
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<void()> change;
        // Where alpha's SKILL.md is afterwards, below HOME.
        const char* alpha;
    };
    const std::vector<Case> cases = {
        {"a skill moved under version control and linked back", [] {},
         [&] { move_and_link(library() / "skills/alpha", home() / "code/skills-repo/alpha"); },
         "code/skills-repo/alpha/SKILL.md"},
        {"the library moved into a synced folder and linked back", [] {},
         [&] { move_and_link(library(), home() / "Sync/velmont"); }, "Sync/velmont/skills/alpha/SKILL.md"},
        {"a link re-pointed at its folder moved elsewhere",
         [&] { move_and_link(library() / "skills/alpha", home() / "code/alpha"); },
         [&] {
             fs::rename(home() / "code/alpha", home() / "code/alpha-2");
             fs::remove(library() / "skills/alpha");
             fs::create_directory_symlink(home() / "code/alpha-2", library() / "skills/alpha");
         },
         "code/alpha-2/SKILL.md"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        skill("alpha");
        k.setup();
        CatalogCache cache;
        cache.look(Settings::defaults());
        k.change();
        EXPECT_FALSE(cache.vouches_now(later()));
        cache.look(Settings::defaults());
        const auto named = Catalog(cache.kept("claude")).named("alpha", velmont_core::CapabilityScope::Global);
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0]->canonical_path, fs::canonical(home() / k.alpha));
    }
}

TEST(CatalogCacheTest, ALinkIntoATreePastTheBoundLeavesTheLibrarysOwnSkillsAttributed) {
    const Settings settings = Settings::defaults();
    library_linked_to_a_big_tree();
    CatalogCache cache(velmont_core::usage_catalog::scan_global_sources, {.max_entries = 100});
    cache.look(settings);
    ASSERT_TRUE(cache.kept("claude"));
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("pdf"));
    EXPECT_FALSE(Catalog(cache.kept("claude")).is_known("inside")) << "the scan leaves out what the trail does";
    EXPECT_TRUE(cache.vouches_now(later()));
    skill("later");
    EXPECT_FALSE(cache.vouches_now(later()));
    cache.look(settings);
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("later"));
}

TEST(CatalogCacheTest, ATreeLeftOutForTheBoundIsWalkedAgainOnlyOnceTheLongestKeepIsOver) {
    struct Case {
        const char* name;
        std::chrono::milliseconds keep;
        bool walked_again;
    };
    for (const Case& k : {Case{"within the keep", std::chrono::minutes(10), false}, Case{"past it", {}, true}}) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        const Settings settings = Settings::defaults();
        const fs::path big = library_linked_to_a_big_tree();
        CatalogCache cache(velmont_core::usage_catalog::scan_global_sources, {.max_entries = 100}, k.keep);
        cache.look(settings);
        ASSERT_FALSE(Catalog(cache.kept("claude")).is_known("inside"));
        // The tree now fits; a skill of the library's own makes the next
        // look scan.
        for (int n = 10; n < 300; ++n) fs::remove(big / ("f" + std::to_string(n)));
        skill("later");
        cache.look(settings);
        EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("later"));
        EXPECT_EQ(Catalog(cache.kept("claude")).is_known("inside"), k.walked_again);
    }
}
