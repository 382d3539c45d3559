#include "projection/managed_copy_record.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <regex>

#include "base/fd_io.hpp"
#include "base/managed_copy.hpp"
#include "at_once.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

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

// The key of a copy `components` deep: folders of `name_size` letters
// each, then the file.
std::string deep_key(int components, std::size_t name_size = 1) {
    std::string key;
    for (int i = 0; i + 1 < components; ++i) key += std::string(name_size, static_cast<char>('a' + i)) + "/";
    return key + "x.md";
}

// A round forgets a finished copy only when no name its key stands for is
// there in a folder that is there, reached through real folders or links
// that lead to folders. A key spells a "\" in a name as "/" and a byte
// that is not UTF-8 as U+FFFD, so every name spelled as the key is looked
// for; a link on the way that leads nowhere keeps the entry.
TEST_F(ManagedRecordTest, ARoundForgetsOnlyACopyThatIsReallyGone) {
    using Change = std::function<void(const fs::path& path)>;
    struct Case {
        const char* name;
        std::string copy;
        // What the user (or the system) did to the copy at `path` since.
        Change change;
        bool forgotten;
    };
    auto nothing = [](const fs::path&) {};
    auto deleted = [](const fs::path& path) { fs::remove(path); };
    auto both = [](Change first, Change second) {
        return [=](const fs::path& path) {
            first(path);
            second(path);
        };
    };
    auto folder_deleted = [](const fs::path& path) { fs::remove_all(path.parent_path()); };
    // The folder moved away and a link put in its place that leads where
    // it is not (yet): a drive not mounted, a synced folder not there.
    auto folder_unmounted = [&](const fs::path& path) {
        fs::rename(path.parent_path(), home() / "parked");
        fs::create_symlink(home() / "drive" / path.parent_path().filename(), path.parent_path());
    };
    // The folder reached through a link to another folder without the copy.
    auto folder_linked_elsewhere = [&](const fs::path& path) {
        fs::rename(path.parent_path(), home() / "elsewhere");
        fs::remove(home() / "elsewhere" / path.filename());
        fs::create_symlink(home() / "elsewhere", path.parent_path());
    };
    // The copy's top folder in the root moved into the user's dotfiles and
    // linked back, as the link's text `via` says.
    auto dotfiles_via = [&](std::function<fs::path(const fs::path& moved)> via) {
        return [=, this](const fs::path& path) {
            const fs::path top = root / *path.lexically_relative(root).begin();
            const fs::path moved = home() / "dotfiles" / top.filename();
            fs::create_directories(moved.parent_path());
            fs::rename(top, moved);
            fs::create_symlink(via(moved), top);
        };
    };
    const Change to_dotfiles = dotfiles_via([](const fs::path& moved) { return moved; });
    const std::vector<Case> cases{
        {"there", "x.md", nothing, false},
        {"deleted", "x.md", deleted, true},
        {"deleted from its folder", "sub/x.md", deleted, true},
        {"its folder deleted", "sub/x.md", folder_deleted, true},
        {"a file where its folder was", "sub/x.md",
         [](const fs::path& path) {
             fs::remove_all(path.parent_path());
             write_file(path.parent_path(), "the user's own");
         },
         true},
        {"a backslash in its name", "a\\b.md", nothing, false},
        {"a backslash in its name, beside a folder of the name's first part", "a\\b.md",
         [](const fs::path& path) { fs::create_directories(path.parent_path() / "a"); }, false},
        {"a backslash in its name, deleted", "a\\b.md", deleted, true},
        {"a backslash in its folder's name", "g\\h/x.md", nothing, false},
        {"a name that is not UTF-8", "bad\xff.md", nothing, false},
        {"a name that is not UTF-8, deleted", "bad\xff.md", deleted, true},
        {"its folder a link that leads nowhere", "sub/x.md", folder_unmounted, false},
        {"a folder further up a link that leads nowhere", "sub/deeper/x.md",
         [&](const fs::path& path) { folder_unmounted(path.parent_path()); }, false},
        {"its folder a link to a folder without it", "sub/x.md", folder_linked_elsewhere, true},
        {"its folder moved into dotfiles and linked back", "sub/x.md", to_dotfiles, false},
        {"its folder moved into dotfiles and linked back, deleted there", "sub/x.md", both(to_dotfiles, deleted),
         true},
        {"linked back with a relative link, deleted there", "sub/x.md",
         both(dotfiles_via([&](const fs::path& moved) { return moved.lexically_relative(root); }), deleted), true},
        {"linked back through a link to a link, deleted there", "sub/x.md",
         both(dotfiles_via([&](const fs::path& moved) {
                  fs::create_symlink(moved, home() / "alias");
                  return home() / "alias";
              }),
              deleted),
         true},
        {"a folder further up moved into dotfiles, deleted there", "sub/deeper/x.md", both(to_dotfiles, deleted),
         true},
        {"a link that leads nowhere behind one that leads to dotfiles", "sub/deeper/x.md",
         both(to_dotfiles, [&](const fs::path& path) { folder_unmounted(path.parent_path()); }), false},
        {"its folder a link to a file", "sub/x.md",
         [](const fs::path& path) {
             fs::remove_all(path.parent_path());
             fs::create_symlink(path.parent_path().string() + ".md", path.parent_path());
             write_file(path.parent_path().string() + ".md", "the user's own");
         },
         true},
        {"its folder a link to itself", "sub/x.md",
         [](const fs::path& path) {
             fs::remove_all(path.parent_path());
             fs::create_symlink(path.parent_path().filename(), path.parent_path());
         },
         false},
        {"a backslash in its folder's name, moved into dotfiles, deleted there", "g\\h/x.md",
         both(to_dotfiles, deleted), true},
        {"a name that is not UTF-8 in dotfiles", "sub/bad\xff.md", to_dotfiles, false},
        {"a name that is not UTF-8 in dotfiles, deleted there", "sub/bad\xff.md", both(to_dotfiles, deleted), true},
        {"ten components deep, deleted", deep_key(10), deleted, true},
        {"eleven components deep, deleted", deep_key(11), deleted, true},
        {"twenty components deep", deep_key(20), nothing, false},
        {"twenty components deep, deleted", deep_key(20), deleted, true},
        {"twenty components deep, its top folder in dotfiles, deleted there", deep_key(20),
         both(to_dotfiles, deleted), true},
        {"ten components deep with long names, deleted", deep_key(10, 40), deleted, true},
    };
    write_file(lib / "agents/x.md", "X");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* left : {"parked", "drive", "elsewhere", "dotfiles", "alias"}) fs::remove_all(home() / left);
        fs::remove_all(root);
        const fs::path path = root / c.copy;
        ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", path, root, "agent:x.md"));
        ASSERT_TRUE(read_entry(root, path));
        c.change(path);
        ASSERT_TRUE(tend_record(root));
        EXPECT_EQ(!read_entry(root, path), c.forgotten);
    }
}

