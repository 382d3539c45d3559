// The collector's kept catalogs: when a hit may be attributed against them
// at once, and a look that is abandoned.

#include "usage_collector/catalog_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "projection/managed_copy_record.hpp"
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

// Writes a skill whose folder and front-matter name agree into the default library. A new name
// adds a folder there, which the tests use as the change that makes the next look scan again.
void skill(const std::string& name) {
    write_file(home() / ".velmont/skills" / name / "SKILL.md", "---\nname: " + name + "\n---\n");
}

// Whether a post of Claude's that names `name` (or, with `read`, that
// reads that SKILL.md), a hit of the kept part, is vouched for at `now`.
bool vouches(CatalogCache& cache, const std::string& name, Clock::time_point now = Clock::now(),
             const std::optional<fs::path>& read = std::nullopt) {
    // False has three causes: no part is kept, the part does not know the skill, or the cache
    // refuses. A false answer therefore means a refusal only where the part is known to hold the
    // skill. The batch is split against the same part that is then handed to vouches_for.
    const auto part = cache.kept("claude");
    if (!part) return false;
    velmont_core::usage_attribution::NormalizedBatch batch;
    auto& hit = batch.occurrences.emplace_back();
    if (read) hit.path = *read;
    else hit.event.skill_name = name;
    const auto split = velmont_core::usage_catalog::split_misses(std::move(batch), Catalog(part), "claude");
    return split.hits > 0 && cache.vouches_for(*part, split, now);
}

// A library skill, and a link into 300 folders that hold a skill "inside":
// past a bound of 100 entries.
fs::path library_linked_to_a_big_tree() {
    skill("pdf");
    // The folders run from f0 to f299 and only f7 holds a skill. Its low number matters: a test
    // below deletes f10 to f299 to bring the tree under the bound, and f7 must survive that.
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
    skill("pdf");
    CatalogCache cache;
    EXPECT_FALSE(vouches(cache, "deploy")) << "no scan yet";
    cache.look(settings);
    ASSERT_TRUE(cache.kept("claude"));
    EXPECT_TRUE(vouches(cache, "deploy"));
    EXPECT_TRUE(vouches(cache, "deploy", later()));
    // Read before the call, so that equal counts afterwards show it was answered without a check
    // of either kind.
    const uint64_t checks = cache.checks(), hit_checks = cache.hit_checks();
    EXPECT_TRUE(vouches(cache, "deploy"));
    EXPECT_EQ(cache.checks(), checks);
    EXPECT_EQ(cache.hit_checks(), hit_checks) << "a check a moment ago vouches";
    // Time is passed in as an argument, so age is tested without waiting; the disk has not
    // changed, and eleven minutes against a limit of ten is the only reason for the no.
    EXPECT_FALSE(vouches(cache, "deploy", Clock::now() + std::chrono::minutes(11))) << "the scan is ten minutes old";

    fs::remove_all(home() / ".velmont/skills/deploy");
    EXPECT_FALSE(vouches(cache, "deploy", later()));
    EXPECT_FALSE(vouches(cache, "deploy", later())) << "nothing is vouched for until a look";
    cache.look(settings);
    EXPECT_FALSE(Catalog(cache.kept("claude")).is_known("deploy"));
    EXPECT_TRUE(vouches(cache, "pdf", later()));
}

