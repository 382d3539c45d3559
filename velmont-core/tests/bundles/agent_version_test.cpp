/*
 * Checks the version string computed from a suite and the capabilities it refers to. References
 * are resolved against the scanned items, the files behind them are fingerprinted, and the outcome
 * joins the suite's identity fields in twelve hex digits. The tests change one thing at a time to
 * see what counts, compare fixed versions over a difficult library, and count read calls to see
 * that a shared Fingerprints reads a capability once. Sharing and listings handed over by the scan
 * may save work but must not alter a version.
 */
#include "bundles/agent_version.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "json/parse.hpp"
#include "library/scanner.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace velmont_core;
using agent_version::resolve_caps;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

// Computes without a shared Fingerprints, so the files are read afresh and changes made between
// two calls are seen.
std::string version_of(const SuiteDefinition& suite, const std::vector<CapabilityItem>& items) {
    return agent_version::agent_version(suite, items);
}

// The id and name are part of the version, so changing them here breaks the fixed versions below.
SuiteDefinition demo(std::vector<SuiteCapabilityRef> caps = {}) {
    SuiteDefinition s;
    s.id = "s1";
    s.name = "Demo";
    s.capabilities = std::move(caps);
    return s;
}

// Makes an item without a scan, so a test can choose its path and source freely, even a path where
// nothing lies.
CapabilityItem item(std::string id, fs::path path, std::string source_id = "lib", SourceRef source = {"~/lib", "lib"}) {
    CapabilityItem i;
    i.id = std::move(id);
    i.source_path = std::move(path);
    i.source_id = std::move(source_id);
    i.source = std::move(source);
    return i;
}

// A library whose skills hold what a fingerprint must walk with care: links
// inside and at the capability's own path, a folder nested deeper than the
// scan lists, an archived folder, names that are not UTF-8, a named pipe,
// a nested skill, files of one read buffer and more; and, for a user
// without root's rights, entries that cannot be opened, listed or examined.
struct TrickyLibrary {
    fs::path lib = home() / "lib";
    // Ids without their kind, in the order versions prints them. The fixed texts below depend on
    // this order.
    std::vector<std::string> names{"arch", "big", "deep", "linked", "nested", "nested/inner", "odd", "pipe", "plain"};

    TrickyLibrary() {
        const fs::path skills = lib / "skills";
        write_file(skills / "plain/SKILL.md", "plain");
        write_file(skills / "plain/notes.md", "notes");
        write_file(skills / "plain/scripts/run.sh", "run");
        write_file(skills / "plain/.DS_Store", "finder");
        fs::create_directories(skills / "plain/empty");
        write_file(home() / "outside.txt", "outside");
        fs::create_symlink("../../../../outside.txt", skills / "plain/data");
        // The text of the link is relative, so it is the same wherever the test's home lies.
        fs::create_directory_symlink("scripts", skills / "plain/to-scripts");
        fs::path deep = skills / "deep";
        write_file(deep / "SKILL.md", "deep");
        for (int level = 0; level < 18; ++level) deep /= "d";
        write_file(deep / "leaf.txt", "leaf");
        write_file(skills / "arch/SKILL.md", "arch");
        write_file(skills / "arch/__archived__/old.md", "old");
        write_file(skills / "odd/SKILL.md", "odd");
        write_file(skills / "odd/\xff.txt", "not utf-8");
        write_file(skills / "odd/\xfe/inside.txt", "inside");
        write_file(home() / "elsewhere/linked/SKILL.md", "linked");
        write_file(home() / "elsewhere/linked/ref.md", "ref");
        // Here the skill's own folder is the link; its files live outside the library.
        fs::create_directory_symlink("../../elsewhere/linked", skills / "linked");
        // Opening a named pipe for reading waits for a writer, and there is none here: a walk that
        // opened the queue would hang.
        write_file(skills / "pipe/SKILL.md", "pipe");
        ::mkfifo((skills / "pipe/queue").c_str(), 0600);
        write_file(skills / "nested/SKILL.md", "nested");
        write_file(skills / "nested/inner/SKILL.md", "inner");
        write_file(skills / "big/SKILL.md", std::string(8192, 'b'));
        std::string twice, longer;
        // The letters repeat every 26 bytes and 8192 leaves a remainder of 2, so the second block
        // of 8192 starts with c, not a. A block hashed twice or out of order would therefore
        // change the version.
        for (int i = 0; i < 16384; ++i) twice.push_back(static_cast<char>('a' + i % 26));
        for (int i = 0; i < 20000; ++i) longer.push_back(static_cast<char>('A' + i % 26));
        write_file(skills / "big/twice.md", twice);
        write_file(skills / "big/longer.md", longer);
        write_file(lib / "rules/style.md", "tabs");
    }