// What cannot be looked at tells nothing: a folder on the way that cannot
// be searched, or whose names cannot be read where only they tell which
// name the key spells, keeps the entry, whether it is reached through
// real folders or through a link.
TEST_F(ManagedRecordTest, ACopyThatCannotBeLookedAtKeepsItsEntry) {
    struct Case {
        const char* name;
        const char* copy;
        mode_t folder_mode;
        // Whether the copy's folder is moved into dotfiles and linked back.
        bool linked;
    };
    const std::vector<Case> cases{
        {"a folder that cannot be searched", "sub/x.md", 0600, false},
        {"a folder whose names cannot be read", "sub/bad\xff.md", 0300, false},
        {"a folder behind a link that cannot be searched", "sub/x.md", 0600, true},
        {"a folder behind a link whose names cannot be read", "sub/bad\xff.md", 0300, true},
    };
    write_file(lib / "agents/x.md", "X");
    const fs::path dotfiles = home() / "dotfiles";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(dotfiles);
        const fs::path path = root / c.copy;
        ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", path, root, "agent:x.md"));
        if (c.linked) {
            fs::create_directories(dotfiles);
            fs::rename(path.parent_path(), dotfiles / "sub");
            fs::create_symlink(dotfiles / "sub", path.parent_path());
            vdeck_test::hand_over(dotfiles);
        }
        vdeck_test::hand_over(root);
        // Through the link, where there is one.
        ::chmod(path.parent_path().c_str(), c.folder_mode);
        auto got = vdeck_test::run_unprivileged([&] {
            std::string out = tend_record(root) ? "" : "failed, ";
            return out + (read_manifest(root).entries.empty() ? "forgotten" : "kept");
        });
        ::chmod(path.parent_path().c_str(), 0755);
        if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user";
        EXPECT_EQ(*got, "kept");
    }
}