TEST(CatalogCacheTest, SavedSettingsThatChangeWhatTheCatalogsComeFromVouchForNothingUntilALookOnThem) {
    const Settings settings = Settings::defaults();
    skill("pdf");
    CatalogCache cache;
    cache.look(settings);

    Settings same = settings;
    // Flipping this makes the saved settings differ without touching the library root, so a
    // difference alone must not withdraw the answers.
    same.watcher_enabled = !settings.watcher_enabled;
    cache.settings_saved(same);
    EXPECT_TRUE(vouches(cache, "pdf", later())) << "what the catalogs come from is the same";

    Settings other = settings;
    // The other library holds a skill of the same name, so the kept part still knows pdf and the
    // noes below come from the changed settings, not from a missing name.
    other.shared_root = home() / "other-library";
    write_file(other.shared_root / "skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    cache.settings_saved(other);
    EXPECT_FALSE(vouches(cache, "pdf"));
    cache.look(settings);
    EXPECT_FALSE(vouches(cache, "pdf")) << "a look on the settings before";
    cache.look(other);
    EXPECT_TRUE(vouches(cache, "pdf"));
    // Both libraries have a pdf, so only the path tells which one the new part was made from.
    EXPECT_EQ(Catalog(cache.kept("claude")).named("pdf", velmont_core::CapabilityScope::Global).at(0)->canonical_path,
              fs::canonical(other.shared_root / "skills/pdf/SKILL.md"));
}

// Holds a look inside its scan and asks for a hit meanwhile: the answer must come back while the
// scan is still blocked. The two flags are shared between threads and are read and written under
// mu.
TEST(CatalogCacheTest, NoHitWaitsForALookThatRuns) {
    const Settings settings = Settings::defaults();
    skill("pdf");
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, in_scan = false;
    // Takes the place of the scan: it reports that it has begun, waits while held is set, then
    // does the real scan. Held starts false, so the first look passes straight through.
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
        // The first look left this true; without the reset the wait below could end before the
        // second look had reached its scan.
        in_scan = false;
    }
    skill("xlsx");
    auto looking = std::async(std::launch::async, [&] { cache.look(settings); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_scan; }));
    }
    auto answer = std::async(std::launch::async, [&] { return vouches(cache, "pdf", later()); });
    // Held is still true here, so an answer within the limit cannot have waited for the look to
    // finish.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard lock(mu);
        held = false;
    }
    cv.notify_all();
    looking.wait();
    // The answer is no because xlsx had been added and no finished look covered it. Once the look
    // is done, the same question gets a yes.
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(vouches(cache, "pdf", later()));
}

// An abandoned look must leave the kept part in place and must not pass for a completed one: the
// change it was to pick up keeps hits from being vouched for until a later look finishes.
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
    // A completed look would now make a new part, so an unchanged one below shows that the look
    // was dropped.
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
        EXPECT_FALSE(vouches(cache, "pdf", later()));
    }
    abandon = false;
    abandon_in_scan = false;
    cache.look(settings, &abandon);
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("xlsx"));
}

// Each change leaves alpha readable at its library path with the same text, and only the way there
// differs. The cache must still refuse until a look, after which the catalog gives the skill's new
// real place.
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
             // In this case the link is there before the first look; the folder then moves and the
             // link is made again for the new place.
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
        EXPECT_FALSE(vouches(cache, "alpha", later()));
        cache.look(Settings::defaults());
        const auto named = Catalog(cache.kept("claude")).named("alpha", velmont_core::CapabilityScope::Global);
        // Exactly one entry: the link and the folder it leads to must not count as two skills.
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0]->canonical_path, fs::canonical(home() / k.alpha));
    }
}

// The linked tree has 300 folders against a bound of 100. Its skill is left out, while the
// library's own skills are still found, vouched for and checked for changes.
TEST(CatalogCacheTest, ALinkIntoATreePastTheBoundLeavesTheLibrarysOwnSkillsAttributed) {
    const Settings settings = Settings::defaults();
    library_linked_to_a_big_tree();
    CatalogCache cache(velmont_core::usage_catalog::scan_global_sources, {.max_entries = 100});
    cache.look(settings);
    ASSERT_TRUE(cache.kept("claude"));
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("pdf"));
    EXPECT_FALSE(Catalog(cache.kept("claude")).is_known("inside")) << "the scan leaves out what the trail does";
    EXPECT_TRUE(vouches(cache, "pdf", later()));
    skill("later");
    EXPECT_FALSE(vouches(cache, "pdf", later()));
    cache.look(settings);
    EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("later"));
}

// A tree that shrinks under the bound is not taken in at once: its skill appears only in a scan
// made after the keep has run out.
TEST(CatalogCacheTest, ATreeLeftOutForTheBoundIsWalkedAgainOnlyOnceTheLongestKeepIsOver) {
    struct Case {
        const char* name;
        // Ten minutes outlasts the test; the empty braces of the other case mean zero, so the keep
        // is over by the next look.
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
        // Shows that the second look did scan, so a missing inside below is owed to the keep.
        EXPECT_TRUE(Catalog(cache.kept("claude")).is_known("later"));
        EXPECT_EQ(Catalog(cache.kept("claude")).is_known("inside"), k.walked_again);
    }
}