    // Entries a user without root's rights cannot open, list or look into.
    void lock() {
        // Call this after the checks that expect only the common skills, since it adds one to
        // names. The permissions are taken away last, once the files are written and the library
        // handed over.
        const fs::path locked = lib / "skills/locked";
        write_file(locked / "SKILL.md", "locked");
        write_file(locked / "private.md", "private");
        write_file(locked / "secret/hidden.md", "hidden");
        write_file(locked / "blind/a.md", "a");
        write_file(locked / "blind/sub/b.md", "b");
        vdeck_test::hand_over(lib);
        fs::permissions(locked / "private.md", fs::perms::none);
        fs::permissions(locked / "secret", fs::perms::none);
        // Read without search permission: the names in the folder can be listed, but the entries
        // cannot be examined or entered.
        fs::permissions(locked / "blind", fs::perms::owner_read);
        names.push_back("locked");
    }

    // "name version" per capability alone, then the suite of all of them.
    // `shared`: every version through one Fingerprints over the folders
    // the scan listed, as `vdeck agents list` computes them.
    std::string versions(bool shared) const {
        // Fingerprints is given a pointer to these listings, so they are declared first and
        // outlive it. The scan fills them only when shared is set.
        tree_walk::Listings listed;
        const std::vector<CapabilityItem> items =
            scanner::scan_all({SourceConfig{"", "Lib", lib}}, {.listed = shared ? &listed : nullptr}).items;
        agent_version::Fingerprints fingerprints(&listed);
        // With shared set, the same Fingerprints serves the single suites and then the joint one,
        // so the last version is computed from capabilities already seen.
        auto version = [&](const SuiteDefinition& suite) {
            return shared ? agent_version::agent_version(suite, items, &fingerprints) : version_of(suite, items);
        };
        std::string out;
        SuiteDefinition all = demo();
        for (const std::string& name : names) {
            SuiteDefinition one = demo({{"skill:" + name, std::nullopt}});
            all.capabilities.push_back({"skill:" + name, std::nullopt});
            out += name + " " + version(one) + "\n";
        }
        // The rule gets no line of its own and counts in the joint suite alone.
        all.capabilities.push_back({"rule:style.md", std::nullopt});
        out += "all " + version(all) + "\n";
        return out;
    }
};

TEST(AgentVersion, TheDocumentedExamples) {
    // Keys come out sorted and null values stay in, so the order in which fields were written
    // cannot change a version.
    EXPECT_EQ(agent_version::canonical_json(*json::parse(R"({"name":"Demo","id":"s1","description":null,"agent":null})")),
              R"({"agent":null,"description":null,"id":"s1","name":"Demo"})");
    EXPECT_EQ(version_of(demo(), {}), "26aae3c30512");
    // A reference that finds nothing still counts: this differs from the empty suite above.
    EXPECT_EQ(version_of(demo({{"skill:absent", std::nullopt}}), {}), "3e18f75f6030");
}

TEST(AgentVersion, ReferencesResolveOncePerIdInIdOrder) {
    const std::vector<CapabilityItem> items{
        item("skill:b", home() / "b", "velmont-deck"),  // built-in: never matched
        item("skill:a", home() / "a", "lib", {"~/moved", "lib"}),
        item("skill:c", home() / "c1", "one", {"~/one", "one"}),
        item("skill:c", home() / "c2", "two", {"~/two", "two"}),
    };
    // Five references to three ids. For skill:c the first names a folder that no item has, the
    // second matches the item from two although its relHome differs, and the third names no
    // source. The second therefore decides, and items[3] is the result.
    SuiteDefinition s = demo({{"skill:c", SourceRef{"~/gone", "gone"}},
                              {"skill:b", std::nullopt},
                              {"skill:a", SourceRef{"~/lib", "lib"}},
                              {"skill:c", SourceRef{"~/elsewhere", "two"}},
                              {"skill:c", std::nullopt}});
    auto resolved = resolve_caps(s, items);
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0].id, "skill:a");
    // Resolved entries point into the caller's vector, so it must stay alive and unchanged while
    // they are in use.
    EXPECT_EQ(resolved[0].item, &items[1]);  // same folder, other relHome
    EXPECT_EQ(resolved[1].id, "skill:b");
    EXPECT_EQ(resolved[1].item, nullptr);
    EXPECT_EQ(resolved[2].id, "skill:c");
    EXPECT_EQ(resolved[2].item, &items[3]);  // the first reference that matched

    SuiteDefinition built_in_only = demo({{"skill:b", std::nullopt}});
    SuiteDefinition absent = demo({{"skill:b", std::nullopt}});
    // A built-in capability is treated as a missing one, so having it among the items makes no
    // difference.
    EXPECT_EQ(version_of(built_in_only, items), version_of(absent, {}));
}