// Version 1 as before, so that earlier builds still read it (they skip
// the members they do not know), with each file as it was written.
TEST_F(ManagedRecordTest, WritesTheRecordPrettyAndSorted) {
    write_file(lib / "agents/b.md", "B");
    write_file(lib / "agents/a.md", "A");
    fs::permissions(lib / "agents/b.md", fs::perms(0644));
    fs::permissions(lib / "agents/a.md", fs::perms(0755));
    ASSERT_TRUE(write_managed_copy(lib / "agents/b.md", root / "sub/b.md", root, "agent:b.md"));
    ASSERT_TRUE(write_managed_copy(lib / "agents/a.md", root / "a.md", root, "agent:a.md"));
    auto entry_text = [&](const char* name, const char* bytes, const char* mode) {
        return "      \"itemId\": \"agent:" + std::string(name) + "\",\n      \"sourcePath\": \"" +
               (lib / "agents" / name).string() + "\",\n      \"sourceHash\": \"" + hash_bytes(bytes) +
               "\",\n      \"file\": {\n        \"sha256\": \"" + hash_bytes(bytes) + "\",\n        \"mode\": \"" +
               mode +
               "\"\n      }\n";
    };
    // The folder made on the way to b.md is the program's.
    std::string b = entry_text("b.md", "B", "0644");
    b.insert(b.size() - 1, ",\n      \"foldersMadeAbove\": [\n        \"sub/\"\n      ]");
    // What a look found is told apart below.
    const std::string text = std::regex_replace(
        read_file(record_file), std::regex(",\n *\"(look|from|lookedAt)\": (\"[0-9 ]+\"|[0-9]+)"), "");
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"entries\": {\n    \"a.md\": {\n" + entry_text("a.md", "A", "0755") +
                        "    },\n    \"sub/b.md\": {\n" + b + "    }\n  }\n}");
    // Each file with its look in place, its source's as read, and when.
    for (const char* name : {"a.md", "sub/b.md"}) {
        auto entry = read_entry(root, root / name);
        ASSERT_TRUE(entry && entry->file);
        struct stat copy {}, source {};
        ASSERT_EQ(::lstat((root / name).c_str(), &copy), 0);
        ASSERT_EQ(::stat(entry->source_path.c_str(), &source), 0);
        EXPECT_EQ(entry->file->look, file_look::of(copy));
        EXPECT_EQ(entry->file->from, file_look::of(source));
        // Taken as it was written, the look vouches for nothing yet.
        ASSERT_TRUE(entry->looked_at);
        EXPECT_FALSE(file_look::settled(file_look::of(copy), *entry->looked_at));
    }
    EXPECT_EQ(read_file(root / "a.md"), "A");
    EXPECT_TRUE(vdeck_test::temporaries_in(root).empty());

    ASSERT_TRUE(remove_managed_copy(root / "a.md", root));
    ASSERT_TRUE(remove_managed_copy(root / "never-recorded.md", root));
    EXPECT_TRUE(fs::exists(record_file));
    ASSERT_TRUE(remove_managed_copy(root / "sub/b.md", root));
    EXPECT_FALSE(fs::exists(record_file));
}