// One starting layout, one change per case. A hit must fall when a file it leans on, a folder or
// link on the way to it, or a place where its name could stand has changed, and must hold when the
// change lies elsewhere.
TEST(CatalogCacheTest, AHitIsVouchedForByWhatItLeansOnAndTheFoldersWhereItsNameCouldStand) {
    auto library = [] { return home() / ".velmont/skills"; };
    auto move_and_link = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::rename(from, to);
        fs::create_directory_symlink(to, from);
    };
    auto skill_at = [](const fs::path& folder) {
        write_file(folder / "SKILL.md", "---\nname: " + folder.filename().string() + "\n---\n");
    };
    struct Case {
        const char* name;
        // The hit: the skill named, or the file read, below HOME.
        const char* skill;
        // When this is set, only the path goes into the hit and the name above is not used; null
        // makes it a hit by name.
        const char* read;
        std::function<void()> change;
        bool vouched;
    };
    const std::vector<Case> cases = {
        {"nothing changed", "deploy", nullptr, [] {}, true},
        {"nothing changed, read", "deploy", ".velmont/skills/ops/deploy/SKILL.md", [] {}, true},
        {"nothing changed, Claude's copy read", "build", ".claude/skills/build/SKILL.md", [] {}, true},
        {"Claude's record of its copies rewritten in place, its copy read", "build", ".claude/skills/build/SKILL.md",
         [&] {
             // Appending a single space changes the record and leaves the copied skill untouched,
             // so the no comes from the record alone.
             const fs::path record = home() / ".claude/skills" / velmont_core::managed_copy::record_file_name;
             std::ofstream(record, std::ios::app) << " ";
         },
         false},
        {"Claude's record of its copies rewritten in place, its name", "build", nullptr,
         [&] {
             const fs::path record = home() / ".claude/skills" / velmont_core::managed_copy::record_file_name;
             std::ofstream(record, std::ios::app) << " ";
         },
         false},
        {"Claude's copy rewritten, read", "build", ".claude/skills/build/SKILL.md",
         [&] { write_file(home() / ".claude/skills/build/SKILL.md", "---\nname: build\n---\nMine.\n"); }, false},
        {"its SKILL.md rewritten", "deploy", nullptr,
         [&] { write_file(library() / "ops/deploy/SKILL.md", "---\nname: deploy\n---\nNew.\n"); }, false},
        {"its SKILL.md rewritten, read", "deploy", ".velmont/skills/ops/deploy/SKILL.md",
         [&] { write_file(library() / "ops/deploy/SKILL.md", "---\nname: deploy\n---\nNew.\n"); }, false},
        {"its SKILL.md rewritten in place, read", "deploy", ".velmont/skills/ops/deploy/SKILL.md",
         [&] { std::ofstream(library() / "ops/deploy/SKILL.md") << "---\nname: deploy\n---\nNew.\n"; }, false},
        {"its group made a skill of its own, read", "deploy", ".velmont/skills/ops/deploy/SKILL.md",
         [&] { skill_at(library() / "ops"); }, false},
        {"it is deleted", "deploy", nullptr, [&] { fs::remove_all(library() / "ops/deploy"); }, false},
        {"its folder moved under version control and linked back", "deploy", nullptr,
         [&] { move_and_link(library() / "ops/deploy", home() / "code/deploy"); }, false},
        {"its group moved and linked back", "deploy", nullptr,
         [&] { move_and_link(library() / "ops", home() / "code/ops"); }, false},
        {"the library moved into a synced folder and linked back", "deploy", nullptr,
         [&] { move_and_link(home() / ".velmont", home() / "Sync/velmont"); }, false},
        {"the link on its way pointed at a copy", "alpha", nullptr,
         [&] {
             // The copy has the same contents and alpha keeps its name and library path; only the
             // folder the link leads to is another.
             fs::copy(home() / "elsewhere/team", home() / "elsewhere/team-2", fs::copy_options::recursive);
             fs::remove(library() / "team");
             fs::create_directory_symlink(home() / "elsewhere/team-2", library() / "team");
         },
         false},
        {"a skill of its name made in another group", "deploy", nullptr, [&] { skill_at(library() / "web/deploy"); },
         false},
        {"a skill of its name made at the library's top", "deploy", nullptr, [&] { skill_at(library() / "deploy"); },
         false},
        {"a skill of its name made in Claude's own folder", "deploy", nullptr,
         [&] { skill_at(home() / ".claude/skills/deploy"); }, false},
        {"a skill of another name made beside it, read", "deploy", ".velmont/skills/ops/deploy/SKILL.md", [&] { skill_at(library() / "web/lint"); },
         true},
        {"another skill's own files changed", "deploy", nullptr,
         [&] { write_file(library() / "web/build/scripts/notes.txt", "x"); }, true},
        {"a skill made behind a link, which only a look walks", "deploy", nullptr,
         [&] { skill_at(home() / "elsewhere/team/deploy"); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vdeck_test::TempHome each;
        // The layout the cases above refer to: deploy and build in two groups of the library,
        // alpha behind a link named team, and a recorded copy of build in the tool's own folder.
        skill_at(library() / "ops/deploy");
        skill_at(library() / "web/build");
        skill_at(home() / "elsewhere/team/alpha");
        fs::create_directory_symlink(home() / "elsewhere/team", library() / "team");
        ASSERT_TRUE(velmont_core::managed_copy::write_managed_copy(library() / "web/build", home() / ".claude/skills/build",
                                                                   home() / ".claude/skills", "skill:web/build"));
        CatalogCache cache;
        cache.look(Settings::defaults());
        const std::optional<fs::path> read = k.read ? std::optional(home() / k.read) : std::nullopt;
        // The hit must stand before the change, or a no afterwards would prove nothing about it.
        ASSERT_TRUE(vouches(cache, k.skill, later(), read));
        k.change();
        EXPECT_EQ(vouches(cache, k.skill, later(), read), k.vouched);
    }
}

// The skill pdf itself does not change here. The hit is refused because it was split against a
// part that is no longer the one kept, so the vouches helper, which takes the current part, cannot
// be used.
TEST(CatalogCacheTest, AHitOfAPartALookHasSinceMadeAgainIsNotVouchedFor) {
    skill("pdf");
    CatalogCache cache;
    cache.look(Settings::defaults());
    const auto before = cache.kept("claude");
    velmont_core::usage_attribution::NormalizedBatch batch;
    batch.occurrences.emplace_back().event.skill_name = "pdf";
    const auto split = velmont_core::usage_catalog::split_misses(std::move(batch), Catalog(before), "claude");
    ASSERT_TRUE(cache.vouches_for(*before, split, later()));
    // Taken before a look that found a change and made the part again.
    skill("docx");
    cache.look(Settings::defaults());
    ASSERT_NE(cache.kept("claude"), before);
    EXPECT_FALSE(cache.vouches_for(*before, split, later()));
}

TEST(CatalogCacheTest, AHitIsVouchedForByStatusesReadLongAfterTheirChange) {
    // Past the clock's resolution, a status is compared as it is, without
    // reading what the entry holds.
    write_file(home() / ".velmont/skills/ops/deploy/SKILL.md", "---\nname: deploy\n---\n");
    write_file(home() / ".velmont/skills/web/lint/SKILL.md", "---\nname: lint\n---\n");
    // Lets the files' times fall further back than the clock's resolution before the first look
    // reads them, with 200 ms to spare.
    std::this_thread::sleep_for(velmont_core::status_trail::Options{}.clock_resolution + std::chrono::milliseconds(200));
    CatalogCache cache;
    cache.look(Settings::defaults());
    const fs::path deploy = home() / ".velmont/skills/ops/deploy/SKILL.md";
    const fs::path lint = home() / ".velmont/skills/web/lint/SKILL.md";
    ASSERT_TRUE(vouches(cache, "deploy", later(), deploy));
    ASSERT_TRUE(vouches(cache, "lint", later(), lint));
    // Rewritten in place: the folder's status stays as it was.
    std::ofstream(deploy) << "---\nname: deploy\n---\nNew.\n";
    EXPECT_FALSE(vouches(cache, "deploy", later(), deploy));
    // No look has been made since deploy changed, so this shows that each hit is judged by its own
    // files and folders: lint is in another group.
    EXPECT_TRUE(vouches(cache, "lint", later(), lint));
    // The group becomes a skill: the file read stays as it was.
    write_file(home() / ".velmont/skills/web/SKILL.md", "---\nname: web\n---\n");
    EXPECT_FALSE(vouches(cache, "lint", later(), lint));
}
