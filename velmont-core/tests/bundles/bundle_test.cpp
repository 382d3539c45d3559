/*
 * Drives the building of bundles on real folders laid out as root, suite id, version and harness.
 * The fixture holds the inputs of a build, namely the clock, the suites, the items and the
 * installed tools, and a test changes them between calls to see what the next build does. The
 * first build publishes a folder, and later ones read its manifest back and touch the version
 * folder. Other tests cover a manifest that does not read, the removal of old folders after a
 * publication, and several builders racing for one target.
 */
#include "bundles/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "bundle_fixture.hpp"

using namespace velmont_core;
using namespace velmont_core::bundle;
using namespace std::chrono_literals;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symlink gives its own time and not that of the folder it leads to.
Clock::time_point mtime(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return Clock::time_point{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure here ends the
// helper, not the test that called it.
void set_mtime(const fs::path& p, Clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The first entry is the access time, left as it is, and the second the modification time. The
    // nanoseconds are what remains after the whole seconds, so t must not lie before 1970, where
    // the remainder could be negative.
    timespec times[2] = {{0, UTIME_OMIT},
                         {static_cast<time_t>(secs.count()),
                          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
    // Without the nofollow flag, dating a symlink would change the folder behind it.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class Bundles : public testing::Test {
protected:
    // The suite is made from the items, which are ready before the body runs. The probe looks into
    // the installed set at each call, so a test that changes the set changes what the next build
    // finds.
    Bundles() : items(vdeck_test::bundle_library()) {
        suites.push_back(vdeck_test::bundle_suite(items));
        probe = [this](std::string_view id) { return installed.contains(std::string(id)); };
    }

    // Made anew for each build, so a clock moved by the test counts from the next call on. The
    // seven days are the age past which old folders are removed.
    BundleContext context() const { return BundleContext{root, now, 7 * 24h, suites, items, probe}; }

    BundleResult<BundleManifest> build(std::string_view id = "dev", Harness h = Harness::Claude) {
        return build_bundle(context(), id, h);
    }

    // Worked out from the same suite and items as the build uses, which lets tests name the
    // version folder before it exists.
    std::string version() const { return agent_version::agent_version(suites[0], items); }

    fs::path root = home() / ".velmont-deck/bundles";
    // Whole seconds, so that file times hold it exactly.
    Clock::time_point now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
    std::vector<SuiteDefinition> suites;
    std::vector<CapabilityItem> items;
    std::set<std::string> installed{"gh"};
    bundle_layout::IsInstalled probe;
};

TEST(BundleSuiteIds, OnlyPlainShortIdsAreValid) {
    for (const char* id : {"a", "9", "a.b-c_d", "0f0e9c4b-8d43-4f7c-9a0e-3b1c2d4e5f60"}) EXPECT_TRUE(is_valid_suite_id(id)) << id;
    // An id becomes a folder name below the root. Separators are refused, and a dot is taken
    // inside an id but not at its start, which also shuts out the parent folder.
    for (const char* id : {"", ".a", "-a", "_a", "a/b", "a b", "\xC3\xA9", "a\\b", ".."}) EXPECT_FALSE(is_valid_suite_id(id)) << id;
    EXPECT_TRUE(is_valid_suite_id(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_suite_id(std::string(65, 'a')));
    EXPECT_EQ(BundleError::invalid_suite_id("a b").message(), "invalid suite id: \"a b\"");
    EXPECT_EQ(default_bundles_root(), home() / ".velmont-deck/bundles");
    EXPECT_TRUE(std::regex_match(stage_name(Harness::Codex), std::regex(R"(codex\.tmp-[0-9]+-[0-9]+-[0-9]+)")));
    // Two calls in one process must differ, or two builders of the same harness would write into
    // one staging folder.
    EXPECT_NE(stage_name(Harness::Grok), stage_name(Harness::Grok));
}

TEST_F(Bundles, ABundleIsBuiltOncePerVersionAndThenReused) {
    EXPECT_EQ(build("a b").error().message(), "invalid suite id: \"a b\"");
    EXPECT_EQ(build("nope").error().message(), "No suite with id nope");
    // Both refusals come before anything is written, so not even the root is made.
    EXPECT_FALSE(fs::exists(root));

    auto built = build();
    ASSERT_TRUE(built) << built.error().message();
    const fs::path version_dir = root / "dev" / version();
    const fs::path bundle_dir = version_dir / "claude";
    EXPECT_EQ(built->root, bundle_dir);
    EXPECT_EQ(built->version, version());
    const std::string file = read_file(bundle_dir / "bundle.json");
    EXPECT_EQ(file, *manifest_file_text(*built) + "\n");
    EXPECT_EQ(read_manifest(bundle_dir).value(), built.value());
    // Both trees have the same number of entries just when the version folder holds nothing beside
    // the claude folder's contents.
    EXPECT_EQ(vdeck_test::tree(version_dir).size(), vdeck_test::tree(bundle_dir).size());  // no staging left
    struct stat st {};
    ASSERT_EQ(::stat((home() / ".velmont-deck").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Reused: nothing written, the version folder touched, the tools probed anew.
    const auto file_time = mtime(bundle_dir / "bundle.json");
    const auto tree_before = vdeck_test::tree(root);
    now += 3h;
    installed = {"gh", "jq"};
    auto reused = build();
    ASSERT_TRUE(reused);
    // The reused manifest reports jq as installed, yet the stored file keeps the answer from build
    // time, as the next checks show. Callers must take tool states from the returned value.
    EXPECT_EQ(reused->required_clis, (std::vector<RequiredCli>{{"gh", true}, {"jq", true}}));
    EXPECT_EQ(read_file(bundle_dir / "bundle.json"), file);
    EXPECT_EQ(mtime(bundle_dir / "bundle.json"), file_time);
    // The touch takes its time from the context's clock, three hours on. It restarts the age of a
    // version still in use, so that it is not collected.
    EXPECT_EQ(mtime(version_dir), now);
    EXPECT_EQ(vdeck_test::tree(root), tree_before);

    // Another harness of the same version goes beside it.
    auto codex = build("dev", Harness::Codex);
    ASSERT_TRUE(codex);
    EXPECT_TRUE(fs::exists(version_dir / "codex/bundle.json"));
    EXPECT_TRUE(fs::exists(bundle_dir / "bundle.json"));
}

TEST_F(Bundles, AManifestThatDoesNotReadIsReportedAndNotRebuilt) {
    const fs::path bundle_dir = root / "dev" / version() / "claude";
    // An empty object is valid JSON but lacks the required keys, so this fails in the reader and
    // not in opening the file.
    write_file(bundle_dir / "bundle.json", "{}");
    auto r = build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BundleError::Kind::MalformedManifest);
    EXPECT_EQ(r.error().message().rfind("bundle manifest is malformed: ", 0), 0u) << r.error().message();
    // Still the one planted file: the broken bundle was neither replaced nor left with a staging
    // folder beside it.
    EXPECT_EQ(vdeck_test::tree(root / "dev"), std::vector<std::string>{version() + "/claude/bundle.json"});

    fs::remove(bundle_dir / "bundle.json");
    // A folder in the file's place is a system error, not malformed text. Code 21 is EISDIR on
    // Linux, and it comes under the write failed kind although it arises in reading.
    fs::create_directory(bundle_dir / "bundle.json");
    r = build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bundle write failed: Is a directory (os error 21)");
}

TEST_F(Bundles, OldVersionsAndForgottenStagingFoldersGoAfterAPublication) {
    const fs::path suite_dir = root / "dev";
    const auto limit = 7 * 24h;
    struct Entry {
        std::string path;
        Clock::duration age;  // negative: later than now
        bool stays;
    };
    const std::string v = version();
    // The limit itself still counts as young: seven days stays, one second more goes, and a time
    // in the future stays. Inside the current version, staging folders go by the same limit, while
    // the finished cursor folder stays even at seventy days.
    const std::vector<Entry> entries{
        {"aaaaaaaaaaaa", limit + 1s, false},
        {"bbbbbbbbbbbb", limit, true},
        {"cccccccccccc", -1h, true},
        {v + "/codex.tmp-1-2-3", limit + 1s, false},
        {v + "/grok.tmp-4-5-6", 1h, true},
        {v + "/cursor", limit * 10, true},
    };
    for (const Entry& e : entries) fs::create_directories(suite_dir / e.path);
    write_file(suite_dir / "note.txt", "a file");
    fs::create_directory_symlink(suite_dir / "aaaaaaaaaaaa", suite_dir / "link");
    for (const Entry& e : entries) set_mtime(suite_dir / e.path, now - e.age);
    set_mtime(suite_dir / "note.txt", now - limit * 2);
    set_mtime(suite_dir / "link", now - limit * 2);

    ASSERT_TRUE(build());
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(suite_dir / e.path), e.stays) << e.path;
    EXPECT_TRUE(fs::exists(suite_dir / "note.txt"));
    // Its target aaaaaaaaaaaa has just been removed, so the link dangles and fs::exists, which
    // follows links, would say false.
    EXPECT_TRUE(fs::is_symlink(suite_dir / "link"));
    EXPECT_TRUE(fs::exists(suite_dir / v / "claude/bundle.json"));

    // A reuse collects nothing.
    set_mtime(suite_dir / "bbbbbbbbbbbb", now - limit - 1s);
    ASSERT_TRUE(build());
    EXPECT_TRUE(fs::exists(suite_dir / "bbbbbbbbbbbb"));
}

TEST_F(Bundles, BuildersAtTheSameTimeBothGetTheOnePublishedBundle) {
    // Filled with an error first, so a builder that did not run shows up as a failure. The vector
    // keeps its size, and each thread writes to its own element.
    std::vector<BundleResult<BundleManifest>> results(4, std::unexpected(BundleError::write_failed("not run")));
    {
        // The threads join when this vector goes out of scope, so the results are complete before
        // they are read.
        std::vector<std::jthread> builders;
        for (auto& r : results) builders.emplace_back([&] { r = build(); });
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *results[0]);
    }
    // One bundle folder and no staging folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "dev" / version())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"claude"});
}

TEST_F(Bundles, PublishingOntoABundleOfAnotherBuilderKeepsTheirs) {
    auto first = build();
    ASSERT_TRUE(first);
    const fs::path staging = root / "dev" / version() / stage_name(Harness::Claude);
    // The staged text is not a readable manifest, so a result equal to the first build can come
    // just from the bundle already in place.
    write_file(staging / "bundle.json", "{}");
    auto theirs = publish(staging, first->root);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, first.value());
    EXPECT_FALSE(fs::exists(staging));

    const fs::path empty_target = home() / "target";
    // The target holds a folder but no bundle to fall back on, so the failed move is reported.
    // Code 39 is ENOTEMPTY on Linux.
    fs::create_directories(empty_target / "x");
    write_file(staging / "bundle.json", "{}");
    auto failed = publish(staging, empty_target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "bundle write failed: Directory not empty (os error 39)");
}

}  // namespace