// A record is read again whenever its file may hold another text than
// the one read, however it was written there: by another process in place
// (its change time alone tells) or as a new file of the same size and
// modification time; while it looks as it did, its one record is handed out.
TEST_F(ManagedRecordTest, ARecordWrittenElsewhereIsReadAgain) {
    struct Case {
        const char* name;
        bool in_place;
    };
    for (const Case c : {Case{"rewritten in place", true}, Case{"replaced by a new file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        write_file(lib / "agents/a.md", "A");
        ASSERT_TRUE(write_managed_copy(lib / "agents/a.md", root / "a.md", root, "agent:a.md"));
        // Read once the file has settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        auto first = read_record(root);
        ASSERT_TRUE(first);
        auto again = read_record(root);
        ASSERT_TRUE(again);
        EXPECT_EQ(first->get(), again->get());
        struct stat before {};
        ASSERT_EQ(::stat(record_file.c_str(), &before), 0);
        std::string text = read_file(record_file);
        text.replace(text.find("agent:a.md"), 10, "agent:z.md");
        const fs::path written = c.in_place ? record_file : root / ".other";
        std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), times, 0), 0);
        if (!c.in_place) fs::rename(written, record_file);
        auto now = read_record(root);
        ASSERT_TRUE(now);
        EXPECT_EQ((*now)->entries.at("a.md").item_id, "agent:z.md");
    }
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

// A folder copy is recorded file by file, each with the hash of the bytes
// copied and the mode it was written with. Written into a folder that
// stands there already, it goes beside what is there, and the record knows
// the folder as found, not made.
TEST_F(ManagedRecordTest, AFolderCopyIsRecordedFileByFile) {
    fs::path skill = lib / "skills/pdf";
    write_file(skill / "SKILL.md", "skill");
    write_file(skill / "scripts/run.sh", "echo\n");
    fs::permissions(skill / "SKILL.md", fs::perms(0644));
    fs::permissions(skill / "scripts/run.sh", fs::perms(0755));
    write_file(root / "pdf/only-in-old.txt", "old");
    ASSERT_TRUE(write_managed_copy(skill, root / "pdf", root, "skill:pdf"));
    EXPECT_EQ(read_file(root / "pdf/only-in-old.txt"), "old");
    EXPECT_EQ(read_entry(root, root / "pdf")->folders_found, std::vector<std::string>{""});
    EXPECT_EQ(read_file(root / "pdf/SKILL.md"), "skill");
    EXPECT_EQ(read_entry(root, root / "pdf")->source_hash, hash_bytes("skill"));
    WrittenFiles recorded = *read_entry(root, root / "pdf")->files;
    for (auto& [key, file] : recorded) file.look = file.from = std::nullopt;
    EXPECT_EQ(recorded, (WrittenFiles{{"SKILL.md", {hash_bytes("skill"), 0644}},
                                      {"scripts/run.sh", {hash_bytes("echo\n"), 0755}}}));

    fs::path bare = lib / "skills/bare";
    write_file(bare / "notes.txt", "n");
    ASSERT_TRUE(write_managed_copy(bare, root / "bare", root, "skill:bare"));
    EXPECT_EQ(read_entry(root, root / "bare")->source_hash, "");
}

