/*
 * Checks that a starter library held in memory is written to disk as a library the scanner
 * accepts. The tests go from the embedded tree to a first write, then to later writes over
 * existing files in both modes, and last to destinations and entries that cannot be written.
 * `scaffold_demo` writes the built-in tree and `scaffold_tree` a tree made by the test. The totals
 * rest on the 15 files in `demo_files`, so adding a demo file means changing that list and the
 * expected counts together.
 */
#include "library/scaffold.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/api_scan.hpp"
#include "json/parse.hpp"
#include "library/source_skill_lock.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace velmont_core;
using scaffold::ScaffoldMode;
using scaffold::ScaffoldResult;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

std::vector<std::string> paths_of(const std::vector<const scaffold::EmbeddedEntry*>& files) {
    std::vector<std::string> out;
    for (const auto* f : files) out.push_back(f->path);
    return out;
}

// The order is part of the check. Files directly in the root come before those in folders, so
// `package.json` stands ahead of `agents/`, and the two skills are not in name order; sorting this
// list would break the comparison.
const std::vector<std::string> demo_files{
    ".gitignore",
    ".skill-lock.json",
    "ONBOARD.md",
    "README.md",
    "package.json",
    "skills-lock.json",
    "agents/agent-resources-manager.md",
    "commands/git/commit.md",
    "commands/review/code-review.md",
    "hooks/auto-format-after-edit/hook.json",
    "hooks/auto-format-after-edit/script.sh",
    "rules/general/workspace.mdc",
    "scripts/skills-manage.mjs",
    "skills/velmont-deck/velmont-deck-setup/SKILL.md",
    "skills/meta/npx-skills-workflow/SKILL.md",
};

// Keeps only the permission bits for owner, group and others. A file that cannot be examined gives
// 0, so a comparison with an exact mode such as 0755 fails for it as well.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The order is written, skipped, replaced: a first write of the demo gives "15/0/0 errors 0".
std::string counts(const ScaffoldResult& r) {
    return std::to_string(r.written) + "/" + std::to_string(r.skipped) + "/" + std::to_string(r.replaced) + " errors " +
           std::to_string(r.errors.size());
}

// The root entries stand in byte order with files and folders mixed, capitals before small
// letters; `collect_files` then flattens the tree to files alone.
TEST(ScaffoldDemo, TheEmbeddedTreeHasTheStarterLayoutInOrder) {
    std::vector<std::string> root;
    for (const auto& e : scaffold::DEMO.entries) root.push_back(e.path);
    EXPECT_EQ(root, (std::vector<std::string>{".gitignore", ".skill-lock.json", "ONBOARD.md", "README.md", "agents",
                                              "commands", "hooks", "package.json", "rules", "scripts", "skills",
                                              "skills-lock.json"}));
    EXPECT_EQ(paths_of(scaffold::collect_files(scaffold::DEMO)), demo_files);
}

// The written folder goes through the real scan, so a demo file that stops being valid fails here.
// The 15 files make seven items, since the files in the root and in `scripts` belong to no kind
// and a hook's script is part of its hook.
TEST(ScaffoldDemo, WrittenLayoutIsALibraryWithEveryKindButMcp) {
    fs::path lib = home() / "lib";
    auto r = scaffold::scaffold_demo(lib, ScaffoldMode::Merge);
    ASSERT_TRUE(r);
    EXPECT_EQ(counts(*r), "15/0/0 errors 0");
    EXPECT_EQ(r->destination_root, lib);

    EXPECT_EQ(read_file(lib / ".skill-lock.json"), "{\n  \"version\": 1,\n  \"skills\": {}\n}\n");
    EXPECT_EQ(read_file(lib / "skills-lock.json"), read_file(lib / ".skill-lock.json"));
    EXPECT_TRUE(source_skill_lock::read_source_lock(lib));
    EXPECT_TRUE(json::parse(read_file(lib / "package.json")));
    EXPECT_EQ(mode_of(lib / "hooks/auto-format-after-edit/script.sh"), 0755u);
    // Only the execute bits are pinned for a plain file, not who may read or write it.
    EXPECT_EQ(mode_of(lib / "README.md") & 0111, 0u);
    for (const auto& e : fs::recursive_directory_iterator(lib))
        EXPECT_EQ(e.path().filename().string().find(".vd-"), std::string::npos) << e.path();

    Settings settings = Settings::defaults();
    settings.sources = {SourceConfig{"", "Lib", lib}};
    settings.usage_tracing.enabled = false;
    ScanResult scan = api::scan(settings);
    std::vector<std::string> ids;
    for (const auto& item : scan.items) {
        ids.push_back(item.id);
        EXPECT_TRUE(item.valid) << item.id << ": " << (item.validation_errors.empty() ? "" : item.validation_errors[0]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"agent:agent-resources-manager.md", "command:git/commit.md",
                                             "command:review/code-review.md", "hook:auto-format-after-edit",
                                             "rule:general/workspace.mdc", "skill:meta/npx-skills-workflow",
                                             "skill:velmont-deck/velmont-deck-setup"}));
    EXPECT_TRUE(scan.errors.empty());
}

