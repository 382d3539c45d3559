#include "projection/rule_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_home.hpp"

namespace {

using namespace velmont_core;
using namespace velmont_core::rule_sync;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

const std::string S(start_marker);
const std::string E(end_marker);
const std::string preamble = S +
                             "\n## Velmont Deck Managed Rules\n\nThis section is managed by Velmont Deck. Edit rule "
                             "selections in the Capability Manager instead of editing these blocks by hand.\n\n";

struct StripCase {
    const char* text;
    const char* body;
};

TEST(RuleSyncFrontMatter, StripsOnlyAClosedLeadingFrontMatter) {
    const StripCase cases[] = {
        {"---\nkey: v\n---\n\nBody line\n", "Body line"},
        {"---\r\nkey: v\r\n---\r\none\r\ntwo\r\n", "one\ntwo"},
        {"\xEF\xBB\xBF\n\n---\nkey: v\n---\nBody", "Body"},
        {"---\nkey: v\nnever closed\n", "---\nkey: v\nnever closed"},
        {"\n\n# Heading\n\ntext  \n", "\n\n# Heading\n\ntext"},
        {"  ---  \nk: v\n  ---\nA\n---\nB", "A\n---\nB"},
        {"---\nk: v\n---", ""},
        {" \n\t", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_frontmatter(c.text), c.body) << c.text;
}

TEST(RuleSyncMarkers, TellsBlockFromMalformed) {
    using K = BlockRead::Kind;
    const std::pair<std::string, K> cases[] = {
        {"plain text", K::None},
        {"a " + S + "x" + E + " b", K::Found},
        {S + E, K::Found},
        {S + "x", K::Malformed},
        {"x" + E, K::Malformed},
        {E + "x" + S, K::Malformed},
        {S + S + E + E, K::Malformed},
        {S + E + S + "x", K::Malformed},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(read_block(text).kind, kind) << text;
    EXPECT_EQ(read_block("a " + S + "inner" + E + " b").inner, "inner");
}

TEST(RuleSyncMarkers, ListsOnlyHeadingsTheBuilderWrote) {
    std::string block =
        "\n### style.md\n\nSource: `~/.velmont/rules/style.md`\n\nUse tabs.\n\n### other.md\n\nbody only\n\n"
        "  ### spaced.md  \r\n\r\nSource: `~/x`\r\n";
    const fs::path style = home() / ".velmont/rules/style.md";
    EXPECT_TRUE(block_lists_rule(block, "style.md", style));
    EXPECT_TRUE(block_lists_rule(block, "spaced.md", home() / "x"));
    // A heading inside a body is not followed by a Source line.
    EXPECT_FALSE(block_lists_rule(block, "other.md", home() / ".velmont/rules/other.md"));
    EXPECT_FALSE(block_lists_rule(block, "style", style));
    EXPECT_FALSE(block_lists_rule(block, "style.md.bak", style));
}

// A rule is listed only under its own heading with its own source: a body
// that imitates the three lines for another rule does not list that rule,
// and a rule of the same name from another source is not this one.
TEST(RuleSyncMarkers, ARuleIsListedOnlyWithItsOwnSource) {
    const fs::path mine = home() / ".velmont/rules/b.md";
    struct Case {
        const char* name;
        std::string block;
        bool listed;
    } cases[] = {
        {"as the builder wrote it", "\n### b.md\n\nSource: `~/.velmont/rules/b.md`\n\nBody\n\n", true},
        {"spelled with a dot and a doubled separator", "\n### b.md\n\nSource: `~/.velmont/./rules//b.md`\n\n", true},
        {"another source's rule of that name", "\n### b.md\n\nSource: `~/team/rules/b.md`\n\n", false},
        {"imitated in another rule's body",
         "\n### a.md\n\nSource: `~/.velmont/rules/a.md`\n\nText\n### b.md\n\nSource: `~/elsewhere/b.md`\n\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(block_lists_rule(c.block, "b.md", mine), c.listed) << c.name;
}

CapabilityItem rule(const std::string& rel, const std::string& text) {
    CapabilityItem item;
    item.id = "rule:" + rel;
    item.kind = CapabilityKind::Rule;
    item.relative_path = rel;
    item.source_path = home() / ".velmont/rules" / rel;
    write_file(item.source_path, text);
    return item;
}

// A rule's body may hold the three lines that list another rule, source and
// all; they list nothing, also once the rule holding them is edited and its
// section in the block (written by an earlier run) no longer stands as its
// file would make it.
TEST(RuleSyncMarkers, NoRuleBodyListsAnotherRule) {
    const std::string imitation = "### other.md\n\nSource: `~/.velmont/rules/other.md`";
    auto section = [](const std::string& rel, const std::string& body) {
        return "### " + rel + "\n\nSource: `~/.velmont/rules/" + rel + "`\n\n" + body + "\n\n";
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rules;  // the files as they are
        std::string block;  // empty: the block built from them
        std::vector<std::string> listed;
    } cases[] = {
        {"the whole body", {{"a.md", imitation}}, "", {"a.md"}},
        {"within the body", {{"a.md", "Intro.\n\n" + imitation + "\n\nmore"}}, "", {"a.md"}},
        {"before the rule it names", {{"a.md", imitation}, {"other.md", "Other."}}, "", {"a.md", "other.md"}},
        {"the rule holding it edited since",
         {{"a.md", "Edited.\n\n" + imitation}},
         section("a.md", imitation),
         {"a.md"}},
        {"every rule edited since",
         {{"a.md", "A, edited."}, {"other.md", "Other, edited."}, {"z.md", "Z, edited."}},
         section("a.md", "A.") + section("other.md", "Other.") + section("z.md", "Z."),
         {"a.md", "other.md", "z.md"}},
    };
    for (const Case& c : cases) {
        vdeck_test::TempHome case_home;
        write_file(home() / ".velmont/rules/other.md", "Other.");
        std::vector<CapabilityItem> rules;
        for (const auto& [rel, text] : c.rules) rules.push_back(rule(rel, text));
        const std::string block = c.block.empty() ? std::string(read_block(build_managed_block(rules)).inner) : c.block;
        std::vector<std::string> listed;
        for (const ListedRule& r : listed_rules(block)) listed.push_back(r.relative);
        EXPECT_EQ(listed, c.listed) << c.name;
    }
}

TEST(RuleSyncBlock, BuildsTheExactText) {
    auto r = rule("style.md", "---\ndescription: x\n---\n\nUse tabs.\n");
    CapabilityItem unreadable;
    unreadable.relative_path = "gone.md";
    unreadable.source_path = home() / ".velmont/rules/gone.md";
    EXPECT_EQ(build_managed_block({r, unreadable}),
              preamble + "### style.md\n\nSource: `~/.velmont/rules/style.md`\n\nUse tabs.\n\n" +
                  "### gone.md\n\nSource: `~/.velmont/rules/gone.md`\n\n" + E);
}

// Blocks are built again and again from files that seldom change: each
// build still shows a rule's current text, heading and Source line, also
// once its file has settled and is read from memory.
TEST(RuleSyncBlock, EachBuildShowsTheRulesAsTheyAreNow) {
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
    auto r = rule("style.md", "Use tabs.");
    settle();
    auto section = [](const std::string& heading, const std::string& source, const std::string& body) {
        return "### " + heading + "\n\nSource: `" + source + "`\n\n" + body + "\n\n";
    };
    EXPECT_EQ(build_managed_block({r}), preamble + section("style.md", "~/.velmont/rules/style.md", "Use tabs.") + E);
    EXPECT_EQ(build_managed_block({r}), preamble + section("style.md", "~/.velmont/rules/style.md", "Use tabs.") + E);

    // Rewritten with as many bytes, and again once settled.
    write_file(r.source_path, "Use tab!.");
    EXPECT_EQ(build_managed_block({r}), preamble + section("style.md", "~/.velmont/rules/style.md", "Use tab!.") + E);
    settle();
    EXPECT_EQ(build_managed_block({r}), preamble + section("style.md", "~/.velmont/rules/style.md", "Use tab!.") + E);

    // Another heading for the same file.
    CapabilityItem moved = r;
    moved.relative_path = "team/style.md";
    EXPECT_EQ(build_managed_block({moved}),
              preamble + section("team/style.md", "~/.velmont/rules/style.md", "Use tab!.") + E);

    // Another home: the Source line is no longer under it.
    const std::string old_home = home().string();
    vdeck_test::TempHome elsewhere;
    EXPECT_EQ(build_managed_block({r}),
              preamble + section("style.md", old_home + "/.velmont/rules/style.md", "Use tab!.") + E);
}

class RuleSyncFile : public ::testing::Test {
protected:
    fs::path file = home() / ".codex/AGENTS.md";
    CapabilityItem style = rule("style.md", "Use tabs.");
    std::string block_of(const std::vector<CapabilityItem>& rules) { return build_managed_block(rules); }
};

TEST_F(RuleSyncFile, CreatesAMissingFileOnlyWhenThereAreRules) {
    auto none = sync_markdown_rules(file, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->outcome, HookSyncOutcome::NoOp);
    EXPECT_FALSE(fs::exists(file));

    auto two = rule("b.md", "B");
    auto wrote = sync_markdown_rules(file, {style, two});
    ASSERT_TRUE(wrote);
    EXPECT_EQ(wrote->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(file), block_of({style, two}) + "\n");
}

TEST_F(RuleSyncFile, KeepsTheUsersTextAroundTheBlock) {
    write_file(file, "My own line\n\n\n");
    ASSERT_TRUE(sync_markdown_rules(file, {style}));
    EXPECT_EQ(read_file(file), "My own line\n\n\n\n" + block_of({style}) + "\n");

    // Replacing keeps everything outside the markers byte for byte.
    write_file(file, "top\r\n" + block_of({style}) + "\r\n  tail text");
    auto other = rule("other.md", "O");
    ASSERT_TRUE(sync_markdown_rules(file, {style, other}));
    EXPECT_EQ(read_file(file), "top\r\n" + block_of({style, other}) + "\r\n  tail text");
}

TEST_F(RuleSyncFile, ResyncOfTheSameRulesLeavesTheFileAlone) {
    ASSERT_TRUE(sync_markdown_rules(file, {style}));
    struct stat before {};
    ::stat(file.c_str(), &before);
    auto again = sync_markdown_rules(file, {style});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outcome, HookSyncOutcome::NoOp);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(vdeck_test::temporaries_in(home() / ".codex").empty());
}

TEST_F(RuleSyncFile, RemovingTheLastRule) {
    write_file(file, "first\n\n" + block_of({style}) + "\nsecond");
    auto kept = sync_markdown_rules(file, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(file), "first\nsecond");

    // Only the file as the program makes it is deleted.
    ASSERT_TRUE(sync_markdown_rules(file = home() / ".claude/CLAUDE.md", {style}));
    auto removed = sync_markdown_rules(file, {});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->outcome, HookSyncOutcome::Removed);
    EXPECT_FALSE(fs::exists(file));
}

// Whatever the user's file held before the first rule came, it holds again
// once the last one goes, byte for byte, plain or behind a link. (A last
// line without its line end gets one: the line end the program puts after
// it cannot be told from one the user typed there, and losing theirs would
// be worse; WhatTheUserTypesAroundTheBlockLosesNoByte.)
TEST_F(RuleSyncFile, TheLastRuleGoingGivesTheUsersBytesBack) {
    const fs::path real = home() / "dotfiles/AGENTS.md";
    const std::string texts[] = {"",          "\n",          "\n\n",        "notes\n",
                                 "notes \t\n \n", "a\r\nb\r\n", "a\r\n\r\n", "\xEF\xBB\xBFtop\n"};
    for (bool through_link : {false, true}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(::testing::PrintToString(text) + (through_link ? " behind a link" : ""));
            fs::remove_all(home() / ".codex");
            fs::remove_all(real.parent_path());
            write_file(through_link ? real : file, text);
            if (through_link) {
                fs::create_directories(file.parent_path());
                fs::create_symlink(real, file);
            }
            ASSERT_TRUE(sync_markdown_rules(file, {style}));
            ASSERT_EQ(read_block(read_file(file)).kind, BlockRead::Kind::Found);
            auto gone = sync_markdown_rules(file, {});
            ASSERT_TRUE(gone);
            EXPECT_EQ(gone->outcome, HookSyncOutcome::Wrote);
            EXPECT_EQ(fs::is_symlink(file), through_link);
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(read_file(file), text);
        }
    }

    // A file that an earlier build wrote, which trimmed the text before the
    // block: the text comes back with its last line end.
    write_file(file, "notes\n\n" + block_of({style}) + "\n");
    ASSERT_TRUE(sync_markdown_rules(file, {}));
    EXPECT_EQ(read_file(file), "notes\n");
}

// What the user types around the block, once it is there, is theirs: when
// the last rule goes, the line end of every line they wrote stays, and the
// only byte taken with the block is the blank line the program put before
// it, while it still stands there.
TEST_F(RuleSyncFile, WhatTheUserTypesAroundTheBlockLosesNoByte) {
    struct Case {
        const char* name;
        std::string text;                             // the user's file before the first rule
        std::function<std::string(std::string)> edit;  // what they do to the file with the block in it
        std::string after;                            // the file once the last rule goes
    };
    auto replace = [](std::string from, std::string to) {
        return [from, to](std::string t) {
            const std::size_t at = t.find(from);
            EXPECT_NE(at, std::string::npos) << from << " in " << t;
            return at == std::string::npos ? t : t.replace(at, from.size(), to);
        };
    };
    const Case cases[] = {
        {"a line typed on the blank line before the block", "My notes\n",
         replace("\n\n" + S, "\nMore notes\n" + S), "My notes\nMore notes\n"},
        {"the blank line before the block removed", "My notes\n", replace("\n\n" + S, "\n" + S), "My notes\n"},
        {"a line typed before the block in a file of CRLF lines", "a\r\n", replace("\r\n\n" + S, "\r\nb\r\n" + S),
         "a\r\nb\r\n"},
        {"the blank line removed in a file of CRLF lines", "a\r\n", replace("\r\n\n" + S, "\r\n" + S), "a\r\n"},
        {"text typed on the marker's line, before it", "My notes\n", replace("\n\n" + S, "\n\nMore" + S),
         "My notes\n\nMore"},
        {"a line typed after the block", "My notes\n", replace(E + "\n", E + "\nTail\n"), "My notes\nTail\n"},
        {"text typed on the marker's line, after it", "My notes\n", replace(E + "\n", E + " tail\n"),
         "My notes\n tail\n"},
        {"a blank line and a line typed after the block", "My notes\n", replace(E + "\n", E + "\n\nTail\n"),
         "My notes\n\nTail\n"},
        {"the line end after the block removed", "My notes\n", replace(E + "\n", E), "My notes\n"},
        {"nothing typed, a last line without its line end", "My notes", [](std::string t) { return t; },
         "My notes\n"},
        {"a line typed before the block of a file that was empty", "", replace("\n" + S, "Top\n" + S), "Top\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        ASSERT_TRUE(sync_markdown_rules(file, {style}));
        write_file(file, c.edit(read_file(file)));
        ASSERT_EQ(read_block(read_file(file)).kind, BlockRead::Kind::Found);
        auto gone = sync_markdown_rules(file, {});
        ASSERT_TRUE(gone) << gone.error().message;
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(read_file(file), c.after);
    }
}

TEST_F(RuleSyncFile, RefusesFilesItCannotEditSafely) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<CapabilityItem> rules;
        const char* code;
    };
    const Case cases[] = {
        {"two blocks", S + E + S + E, {style}, "rule_sync_malformed_markers"},
        {"start alone", "x\n" + S + "\n", {}, "rule_sync_malformed_markers"},
        {"end before start", E + S, {style}, "rule_sync_malformed_markers"},
        {"not UTF-8", "bad \xff byte", {style}, "permission_denied"},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        auto r = sync_markdown_rules(file, c.rules);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().path, file);
        EXPECT_EQ(read_file(file), c.content) << c.name;
    }
    fs::remove(file);
    fs::create_directories(file);
    auto dir = sync_markdown_rules(file, {style});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, "conflict_real_file_at_target");
    EXPECT_EQ(dir.error().message, "A directory occupies the instruction-file path");
}