// Two books on one record, as two processes have them: each flush makes
// its own changes on the record as it stands then, so neither loses the
// other's entries, and an erase gives way to an entry written since.
TEST_F(ManagedRecordTest, ABatchWritesItsChangesOnTheRecordAsItNowStands) {
    write_file(lib / "agents/x.md", "X");
    for (const char* name : {"kept.md", "renewed.md", "gone.md"})
        ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / name, root, std::string("agent:") + name));
    RecordBook mine, theirs;
    ASSERT_EQ(mine.get(root).entries.size(), 3u);
    ASSERT_EQ(theirs.get(root).entries.size(), 3u);
    ManagedEntry renewed = *theirs.entry(root, root / "renewed.md");
    renewed.source_hash = "written again";
    theirs.put(root, "renewed.md", renewed);
    auto entry_for = [&](const char* name) {
        ManagedEntry e;
        e.item_id = std::string("agent:") + name;
        e.source_path = lib / "agents/x.md";
        return e;
    };
    theirs.put(root, "theirs.md", entry_for("theirs.md"));
    ASSERT_TRUE(theirs.flush(root));
    mine.put(root, "mine.md", entry_for("mine.md"));
    mine.erase(root, "renewed.md");
    mine.erase(root, "gone.md");
    ASSERT_TRUE(mine.flush(root));
    std::map<std::string, std::string> now;
    for (const auto& [key, entry] : read_manifest(root).entries) now[key] = entry.item_id;
    EXPECT_EQ(now, (std::map<std::string, std::string>{{"kept.md", "agent:kept.md"},
                                                       {"mine.md", "agent:mine.md"},
                                                       {"renewed.md", "agent:renewed.md"},
                                                       {"theirs.md", "agent:theirs.md"}}));
    EXPECT_EQ(read_manifest(root).entries.at("renewed.md").source_hash, "written again");
    // The lock lives in the program's own folder, never in a tool's.
    EXPECT_TRUE(fs::exists(home() / ".velmont-deck/managed-copies.lock"));
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_FALSE(e.path().filename().string().ends_with(".lock")) << e.path();
}

// A batch whose changes came to nothing (a mark put back, a first copy
// that failed) has nothing to write: its flush waits for no lock that
// another process holds, and leaves the record as it was.
TEST_F(ManagedRecordTest, ABatchWhoseChangesCameToNothingWaitsForNoLock) {
    write_file(lib / "agents/x.md", "X");
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "kept.md", root, "agent:kept.md"));
    const std::string before = read_file(record_file);
    fd_io::UniqueFd held(::open((home() / ".velmont-deck/managed-copies.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    RecordBook book;
    book.put_pending(root, root / "kept.md", "agent:kept.md", lib / "agents/x.md", "hash");
    book.unmark(root, root / "kept.md");
    book.put_pending(root, root / "new.md", "agent:new.md", lib / "agents/x.md", "hash");
    book.drop_unfinished(root, root / "new.md");
    auto flushed = book.flush(root);
    EXPECT_TRUE(flushed) << flushed.error().message();
    EXPECT_EQ(read_file(record_file), before);
}

// The app and a second program process apply copies into one folder at
// once: every copy each of them made is in the record after.
TEST_F(ManagedRecordTest, ProcessesCopyingAtOnceLoseNoEntry) {
    constexpr int processes = 4, per_process = 30;
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < per_process; ++i)
            write_file(lib / "agents" / ("p" + std::to_string(p) + "-" + std::to_string(i) + ".md"), "agent");
    EXPECT_TRUE(vdeck_test::in_processes_at_once(processes, [&](int p) {
        bool ok = true;
        // One batch per copy, as separate Applies are: each reads and
        // writes the record.
        for (int i = 0; i < per_process; ++i) {
            const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i) + ".md";
            ok = write_managed_copy(lib / "agents" / name, root / name, root, "agent:" + name).has_value() && ok;
        }
        return ok;
    }));
    EXPECT_EQ(read_manifest(root).entries.size(), std::size_t{processes * per_process});
}

// The mode recorded is the one the file has: a converted agent's asks for
// 0666 and gets the umask's share taken off, as a copied file does.
TEST_F(ManagedRecordTest, WrittenContentRecordsTheSourceHashAndTheModeOnDisk) {
    write_file(lib / "agents/r.md", "markdown");
    write_file(lib / "agents/plain.md", "plain");
    fs::permissions(lib / "agents/plain.md", fs::perms(0666));
    ASSERT_TRUE(write_managed_content("converted", root / "r.toml", root, "agent:r.md", lib / "agents/r.md"));
    ASSERT_TRUE(write_managed_copy(lib / "agents/plain.md", root / "plain.md", root, "agent:plain.md"));
    EXPECT_EQ(read_file(root / "r.toml"), "converted");
    EXPECT_EQ(read_entry(root, root / "r.toml")->source_hash, hash_bytes("markdown"));
    for (const char* name : {"r.toml", "plain.md"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root / name).c_str(), &st), 0);
        EXPECT_EQ(read_entry(root, root / name)->file->mode, st.st_mode & 0777) << name;
    }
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

