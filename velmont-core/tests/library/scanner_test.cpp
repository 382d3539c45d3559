/*
 * Checks how source folders on disk become one sorted list of items and one list of errors. The
 * tests build small trees below the test home, scan one or more sources and compare ids, names,
 * order and messages. The order in which sources are passed is their priority: it decides which
 * item shadows another and which of two equal ids comes first. A fault in one place is recorded
 * and the scan goes on, so many tests look at both lists. One test calls `walk` directly to start
 * below a kind folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "library/scanner.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

SourceConfig source(const std::string& id, const std::string& label, const fs::path& path) {
    return SourceConfig{id, label, path};
}

// "id name relativePath" per item, in result order.
std::vector<std::string> summary(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& i : r.items) out.push_back(i.id + " " + i.name + " " + i.relative_path.string());
    return out;
}

std::vector<std::string> ids(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& i : r.items) out.push_back(i.id);
    return out;
}

// The blanks around the name matter: an item named `docs` shows that the name came through the
// manifest parser, which trims it.
const char* valid_mcp = R"({"name": " docs ", "transport": "stdio", "command": "npx"})";

}  // namespace

// The kind folder decides what counts: a skill is a folder holding a file `SKILL.md`, an MCP
// server a folder holding `mcp.json`, and agents, commands and rules are single files chosen by
// extension. Relative paths start below the kind folder. For single files the id keeps the
// extension and the name drops the last one only, so `rules/a.b.md` gives `rule:a.b.md` with the
// name `a.b`.
TEST(Scanner, RecognisesItemsByKindFolderMarkerAndExtension) {
    fs::path lib = home() / "lib";
    write_file(lib / "skills/writing/tone/SKILL.md", "x");
    write_file(lib / "skills/writing/tone/scripts/run.sh", "x");  // no marker: nothing
    write_file(lib / "skills/loose.md", "x");                      // plain file in skills: nothing
    // A leading dot does not hide a folder; `.hidden` is among the expected items.
    write_file(lib / "skills/.hidden/SKILL.md", "x");
    write_file(lib / "skills/a/SKILL.md", "x");
    write_file(lib / "skills/a/b/SKILL.md", "x");  // nested skill is a second skill
    // Folders named `__archived__` are passed over, so the skill inside gives neither an item nor
    // an error.
    write_file(lib / "skills/__archived__/old/SKILL.md", "x");
    write_file(lib / "skills/notmarked/SKILL.md/inner", "x");  // a folder named SKILL.md is no marker
    // Extensions match in any case, while id and path keep the spelling found on disk.
    write_file(lib / "agents/Review.MD", "x");
    write_file(lib / "agents/notes.txt", "x");
    // To std::filesystem a name that is only `.md` has no extension, the dot being part of the
    // stem; it gives no item.
    write_file(lib / "agents/.md", "x");
    write_file(lib / "agents/sub/x.md", "x");
    write_file(lib / "agents/folder.md/y.md", "x");  // a folder is never an item, only walked
    write_file(lib / "rules/a.MDC", "x");
    write_file(lib / "rules/a.b.md", "x");
    write_file(lib / "rules/c.txt", "x");
    write_file(lib / "commands/deploy.md", "x");
    write_file(lib / "commands/deploy.mdc", "x");  // only rules take .mdc
    write_file(lib / "mcp/docs/mcp.json", valid_mcp);
    write_file(lib / "mcp/stray.json", "{}");
    fs::create_directories(lib / "mcp/empty");
    // A linked skill folder is an item of its own under the link's name, next to the folder it
    // points to.
    fs::create_symlink(lib / "skills/writing/tone", lib / "skills/linked");
    // A link to nowhere is passed over in silence; the error list must stay empty.
    fs::create_symlink(lib / "nowhere", lib / "agents/dangling.md");

    ScanResult r = scanner::scan_all({source("lib", "Lib", lib)});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.locked_skills.empty());
    EXPECT_EQ(summary(r), (std::vector<std::string>{
                              "agent:Review.MD Review Review.MD",
                              "agent:folder.md/y.md y folder.md/y.md",
                              "agent:sub/x.md x sub/x.md",
                              "command:deploy.md deploy deploy.md",
                              "mcp:docs docs docs",
                              "rule:a.MDC a a.MDC",
                              "rule:a.b.md a.b a.b.md",
                              "skill:.hidden .hidden .hidden",
                              "skill:a a a",
                              "skill:a/b b a/b",
                              "skill:linked linked linked",
                              "skill:writing/tone tone writing/tone",
                          }));

    // `writing/tone` sorts last, so it is the one at the back. For a skill `source_path` is the
    // folder, not the marker in it, while for an agent it is the file itself.
    const CapabilityItem& tone = r.items.back();
    EXPECT_EQ(tone.kind, CapabilityKind::Skill);
    EXPECT_EQ(tone.source_path, lib / "skills/writing/tone");
    EXPECT_EQ(tone.source_id, "lib");
    EXPECT_EQ(tone.source_label, "Lib");
    EXPECT_EQ(tone.source.rel_home, "~/lib");
    EXPECT_EQ(tone.source.folder, "lib");
    EXPECT_TRUE(tone.valid);
    EXPECT_TRUE(tone.validation_errors.empty());
    EXPECT_EQ(r.items[0].source_path, lib / "agents/Review.MD");
}

// Errors follow the order of the sources, and an absent path and a plain file get the same text. A
// source may itself be a link; its items then keep the path through the link instead of the
// resolved one.
TEST(Scanner, MissingSourcesAndKindFolders) {
    fs::path good = home() / "good", file = home() / "file";
    write_file(good / "rules/r.md", "x");  // no other kind folder: no error for them
    write_file(file, "not a folder");
    fs::create_symlink(good, home() / "link");

    ScanResult r = scanner::scan_all({source("a", "A", home() / "absent"), source("f", "F", file),
                                      source("l", "L", home() / "link")});
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].path, home() / "absent");
    EXPECT_EQ(r.errors[0].message, "source folder is missing or not a directory");
    EXPECT_EQ(r.errors[1].path, file);
    EXPECT_EQ(r.errors[1].message, "source folder is missing or not a directory");
    ASSERT_EQ(ids(r), std::vector<std::string>{"rule:r.md"});
    EXPECT_EQ(r.items[0].source_id, "l");
    EXPECT_EQ(r.items[0].source_path, home() / "link/rules/r.md");
}

// Items clash when kind and path below the kind folder agree, so `agents/tone.md` does not clash
// with `skills/tone`. The later source loses its item, and the error carries the loser's path and
// the winner's label, not its source id.
TEST(Scanner, HigherPrioritySourceShadowsSameKindAndPath) {
    fs::path first = home() / "first", second = home() / "second";
    write_file(first / "skills/tone/SKILL.md", "1");
    write_file(second / "skills/tone/SKILL.md", "2");
    write_file(second / "skills/only/SKILL.md", "2");
    write_file(second / "agents/tone.md", "2");  // another kind: no clash

    ScanResult r = scanner::scan_all({source("first", "First", first), source("second", "Second", second)});
    EXPECT_EQ(ids(r), (std::vector<std::string>{"agent:tone.md", "skill:only", "skill:tone"}));
    EXPECT_EQ(r.items[2].source_id, "first");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].path, second / "skills/tone");
    EXPECT_EQ(r.errors[0].message, "shadowed by higher-priority source \"First\", which already provides skill:tone");

    // The same folder twice: every item of the second gives its own error.
    ScanResult twice = scanner::scan_all({source("x", "X", first), source("y", "Y", first)});
    EXPECT_EQ(ids(twice), std::vector<std::string>{"skill:tone"});
    ASSERT_EQ(twice.errors.size(), 1u);
    EXPECT_EQ(twice.errors[0].message, "shadowed by higher-priority source \"X\", which already provides skill:tone");
}

// Two keys are at work: the shown id comes from the manifest, while shadowing compares folder
// names. So `lint` in the second source is hidden although its id is `other`, and the message says
// `hook:lint`, not `hook:lint-check`. Inside one source, `fmt` and `zz` share the id `same` and
// both stay.
TEST(Scanner, HooksTakeManifestIdsButShadowByFolder) {
    fs::path first = home() / "first", second = home() / "second";
    write_file(first / "hooks/lint/hook.json",
               R"({"id": "lint-check", "name": "Lint", "events": [{"name": "Stop"}], "command": "true"})");
    write_file(first / "hooks/fmt/hook.json", R"({"id": "same", "events": [{"name": "Stop"}], "command": "a"})");
    write_file(first / "hooks/zz/hook.json", R"({"id": "same", "events": [{"name": "Stop"}], "command": "b"})");
    // An id that is not in kebab case, or a manifest that is not JSON as in the next line, falls
    // back to the folder name for both id and name, so the item can still be listed.
    write_file(first / "hooks/bad/hook.json", R"({"id": "Not_Kebab", "events": [{"name": "Stop"}], "command": "x"})");
    write_file(first / "hooks/broken/hook.json", "{");
    // Another folder name in the second source with the first one's id is
    // not hidden; the same folder name with another id is.
    write_file(second / "hooks/lint/hook.json", R"({"id": "other", "events": [{"name": "Stop"}], "command": "x"})");

    ScanResult r = scanner::scan_all({source("first", "First", first), source("second", "Second", second)});
    std::vector<std::string> s = summary(r);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], "hook:bad bad bad");
    EXPECT_EQ(s[1], "hook:broken broken broken");
    EXPECT_EQ(s[2], "hook:lint-check Lint lint");
    // Only the id is compared for these two, so the test does not fix whether `fmt` or `zz` comes
    // first.
    EXPECT_EQ(r.items[3].id, "hook:same");
    EXPECT_EQ(r.items[4].id, "hook:same");
    EXPECT_EQ(r.items[3].name, "same");  // no name in the manifest: its id
    for (const auto& i : r.items) EXPECT_TRUE(i.valid) << i.id;  // hook validity is marked later
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, "shadowed by higher-priority source \"First\", which already provides hook:lint");
}

// Unlike hooks, MCP manifests are judged during the scan: a refused one still becomes an item,
// marked invalid and carrying the loader's message. The id comes from the folder and only the name
// from the manifest, as `mcp:good` named `docs` shows. A refused manifest gives no name either:
// `bad` says `x` in its text but is listed as `bad`.
TEST(Scanner, McpItemsCarryTheirValidation) {
    fs::path lib = home() / "lib";
    write_file(lib / "mcp/good/mcp.json", valid_mcp);
    write_file(lib / "mcp/bad/mcp.json", R"({"name": "x", "transport": "http"})");
    write_file(lib / "mcp/text/mcp.json", "\xff");

    ScanResult r = scanner::scan_all({source("lib", "Lib", lib)});
    ASSERT_EQ(summary(r), (std::vector<std::string>{"mcp:bad bad bad", "mcp:good docs good", "mcp:text text text"}));
    EXPECT_FALSE(r.items[0].valid);
    EXPECT_EQ(r.items[0].validation_errors, std::vector<std::string>{"http transport requires an http(s) url"});
    EXPECT_TRUE(r.items[1].valid);
    EXPECT_FALSE(r.items[2].valid);
    EXPECT_EQ(r.items[2].validation_errors, std::vector<std::string>{"cannot read mcp.json: invalid data"});
}

// `d1` lies at depth 1, so `d17` and `d18` stand on either side of the bound. Reaching it is
// silent: the deeper skill is missing and no error says so.
TEST(Scanner, DepthBoundListsSixteenLevels) {
    fs::path lib = home() / "lib";
    fs::path deep = lib / "skills";
    for (int i = 1; i <= 18; ++i) {
        deep /= "d" + std::to_string(i);
        // Depth 17 is found while depth 16 is listed; depth 18 never is.
        if (i == 17 || i == 18) write_file(deep / "SKILL.md", "x");
    }
    ScanResult r = scanner::scan_all({source("lib", "Lib", lib)});
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].relative_path, "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17");
    EXPECT_TRUE(r.errors.empty());
}

// A folder that is already on the path from the start of the walk to the current place is not
// entered again. `a/b/up` leads to `a`, which has a marker, so it is listed but not entered;
// `a/b/top` leads to `skills`, which has none, so it gives nothing.
TEST(Scanner, LinkLoopEndsOnTheWalkPath) {
    fs::path lib = home() / "lib";
    write_file(lib / "skills/a/SKILL.md", "x");
    fs::create_directories(lib / "skills/a/b");
    // Two links back up the tree: without the path check the walk grows
    // as 2^16 before the depth bound stops it.
    fs::create_directory_symlink(lib / "skills/a", lib / "skills/a/b/up");
    fs::create_directory_symlink(lib / "skills", lib / "skills/a/b/top");
    write_file(lib / "agents/x.md", "x");
    fs::create_directory_symlink(lib / "agents", lib / "agents/self");

    auto start = std::chrono::steady_clock::now();
    ScanResult r = scanner::scan_all({source("lib", "Lib", lib)});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.errors.empty());
    // A link to a marked folder is still an item where it is met; the walk
    // just does not enter it again.
    EXPECT_EQ(ids(r), (std::vector<std::string>{"agent:x.md", "skill:a", "skill:a/b/up"}));
    // The limit is generous for a handful of folders; it is there to catch a walk that doubles at
    // each level.
    EXPECT_LT(took, std::chrono::seconds(2));

    // A walk started below the top has a shorter path, so the link to the
    // top is entered once before the loop closes.
    std::vector<CapabilityItem> items;
    std::vector<ScanError> errors;
    // Ids are relative to the first argument, and the walk starts at the second, whose own marker
    // is not reported, so `skill:a` is absent. At the start the path holds only `skills/a`. `up`
    // leads back to it and is listed without being entered. `top` leads to `skills`, which is not
    // on the path, so it is entered and `a` is met there as `a/b/top/a`; that folder is on the
    // path, and the walk stops.
    scanner::walk(lib / "skills", lib / "skills/a", CapabilityKind::Skill, source("lib", "Lib", lib), 1, items, errors);
    std::vector<std::string> walked;
    for (const auto& i : items) walked.push_back(i.id);
    // `walk` appends items as it meets them, and folder listings have no fixed order; the sorting
    // done by `scan_all` is missing here.
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, (std::vector<std::string>{"skill:a/b/top/a", "skill:a/b/up"}));
    EXPECT_TRUE(errors.empty());
}

// In ASCII `-` comes before `.` and `.` before `/`, hence `a-b.md`, `a.md`, `a/b.md`; capitals
// come before small letters, hence `B` before `a`. A comparison by path component or by locale
// would order these differently.
TEST(Scanner, SortsIdsByBytesAndKeepsFirstSeenOrderForEqualIds) {
    fs::path lib = home() / "lib";
    write_file(lib / "skills/a/SKILL.md", "x");
    write_file(lib / "skills/B/SKILL.md", "x");
    write_file(lib / "rules/a/b.md", "x");
    write_file(lib / "rules/a.md", "x");
    write_file(lib / "rules/a-b.md", "x");
    ScanResult r = scanner::scan_all({source("lib", "Lib", lib)});
    EXPECT_EQ(ids(r), (std::vector<std::string>{"rule:a-b.md", "rule:a.md", "rule:a/b.md", "skill:B", "skill:a"}));

    // Equal ids from two sources (hooks named alike by their manifests):
    // the first source's item stays first.
    fs::path other = home() / "other";
    const char* manifest = R"({"id": "same", "events": [{"name": "Stop"}], "command": "x"})";
    write_file(lib / "hooks/one/hook.json", manifest);
    write_file(other / "hooks/two/hook.json", manifest);
    ScanResult both = scanner::scan_all({source("o", "O", other), source("l", "L", lib)});
    // Five items from above and one hook from each source make seven; the two hooks come first, as
    // `hook` sorts before `rule`.
    ASSERT_EQ(both.items.size(), 7u);
    // The ids are equal, so only a sort that keeps the order of equal elements leaves the item of
    // `o`, passed first, in front.
    EXPECT_EQ(both.items[0].id, "hook:same");
    EXPECT_EQ(both.items[0].source_id, "o");
    EXPECT_EQ(both.items[1].source_id, "l");
}

// Root lists every folder whatever its mode, so the scan runs as nobody.
TEST(Scanner, UnlistableFolderIsOneErrorAndTheRestIsWalked) {
    fs::path lib = home() / "lib";
    write_file(lib / "skills/closed/inner/SKILL.md", "x");
    write_file(lib / "skills/open/SKILL.md", "x");
    write_file(lib / "agents/x.md", "x");
    vdeck_test::hand_over(lib);
    fs::permissions(lib / "skills/closed", fs::perms::none);
    // Errors and items are packed into one string, errors first, so that a single comparison
    // covers both lists.
    auto got = vdeck_test::run_unprivileged([&] {
        ScanResult r = scanner::scan_all({source("lib", "Lib", lib)});
        std::string out;
        for (const auto& e : r.errors) out += e.path.string() + "|" + e.message + "\n";
        for (const auto& i : r.items) out += i.id + "\n";
        return out;
    });
    // Access is restored before the possible skip, because GTEST_SKIP returns at once and an
    // ordinary user could not empty a folder without permissions.
    fs::permissions(lib / "skills/closed", fs::perms::owner_all);
    if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user";
    // The one error names the closed folder itself; the skill inside it is lost, while its
    // neighbour and the other kind are still listed.
    EXPECT_EQ(*got, (lib / "skills/closed").string() + "|Permission denied (os error 13)\nagent:x.md\nskill:open\n");
}
