// The collector's kept catalogs: when a hit may be attributed against them
// at once, and a look that is abandoned.

#include "usage_collector/catalog_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

TEST(CatalogCacheTest, AnAbandonedLookKeepsThePartsAsTheyWere) {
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
    const auto part = cache.kept("claude");
    ASSERT_TRUE(part);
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
        EXPECT_EQ(cache.kept("claude"), part);
        EXPECT_FALSE(cache.vouches_now(later()));
    }
    abandon = false;
    abandon_in_scan = false;
    cache.look(settings, &abandon);
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("xlsx"));
}