TEST(AgentVersion, FollowsWhatTheCapabilitiesHoldAndNothingElse) {
    const fs::path skill = home() / "lib/skills/pdf";
    const fs::path rule = home() / "lib/rules/style.md";
    // Puts the same tree back before each case, so that one change cannot leak into the next. The
    // folder outside is rebuilt too, because one case writes there.
    auto reset = [&] {
        fs::remove_all(home() / "lib");
        fs::remove_all(home() / "outside");
        write_file(skill / "SKILL.md", "pdf");
        write_file(skill / "scripts/run.sh", "run");
        write_file(rule, "tabs");
        write_file(home() / "outside/data.txt", "data");
        fs::create_symlink(home() / "outside/data.txt", skill / "data");
    };
    const std::vector<CapabilityItem> items{item("skill:pdf", skill), item("rule:style.md", rule)};
    const SuiteDefinition suite = demo({{"skill:pdf", std::nullopt}, {"rule:style.md", std::nullopt}});
    reset();
    const std::string base = version_of(suite, items);
    EXPECT_EQ(base.size(), 12u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

    struct Case {
        std::string name;
        std::function<void()> change;
        // Whether the version must differ from the base after the change.
        bool changes;
    };
    const std::vector<Case> cases{
        {"nothing", [] {}, false},
        {"one byte of a file", [&] { write_file(skill / "SKILL.md", "pdF"); }, true},
        {"the rule file", [&] { write_file(rule, "spaces"); }, true},
        {"a renamed file", [&] { fs::rename(skill / "scripts/run.sh", skill / "scripts/go.sh"); }, true},
        {"an empty sub-folder", [&] { fs::create_directory(skill / "empty"); }, true},
        {"a re-pointed link", [&] {
             // The new target does not exist, so what counts must be where the link points, not
             // what can be read through it.
             fs::remove(skill / "data");
             fs::create_symlink(home() / "outside/other.txt", skill / "data");
         }, true},
        {"content behind a link", [&] { write_file(home() / "outside/data.txt", "changed"); }, false},
        {"a .DS_Store file", [&] { write_file(skill / "scripts/.DS_Store", "finder"); }, false},
        {"times and permissions", [&] {
             // Both are set to values the reset does not give, and the content stays the same.
             fs::last_write_time(skill / "SKILL.md", fs::file_time_type::clock::now() - std::chrono::hours(5));
             fs::permissions(rule, fs::perms::owner_read);
         }, false},
        {"a capability that went", [&] { fs::remove(rule); }, true},
    };
    for (const Case& c : cases) {
        reset();
        c.change();
        EXPECT_EQ(version_of(suite, items) != base, c.changes) << c.name;
    }

    reset();
    // References in another order, one of them twice, come to the same resolved list. The base
    // mark and the two times are no part of the identity either.
    SuiteDefinition reordered = demo({{"rule:style.md", std::nullopt}, {"skill:pdf", std::nullopt}, {"skill:pdf", std::nullopt}});
    reordered.is_base = true;
    reordered.created_at = "2020-01-01T00:00:00Z";
    reordered.updated_at = "2030-01-01T00:00:00Z";
    EXPECT_EQ(version_of(reordered, items), base);

    std::vector<CapabilityItem> invalid = items;
    // What the scan thought of an item does not count, only its id and what lies at its path.
    invalid[0].valid = false;
    invalid[0].validation_errors = {"broken"};
    EXPECT_EQ(version_of(suite, invalid), base);

    // Reached through a link, a capability folder is walked as the folder.
    fs::create_directory_symlink(skill, home() / "linked-pdf");
    std::vector<CapabilityItem> through_link = items;
    through_link[0].source_path = home() / "linked-pdf";
    EXPECT_EQ(version_of(suite, through_link), base);
}

// Bundles and harnesses compare versions: these are the versions this
// library has always had, however the folders were read.
TEST(AgentVersion, AreTheSameWhetherTheScanListedTheFoldersOrNot) {
    // Expected versions are written out rather than computed, so a change that shifts both ways of
    // reading alike is still caught. A new entry in the tricky library alters the joint version as
    // well.
    TrickyLibrary lib;
    const std::string common =
        "arch 9564bb3860cd\nbig bd8bd960c59b\ndeep 50d541a814e0\nlinked 819b7728ac9c\nnested 025e3c53a85f\nnested/inner eca0ca013e6b\n"
        "odd 64d977c96c94\npipe d514f4f9e206\nplain 47d85732d701\n";
    EXPECT_EQ(lib.versions(false), common + "all a83ac54ad5f1\n");
    EXPECT_EQ(lib.versions(true), common + "all a83ac54ad5f1\n");

    lib.lock();
    // Root can read whatever the permissions say, so the locked skill shows its effect only under
    // another user. Both ways run there, and the line of dashes parts their results.
    auto locked = vdeck_test::run_unprivileged([&] { return lib.versions(false) + "--\n" + lib.versions(true); });
    if (!locked) GTEST_SKIP() << "cannot run as another user";
    // The common lines must stay as they were: the locked skill adds its own line and changes the
    // joint version.
    const std::string expected = common + "locked ff86cea0534d\nall 778b3b6831a4\n";
    EXPECT_EQ(*locked, expected + "--\n" + expected);
}

// The read calls the process has made so far.
uint64_t read_calls() {
    // The file holds pairs of a key and a number, and the loop takes them in turn until the wanted
    // key. Where it cannot be read the result is 0, so differences are 0 too and the comparison
    // below holds without proving anything.
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        uint64_t n = 0;
        io >> n;
        if (key == "syscr:") return n;
    }
    return 0;
}