// A prune takes away only the folders above an older copy that the program
// made for it: a folder the user made stays, empty or not, and so does the
// root. A folder the program made stays the program's while any copy of
// it is recorded below, whichever copy made it.
TEST_F(ManagedRecordTest, APruneRemovesOnlyTheFoldersTheProgramMade) {
    using Arrange = std::function<void()>;
    struct Case {
        const char* name;
        Arrange arrange;
        std::vector<const char*> stay;
        std::vector<const char*> gone;
    };
    auto copy = [&](const char* item, const std::string& at) {
        ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / at, root, item));
    };
    auto users_folder = [&](const char* at) { fs::create_directories(root / at); };
    const std::vector<Case> cases{
        {"folders the program made", [&] { copy("agent:x.md", "deep/er/x.md"); }, {}, {"deep"}},
        {"a folder of the user's the copy went into",
         [&] {
             users_folder("team");
             copy("agent:x.md", "team/x.md");
         },
         {"team"},
         {"team/x.md"}},
        {"the program's folder in one of the user's",
         [&] {
             users_folder("mine");
             copy("agent:x.md", "mine/made/x.md");
         },
         {"mine"},
         {"mine/made"}},
        {"a folder the program made, its copy written again",
         [&] {
             copy("agent:x.md", "sub/x.md");
             copy("agent:x.md", "sub/x.md");
         },
         {},
         {"sub"}},
        {"a folder the program made for one copy, pruned after another",
         [&] {
             copy("agent:x.md", "shared/x.md");
             copy("agent:y.md", "shared/y.md");
         },
         {},
         {"shared"}},
        {"a folder the program made, the user's file in it",
         [&] {
             copy("agent:x.md", "kept/x.md");
             write_file(root / "kept/mine.md", "mine");
         },
         {"kept/mine.md"},
         {"kept/x.md"}},
        {"the root, nothing left in it", [&] { copy("agent:y.md", "only/y.md"); }, {""}, {"only"}},
    };
    write_file(lib / "agents/x.md", "X");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        c.arrange();
        // Each capability now goes elsewhere: x into the root, y nowhere.
        copy("agent:x.md", "x.md");
        ASSERT_TRUE(prune_other_paths_for_item(root, "agent:x.md", root / "x.md"));
        ASSERT_TRUE(remove_managed_copy(root / "x.md", root));
        ASSERT_TRUE(prune_other_paths_for_item(root, "agent:y.md", root / "y.md"));
        for (const char* at : c.stay) EXPECT_TRUE(fs::exists(root / at)) << at;
        for (const char* at : c.gone) EXPECT_FALSE(fs::exists(root / at)) << at;
        EXPECT_TRUE(read_manifest(root).entries.empty());
    }
}

// A folder the program made passes to a copy that the same batch wrote
// below it: that copy stays recorded, and the folder goes with it later.
TEST_F(ManagedRecordTest, AFolderPassesOnInTheBatchThatWroteTheCopyBelow) {
    write_file(lib / "agents/x.md", "X");
    RecordBook book;
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "shared/x.md", root, "agent:x.md", book));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "shared/y.md", root, "agent:y.md", book));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md", book));
    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:x.md", root / "x.md", book));
    ASSERT_TRUE(book.flush(root));
    ASSERT_TRUE(read_entry(root, root / "shared/y.md"));
    ASSERT_TRUE(remove_managed_copy(root / "x.md", root));
    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:y.md", root / "y.md"));
    EXPECT_FALSE(fs::exists(root / "shared"));
}

