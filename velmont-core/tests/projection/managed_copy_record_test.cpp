#include "projection/managed_copy_record.hpp"

#include <gtest/gtest.h>

#include "base/managed_copy.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
using namespace velmont_core::managed_copy;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

class ManagedRecordTest : public ::testing::Test {
protected:
    fs::path root = home() / ".claude/agents";
    fs::path lib = home() / ".velmont";
    fs::path record_file = root / ".velmont-deck-managed.json";
};

TEST_F(ManagedRecordTest, AnythingButAVersionOneObjectReadsEmpty) {
    const char* broken[] = {
        "[]",
        "[1, {}]",
        "{\"version\": 2, \"entries\": {}}",
        "{\"version\": 1}",
        "{\"version\": -1, \"entries\": {}}",
        "{\"version\": 1, \"entries\": {\"a\": {\"itemId\": \"x\", \"sourcePath\": \"/s\"}}}",
        "{\"version\": 1, \"entries\": {\"a\": [\"x\", \"/s\", \"h\"]}}",
        "{\"version\": 1, \"version\": 1, \"entries\": {}}",
        "{\"version\": 1, \"entries\": {}} trailing",
        "{not json",
    };
    for (const char* text : broken) {
        write_file(record_file, text);
        EXPECT_TRUE(read_manifest(root).entries.empty()) << text;
    }
    write_file(record_file,
               "{\"version\": 1, \"extra\": true, \"entries\": {"
               "\"a.md\": {\"itemId\": \"old\", \"sourcePath\": \"/s\", \"sourceHash\": \"h\"},"
               "\"a.md\": {\"itemId\": \"new\", \"sourcePath\": \"/s\", \"sourceHash\": \"h\"}}}");
    EXPECT_EQ(read_manifest(root).entries.at("a.md").item_id, "new");
}

// The copies a record lists stay the program's only while the record
// reads: one that does not is never written over, and nothing is copied
// into or removed from its folder, until the user mends or removes it.
TEST_F(ManagedRecordTest, ARecordThatDoesNotReadIsNeverWrittenOver) {
    write_file(lib / "agents/x.md", "X");
    write_file(root / "old.md", "X");
    const char* unreadable[] = {
        "{not json",
        "[]",
        "{\"version\": 2, \"entries\": {}}",
        "{\"version\": 1, \"entries\": {}} trailing",
    };
    for (const char* text : unreadable) {
        write_file(record_file, text);
        EXPECT_FALSE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md")) << text;
        EXPECT_FALSE(write_managed_content("x", root / "x.toml", root, "agent:x.md", lib / "agents/x.md")) << text;
        EXPECT_FALSE(remove_managed_copy(root / "old.md", root)) << text;
        EXPECT_FALSE(prune_other_paths_for_item(root, "agent:x.md", root / "x.md")) << text;
        EXPECT_EQ(read_file(record_file), text);
        EXPECT_FALSE(fs::exists(root / "x.md")) << text;
        EXPECT_FALSE(fs::exists(root / "x.toml")) << text;
        EXPECT_TRUE(fs::exists(root / "old.md")) << text;
    }
    fs::remove(record_file);
    EXPECT_TRUE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md"));
    EXPECT_EQ(read_manifest(root).entries.size(), 1u);
}

TEST_F(ManagedRecordTest, KeysAreRelativeToTheRoot) {
    EXPECT_EQ(entry_key(root, root / "x.md"), "x.md");
    EXPECT_EQ(entry_key(root, root / "sub//y.md"), "sub/y.md");
    EXPECT_EQ(entry_key(root / "", root / "./z"), "z");
    EXPECT_EQ(entry_key(root, "/elsewhere/x.md"), "/elsewhere/x.md");
}

TEST_F(ManagedRecordTest, WritesTheRecordPrettyAndSorted) {
    write_file(lib / "agents/b.md", "B");
    write_file(lib / "agents/a.md", "A");
    ASSERT_TRUE(write_managed_copy(lib / "agents/b.md", root / "sub/b.md", root, "agent:b.md"));
    ASSERT_TRUE(write_managed_copy(lib / "agents/a.md", root / "a.md", root, "agent:a.md"));
    EXPECT_EQ(read_file(record_file),
              "{\n  \"version\": 1,\n  \"entries\": {\n    \"a.md\": {\n      \"itemId\": \"agent:a.md\",\n"
              "      \"sourcePath\": \"" + (lib / "agents/a.md").string() + "\",\n      \"sourceHash\": \"" +
                  hash_bytes("A") + "\"\n    },\n    \"sub/b.md\": {\n      \"itemId\": \"agent:b.md\",\n"
              "      \"sourcePath\": \"" + (lib / "agents/b.md").string() + "\",\n      \"sourceHash\": \"" +
                  hash_bytes("B") + "\"\n    }\n  }\n}");
    EXPECT_EQ(read_file(root / "a.md"), "A");
    EXPECT_TRUE(vdeck_test::temporaries_in(root).empty());

    ASSERT_TRUE(remove_managed_copy(root / "a.md", root));
    ASSERT_TRUE(remove_managed_copy(root / "never-recorded.md", root));
    EXPECT_TRUE(fs::exists(record_file));
    ASSERT_TRUE(remove_managed_copy(root / "sub/b.md", root));
    EXPECT_FALSE(fs::exists(record_file));
}