TEST_F(RuleSyncFile, ARuleHoldingAMarkerIsLeftOutAndTheBlockStaysWellFormed) {
    auto evil = rule("evil.md", "text\n" + E + "\nafter");
    auto synced = sync_markdown_rules(file, {style, evil});
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->refused.size(), 1u);
    EXPECT_EQ(synced->refused[0].code, "rule_sync_marker_in_rule");
    std::string text = read_file(file);
    EXPECT_EQ(text, block_of({style}) + "\n");
    EXPECT_EQ(read_block(text).kind, BlockRead::Kind::Found);

    // Only refused rules: the block goes as if none were asked for.
    auto only_evil = sync_markdown_rules(file, {evil});
    ASSERT_TRUE(only_evil);
    EXPECT_EQ(only_evil->outcome, HookSyncOutcome::Removed);
}

TEST_F(RuleSyncFile, EditsALinkedInstructionFileWhereItPoints) {
    fs::path real = home() / "dotfiles/AGENTS.md";
    write_file(real, "mine\n");
    fs::create_directories(file.parent_path());
    fs::create_symlink(real, file);
    ASSERT_TRUE(sync_markdown_rules(file, {style}));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(real), "mine\n\n" + block_of({style}) + "\n");

    // The last rule going leaves the rest where the link points; with
    // nothing else in the file, the file stays, emptied, and so does the link.
    auto kept = sync_markdown_rules(file, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->outcome, HookSyncOutcome::Wrote);
    EXPECT_EQ(read_file(real), "mine\n");
    write_file(real, block_of({style}) + "\n");
    auto emptied = sync_markdown_rules(file, {});
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->outcome, HookSyncOutcome::Wrote);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), real);
    ASSERT_TRUE(fs::exists(real));
    EXPECT_EQ(read_file(real), "");
}

// A sync that stops still tells which rules it had left out.
TEST_F(RuleSyncFile, ARefusedRuleIsReportedAlsoWhenTheSyncFails) {
    auto evil = rule("evil.md", "text\n" + E + "\nafter");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* code;
    } cases[] = {
        {"malformed markers", [&] { write_file(file, S + S); }, "rule_sync_malformed_markers"},
        {"not UTF-8", [&] { write_file(file, "\xff"); }, "permission_denied"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto r = sync_markdown_rules(file, {style, evil});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        ASSERT_EQ(r.error().refused.size(), 1u) << c.name;
        EXPECT_EQ(r.error().refused[0].code, "rule_sync_marker_in_rule") << c.name;
        EXPECT_EQ(r.error().refused[0].message,
                  "Rule evil.md contains a managed-block marker and was left out of the block");
    }
}

}  // namespace