// A record that comes to hold nothing takes its file away, and only that:
// what else stands at its name is the user's (a link into their dotfiles,
// read as no record at all) and stays. A file that cannot be taken away
// fails the write.
TEST_F(ManagedRecordTest, AnEmptiedRecordRemovesOnlyItsOwnFile) {
    const fs::path dotfiles = home() / "dotfiles/managed.json";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool stays;
    };
    const std::vector<Case> cases{
        {"the record's file", [&] { write_file(record_file, "{\"version\": 1, \"entries\": {}}"); }, false},
        {"nothing", [] {}, false},
        {"a link of the user's", [&] { fs::create_symlink(dotfiles, record_file); }, true},
        {"a link that leads nowhere", [&] { fs::create_symlink(home() / "gone.json", record_file); }, true},
        {"a folder of the user's", [&] { fs::create_directories(record_file); }, true},
    };
    write_file(dotfiles, "the user's");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        c.arrange();
        auto type = [&] { return static_cast<int>(fs::symlink_status(record_file).type()); };
        const int before = type();
        EXPECT_TRUE(write_manifest(root, ManagedRecord{}));
        EXPECT_EQ(type(), c.stays ? before : static_cast<int>(fs::file_type::not_found));
        EXPECT_EQ(read_file(dotfiles), "the user's");
    }

    // The user moved the record into their dotfiles and linked it back
    // while a batch held it: its last removal leaves their link alone.
    fs::remove_all(root);
    write_file(lib / "agents/x.md", "X");
    RecordBook book;
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md", book));
    ASSERT_TRUE(book.flush(root));
    fs::rename(record_file, dotfiles);
    fs::create_symlink(dotfiles, record_file);
    const std::string theirs = read_file(dotfiles);
    ASSERT_TRUE(remove_managed_copy(root / "x.md", root, book));
    ASSERT_TRUE(book.flush(root));
    EXPECT_TRUE(fs::is_symlink(record_file));
    EXPECT_EQ(read_file(dotfiles), theirs);
}

TEST_F(ManagedRecordTest, ARecordFileThatCannotBeRemovedFailsTheWrite) {
    write_file(record_file, "{\"version\": 1, \"entries\": {}}");
    vdeck_test::hand_over(root);
    ::chmod(root.c_str(), 0555);
    auto got = vdeck_test::run_unprivileged([&] {
        auto written = write_manifest(root, ManagedRecord{});
        return std::string(written ? "written" : "failed") + (fs::exists(record_file) ? ", kept" : ", removed");
    });
    ::chmod(root.c_str(), 0755);
    if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(*got, "failed, kept");
}

// What stands at a recorded copy's place that is no file (a FIFO, a link
// of the user's) is nothing the program wrote: a removal or a prune forgets
// the copy and leaves it there.
TEST_F(ManagedRecordTest, ARemovalLeavesWhatIsNoFileWhereACopyWas) {
    write_file(lib / "agents/x.md", "X");
    write_file(home() / "mine.md", "mine");
    for (const char* name : {"fifo.md", "link.md", "old/fifo.md", "old/link.md"})
        ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / name, root, "agent:x.md"));
    for (const char* folder : {"", "old/"}) {
        fs::remove(root / (std::string(folder) + "fifo.md"));
        ASSERT_EQ(::mkfifo((root / (std::string(folder) + "fifo.md")).c_str(), 0644), 0);
        fs::remove(root / (std::string(folder) + "link.md"));
        fs::create_symlink(home() / "mine.md", root / (std::string(folder) + "link.md"));
    }
    ASSERT_TRUE(remove_managed_copy(root / "fifo.md", root));
    ASSERT_TRUE(remove_managed_copy(root / "link.md", root));
    ASSERT_TRUE(write_managed_copy(lib / "agents/x.md", root / "x.md", root, "agent:x.md"));
    ASSERT_TRUE(prune_other_paths_for_item(root, "agent:x.md", root / "x.md"));
    for (const char* name : {"fifo.md", "old/fifo.md"}) EXPECT_TRUE(fs::is_fifo(root / name)) << name;
    for (const char* name : {"link.md", "old/link.md"}) EXPECT_TRUE(fs::is_symlink(root / name)) << name;
    EXPECT_EQ(read_file(home() / "mine.md"), "mine");
    EXPECT_EQ(read_manifest(root).entries.size(), 1u);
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