TEST(ScaffoldDemo, MergeKeepsWhatIsThereAndOverwriteRestoresIt) {
    fs::path lib = home() / "lib";
    ASSERT_TRUE(scaffold::scaffold_demo(lib, ScaffoldMode::Overwrite));
    const std::string original = read_file(lib / "rules/general/workspace.mdc");
    write_file(lib / "rules/general/workspace.mdc", "mine");
    ::chmod((lib / "hooks/auto-format-after-edit/script.sh").c_str(), 0644);

    // Merge looks at whether a file exists, not at what it holds: the edited rule counts as
    // skipped like the 14 untouched files.
    auto merge = scaffold::scaffold_demo(lib, ScaffoldMode::Merge);
    EXPECT_EQ(counts(*merge), "0/15/0 errors 0");
    EXPECT_EQ(read_file(lib / "rules/general/workspace.mdc"), "mine");

    fs::remove(lib / "README.md");
    EXPECT_EQ(counts(*scaffold::scaffold_demo(lib, ScaffoldMode::Merge)), "1/14/0 errors 0");

    // Overwrite counts each existing file as replaced, even those whose text is already the same,
    // so nothing is skipped.
    auto overwrite = scaffold::scaffold_demo(lib, ScaffoldMode::Overwrite);
    EXPECT_EQ(counts(*overwrite), "0/0/15 errors 0");
    EXPECT_EQ(read_file(lib / "rules/general/workspace.mdc"), original);
    // The replaced script keeps its mode and stays runnable by its owner.
    EXPECT_EQ(mode_of(lib / "hooks/auto-format-after-edit/script.sh"), 0744u);
}

TEST(ScaffoldDemo, DestinationMustBeAFolderAndIsCreatedWithItsParents) {
    write_file(home() / "file", "x");
    auto refused = scaffold::scaffold_demo(home() / "file", ScaffoldMode::Merge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::NotADirectory);
    // A refusal must leave the file in the way as it was.
    EXPECT_EQ(read_file(home() / "file"), "x");

    auto made = scaffold::scaffold_demo(home() / "a/b/c", ScaffoldMode::Merge);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->written, 15u);

    // A folder the user cannot write: the destination cannot be made. Runs
    // as nobody, since root may write anywhere.
    write_file(home() / "ro/keep", "x");
    vdeck_test::hand_over(home() / "ro");
    ::chmod((home() / "ro").c_str(), 0500);
    auto blocked = vdeck_test::run_unprivileged([] {
        auto r = scaffold::scaffold_demo(home() / "ro/lib", ScaffoldMode::Merge);
        return r ? std::string("written") : r.error().message();
    });
    // An empty result means the user could not be switched, which says nothing about the scaffold.
    // The checks above have already run by then.
    if (!blocked) GTEST_SKIP() << "cannot drop to an unprivileged user";
    // Mode 0500 lets the owner list and enter the folder but not create `lib` in it; on Linux that
    // is EACCES, number 13.
    EXPECT_EQ(*blocked, "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(home() / "ro/lib"));
}

// A bad entry costs only itself: it adds one error that starts with its path, in tree order, and
// `ok.md`, last in the tree, is still written. `a/./b.md` would stay inside the destination and is
// refused all the same.
TEST(ScaffoldDemo, UnsafeAndFailingFilesAreReportedWhileTheOthersAreWritten) {
    using K = scaffold::EmbeddedEntry::Kind;
    auto file = [](std::string p) { return scaffold::EmbeddedEntry{K::File, std::move(p), "data", false, {}}; };
    scaffold::EmbeddedEntry tree{K::Folder, "", {}, false,
                                 {file("../escape.md"), file("/abs.md"), file("a/./b.md"), file("blocked/x.md"),
                                  file("ok.md")}};
    fs::path dest = home() / "dest";
    // A plain file where a folder is needed stops even root, so this failure needs no change of
    // user.
    write_file(dest / "blocked", "a file where a folder must go");
    for (ScaffoldMode mode : {ScaffoldMode::Merge, ScaffoldMode::Overwrite}) {
        auto r = scaffold::scaffold_tree(tree, dest, mode);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->errors.size(), 4u);
        EXPECT_EQ(r->errors[0], "../escape.md: unsafe path skipped");
        EXPECT_EQ(r->errors[1], "/abs.md: unsafe path skipped");
        EXPECT_EQ(r->errors[2], "a/./b.md: unsafe path skipped");
        // Only the start is compared, because the rest of the message is not fixed here; `rfind`
        // with position 0 tests for a prefix.
        EXPECT_EQ(r->errors[3].rfind("blocked/x.md: ", 0), 0u) << r->errors[3];
    }
    // These are the places a plain join would reach: `../escape.md` climbs from `dest` to the home
    // folder, and joining an absolute path with `/` discards the left side.
    EXPECT_FALSE(fs::exists(home() / "escape.md"));
    EXPECT_FALSE(fs::exists("/abs.md"));
    EXPECT_EQ(read_file(dest / "ok.md"), "data");
}

}  // namespace