// The record and the copies stand in a tool's folder, where a link is not
// how the user keeps the program's file: it gives way, never written through.
TEST_F(ManagedRecordTest, ALinkAtTheRecordOrACopyIsReplacedNotWrittenThrough) {
    write_file(home() / "victim", "keep");
    write_file(lib / "agents/a.md", "A");
    fs::create_directories(root);
    fs::create_symlink(home() / "victim", record_file);
    fs::create_symlink(home() / "victim", root / "a.md");
    ASSERT_TRUE(write_managed_copy(lib / "agents/a.md", root / "a.md", root, "agent:a.md"));
    EXPECT_EQ(read_file(home() / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(record_file));
    EXPECT_FALSE(fs::is_symlink(root / "a.md"));
    EXPECT_EQ(read_file(root / "a.md"), "A");
    EXPECT_EQ(read_entry(root, root / "a.md")->item_id, "agent:a.md");
}

TEST_F(ManagedRecordTest, AFolderCopyReplacesTheOldFolder) {
    fs::path skill = lib / "skills/pdf";
    write_file(skill / "SKILL.md", "skill");
    write_file(root / "pdf/only-in-old.txt", "old");
    ASSERT_TRUE(write_managed_copy(skill, root / "pdf", root, "skill:pdf"));
    EXPECT_FALSE(fs::exists(root / "pdf/only-in-old.txt"));
    EXPECT_EQ(read_file(root / "pdf/SKILL.md"), "skill");
    EXPECT_EQ(read_entry(root, root / "pdf")->source_hash, hash_bytes("skill"));

    fs::path bare = lib / "skills/bare";
    write_file(bare / "notes.txt", "n");
    ASSERT_TRUE(write_managed_copy(bare, root / "bare", root, "skill:bare"));
    EXPECT_EQ(read_entry(root, root / "bare")->source_hash, "");
}

TEST_F(ManagedRecordTest, WrittenContentRecordsTheSourceHash) {
    write_file(lib / "agents/r.md", "markdown");
    ASSERT_TRUE(write_managed_content("converted", root / "r.toml", root, "agent:r.md", lib / "agents/r.md"));
    EXPECT_EQ(read_file(root / "r.toml"), "converted");
    EXPECT_EQ(read_entry(root, root / "r.toml")->source_hash, hash_bytes("markdown"));
}

TEST_F(ManagedRecordTest, PruneRemovesOlderCopiesAndTheFoldersTheyLeaveEmpty) {
    write_file(lib / "agents/x.md", "X");
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "deep/er/x.md", root, "agent:x.md"));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "kept/x.md", root, "agent:x.md"));
    write_file(root / "kept/user.md", "mine");
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "kept/again.md", root, "agent:x.md"));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md"));

    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:x.md", root / "x.md"));
    EXPECT_FALSE(fs::exists(root / "deep"));
    EXPECT_TRUE(fs::exists(root / "kept/user.md"));
    EXPECT_FALSE(fs::exists(root / "kept/again.md"));
    EXPECT_TRUE(fs::exists(root / "x.md"));
    ASSERT_EQ(read_manifest(root).entries.size(), 1u);
    EXPECT_TRUE(read_manifest(root).entries.contains("x.md"));
}

TEST_F(ManagedRecordTest, PruneNeverActsOutsideItsRoot) {
    fs::path outside = home() / "precious";
    write_file(outside / "keep.md", "keep");
    write_file(home() / "sibling.md", "keep");
    fs::create_directories(root);
    fs::create_symlink(outside, root / "linked");
    auto entry = [](const char* id) {
        return std::string("{\"itemId\": \"") + id + "\", \"sourcePath\": \"/s\", \"sourceHash\": \"\"}";
    };
    write_file(record_file, "{\"version\": 1, \"entries\": {"
                            "\"../sibling.md\": " + entry("agent:x") + ", "
                            "\"" + (outside / "keep.md").string() + "\": " + entry("agent:x") + ", "
                            "\"linked/keep.md\": " + entry("agent:x") + ", "
                            "\"./x.md\": " + entry("agent:x") + "}}");
    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:x", root / "new.md"));
    EXPECT_EQ(read_file(home() / "sibling.md"), "keep");
    EXPECT_EQ(read_file(outside / "keep.md"), "keep");
}

TEST_F(ManagedRecordTest, ABatchPrunesByTheEntriesAsTheyNowStand) {
    write_file(lib / "agents/x.md", "X");
    write_file(lib / "agents/y.md", "Y");
    RecordBook book;
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "old/x.md", root, "agent:x.md", book));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "shared.md", root, "agent:x.md", book));
    // The same target rewritten for another capability now belongs to it.
    ASSERT_TRUE(write_managed_copy(lib / "agents/y.md", root / "shared.md", root, "agent:y.md", book));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md", book));
    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:x.md", root / "x.md", book));
    EXPECT_FALSE(fs::exists(root / "old"));
    EXPECT_EQ(read_file(root / "shared.md"), "Y");
    ASSERT_TRUE(remove_managed_copy(root / "shared.md", root, book));
    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:y.md", root / "y.md", book));
    ASSERT_TRUE(book.flush(root));
    ASSERT_EQ(read_manifest(root).entries.size(), 1u);
    EXPECT_EQ(read_manifest(root).entries.at("x.md").item_id, "agent:x.md");
}

TEST_F(ManagedRecordTest, AFailingPruneLeavesTheRecordAsItWas) {
    write_file(lib / "agents/x.md", "X");
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "a/x.md", root, "agent:x.md"));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "b.md", root, "agent:x.md"));
    std::string before = read_file(record_file);
    // A file where the recorded path expects a folder makes the removal fail.
    fs::remove_all(root / "a");
    write_file(root / "a", "blocking file");
    auto pruned = prune_other_paths_for_item(root, "agent:x.md", root / "b.md");
    ASSERT_FALSE(pruned);
    EXPECT_EQ(read_file(record_file), before);
}

}  // namespace