TEST(AgentVersion, SuitesOfOneRunReadEachCapabilityOnce) {
    std::vector<CapabilityItem> items;
    std::vector<SuiteCapabilityRef> refs;
    for (int c = 0; c < 10; ++c) {
        const std::string name = "skill-" + std::to_string(c);
        write_file(home() / "lib/skills" / name / "SKILL.md", "body " + std::to_string(c));
        write_file(home() / "lib/skills" / name / "scripts/run.sh", "run");
        items.push_back(item("skill:" + name, home() / "lib/skills" / name));
        refs.push_back({"skill:" + name, std::nullopt});
    }
    write_file(home() / "lib/rules/style.md", "tabs");
    items.push_back(item("rule:style.md", home() / "lib/rules/style.md"));
    std::vector<SuiteDefinition> suites;
    for (int s = 0; s < 20; ++s) {
        SuiteDefinition suite = demo(refs);
        suite.id = "suite-" + std::to_string(s);
        // Suites with an odd number also hold the rule, so the shared Fingerprints meets both
        // suites that have it and suites that lack it.
        if (s % 2) suite.capabilities.push_back({"rule:style.md", std::nullopt});
        suites.push_back(std::move(suite));
    }
    std::vector<std::string> alone;
    // Computed one by one beforehand, as the answer the shared run has to reproduce.
    for (const SuiteDefinition& suite : suites) alone.push_back(version_of(suite, items));

    agent_version::Fingerprints shared;
    const uint64_t before = read_calls();
    std::vector<std::string> together;
    // Twenty suites refer to the same ten skills. Without sharing, this loop would read them
    // twenty times over.
    for (const SuiteDefinition& suite : suites) together.push_back(agent_version::agent_version(suite, items, &shared));
    const uint64_t shared_reads = read_calls() - before;
    EXPECT_EQ(together, alone);

    const uint64_t one_before = read_calls();
    (void)version_of(suites[1], items);
    // Suite 1 is one of the odd ones and so holds every capability there is. Reading it once is
    // the measure for all twenty, with 4 calls to spare; the counter's own reads fall into both
    // spans.
    const uint64_t one_suite_reads = read_calls() - one_before;
    EXPECT_LE(shared_reads, one_suite_reads + 4);
}

TEST(AgentVersion, TheIdentityFieldsCount) {
    const std::string base = version_of(demo(), {});
    SuiteDefinition described = demo();
    // An empty description is not the same as none, and below, an agent block with nothing in it
    // is not the same as no block.
    described.description = "";
    SuiteDefinition renamed = demo();
    renamed.name = "Demo2";
    SuiteDefinition agent = demo();
    agent.agent = AgentSpec{};
    SuiteDefinition cli = demo();
    cli.agent = AgentSpec{std::nullopt, std::nullopt, {"gh"}};
    std::set<std::string> versions{base};
    for (const SuiteDefinition& s : {described, renamed, agent, cli}) versions.insert(version_of(s, {}));
    // Base and four variants: five entries in the set mean that no two of them share a version,
    // not merely that each differs from the base.
    EXPECT_EQ(versions.size(), 5u);
}

}  // namespace
