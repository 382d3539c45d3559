// A copy is judged at the cost of a look: its files, and its source's, are
// read only when their looks no longer vouch for what was recorded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/quiet_folders.hpp"
#include "base/read_cache.hpp"
#include "projection/applier.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/planner.hpp"
#include "projection/quiet_copies.hpp"
#include "projection_fixture.hpp"
#include "test_home.hpp"

using namespace velmont_core;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;

namespace {

// Rewrites the file in place (same inode, same size) and puts its
// modification time back, so that only the change time tells.
void rewrite_keeping_mtime(const fs::path& p, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Puts another file of the same size and modification time in its place.
void replace_keeping_mtime(const fs::path& p, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    const fs::path fresh = p.parent_path() / ".fresh";
    write_file(fresh, bytes);
    ::chmod(fresh.c_str(), before.st_mode & 0777);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    fs::rename(fresh, p);
}

void touch(const fs::path& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }

// A skill of three files copied to Claude Code, its looks settled.
struct Copied {
    CapabilityItem item = vdeck_test::library_item(CapabilityKind::Skill, "lint", "---\nname: lint\n---\nRun it.\n");
    ResolvedAdapter adapter = vdeck_test::default_adapter(ToolId::Claude);
    fs::path root = home() / ".claude/skills";
    fs::path copy = root / "lint";

    Copied() {
        write_file(item.source_path / "scripts/run.sh", "#!/bin/sh\necho 0\n");
        fs::permissions(item.source_path / "scripts/run.sh", fs::perms(0755));
        write_file(item.source_path / "reference.md", "Reference.\n");
        EXPECT_TRUE(applier::apply(plan()).errors.empty());
        settle();
    }
    std::vector<PlannedOperation> plan() const {
        return planner::build_plan({item}, adapter, {{item.id, true}}, false, vdeck_test::owners());
    }
    // Past the time stamps' grain, then a round's tending of the record.
    void settle() const {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_TRUE(managed_copy::tend_record(root));
    }
    LinkState state() const { return planner::inspect_item(item, adapter, vdeck_test::owners())->state; }
    // The files a round that looks (an inspection, then a plan) asks for.
    uint64_t asked_by_a_round() const {
        const uint64_t before = read_cache::files_asked();
        EXPECT_EQ(state(), LinkState::Enabled);
        EXPECT_TRUE(plan().empty());
        return read_cache::files_asked() - before;
    }
    // The record changed as `change` says, as another process writes it.
    void rewrite_entry(const std::function<void(managed_copy::ManagedEntry&)>& change) const {
        auto record = managed_copy::read_record(root);
        ASSERT_TRUE(record);
        managed_copy::ManagedRecord changed = **record;
        change(changed.entries.at("lint"));
        ASSERT_TRUE(managed_copy::write_manifest(root, changed));
    }
};

std::optional<file_look::Look> look_at(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return file_look::of(st);
}

}  // namespace

// Once its looks have settled, a copy in step is known as such without a
// file's bytes or hash: neither the copy's files nor the library's are
// asked for. A look that no longer vouches for what is still as recorded
// (a record of a build that kept none, a file touched or written again
// with the same bytes) is taken again by the next round's tending, after
// which nothing is asked for again.
TEST(CopyLooks, ARoundWithNothingToChangeAsksForNoFile) {
    struct Case {
        const char* name;
        std::function<void(const Copied&)> change;
    };
    const std::vector<Case> cases{
        {"as written", [](const Copied&) {}},
        {"recorded before looks were kept",
         [](const Copied& c) {
             const fs::path file = managed_copy::record_path(c.root);
             write_file(file, std::regex_replace(read_file(file),
                                                 std::regex(",\n *\"(look|from|lookedAt)\": (\"[0-9 ]+\"|[0-9]+)"), ""));
         }},
        {"the library's files touched", [](const Copied& c) {
             touch(c.item.source_path / "SKILL.md");
             touch(c.item.source_path / "scripts/run.sh");
         }},
        {"the copy's file written again with its bytes",
         [](const Copied& c) { write_file(c.copy / "reference.md", "Reference.\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        const Copied skill;
        EXPECT_EQ(skill.asked_by_a_round(), 0u);
        c.change(skill);
        // Each round finds the copy in step; the one after the tending
        // asks for nothing.
        EXPECT_EQ(skill.state(), LinkState::Enabled);
        EXPECT_TRUE(skill.plan().empty());
        skill.settle();
        EXPECT_EQ(skill.asked_by_a_round(), 0u);
    }
}

// Whatever is done to a file of the copy or of its source after its look
// was taken, the copy reads as what it now is: a look that matches in all
// but its change time or its inode vouches for nothing, and neither does
// one taken before the file had settled (a write in the same clock tick
// leaves the look as it was), also once a round's tending took the looks
// again.
TEST(CopyLooks, EveryChangeALookMustSeeIsSeen) {
    struct Case {
        const char* name;
        std::function<void(const Copied&)> change;
    };
    const auto just_looked = [](const Copied& c, const char* key, bool source) {
        c.rewrite_entry([&](managed_copy::ManagedEntry& e) {
            auto& written = e.files->at(key);
            (source ? written.from : written.look) = look_at((source ? c.item.source_path : c.copy) / key);
            e.looked_at = file_look::now();
        });
    };
    const std::vector<Case> cases{
        {"the copy's file rewritten in place, its size and modification time kept",
         [](const Copied& c) { rewrite_keeping_mtime(c.copy / "reference.md", "Reverence.\n"); }},
        {"the copy's file replaced by one of its size and modification time",
         [](const Copied& c) { replace_keeping_mtime(c.copy / "reference.md", "Reverence.\n"); }},
        {"the copy's script no longer executable",
         [](const Copied& c) { fs::permissions(c.copy / "scripts/run.sh", fs::perms(0644)); }},
        {"the copy's file changed as its look was taken",
         [&](const Copied& c) {
             rewrite_keeping_mtime(c.copy / "reference.md", "Reverence.\n");
             just_looked(c, "reference.md", false);
         }},
        {"the library's file rewritten in place, its size and modification time kept",
         [](const Copied& c) { rewrite_keeping_mtime(c.item.source_path / "reference.md", "Reverence.\n"); }},
        {"the library's file replaced by one of its size and modification time",
         [](const Copied& c) { replace_keeping_mtime(c.item.source_path / "reference.md", "Reverence.\n"); }},
        {"the library's file changed as its look was taken",
         [&](const Copied& c) {
             rewrite_keeping_mtime(c.item.source_path / "reference.md", "Reverence.\n");
             just_looked(c, "reference.md", true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        const Copied skill;
        ASSERT_EQ(skill.state(), LinkState::Enabled);
        c.change(skill);
        EXPECT_EQ(skill.state(), LinkState::Stale);
        skill.settle();
        EXPECT_EQ(skill.state(), LinkState::Stale);
        // The refresh puts the copy in step again.
        ASSERT_TRUE(applier::apply(skill.plan()).errors.empty());
        EXPECT_EQ(skill.state(), LinkState::Enabled);
    }
}

// In a process that keeps watching (the app), a copy found in step is known
// so by the next rounds at no look, until something reaches a folder that
// was looked at: then the copy is looked at again and reads as it now is,
// whichever side the change is on and however it was made.
TEST(CopyLooks, ACopyKnownInStepIsLookedAtAgainOnceAnythingReachesIt) {
    struct Case {
        const char* name;
        std::function<void(const Copied&)> change;
        LinkState expected;
        // Set up before the rounds.
        std::function<void(const Copied&)> before = nullptr;
        // Whether the rounds come to know the copy in step: a file with a
        // second name, or a link, is left to a look every round.
        bool known = true;
        // Whether the round after the change knows it so again.
        bool known_after = false;
    };
    const auto edit = [](const fs::path& p) { rewrite_keeping_mtime(p, "Reverence.\n"); };
    const fs::path notes = home() / "notes";
    const std::vector<Case> cases{
        {"nothing", [](const Copied&) {}, LinkState::Enabled, nullptr, true, true},
        {"a file of the copy's with a second name elsewhere, left as it is", [](const Copied&) {}, LinkState::Enabled,
         [&](const Copied& c) {
             fs::create_directories(notes);
             fs::create_hard_link(c.copy / "reference.md", notes / "reference.md");
         },
         false},
        {"a file of the user's put into the copy",
         [](const Copied& c) { write_file(c.copy / "scripts/notes.txt", "mine"); }, LinkState::Enabled},
        {"the copy's file rewritten in place, its size and modification time kept",
         [&](const Copied& c) { edit(c.copy / "reference.md"); }, LinkState::Stale},
        {"the copy's script no longer executable",
         [](const Copied& c) { fs::permissions(c.copy / "scripts/run.sh", fs::perms(0644)); }, LinkState::Stale},
        {"the copy's folder moved away and an edited one put in its place",
         [&](const Copied& c) {
             fs::rename(c.copy, c.root / "lint.old");
             fs::copy(c.root / "lint.old", c.copy, fs::copy_options::recursive);
             edit(c.copy / "reference.md");
         },
         LinkState::Stale},
        {"the copy's scripts folder moved away and one with an edited script put in its place",
         [&](const Copied& c) {
             fs::rename(c.copy / "scripts", c.root / "scripts.old");
             fs::copy(c.root / "scripts.old", c.copy / "scripts", fs::copy_options::recursive);
             edit(c.copy / "scripts/run.sh");
         },
         LinkState::Stale},
        {"the tool's folder kept in dotfiles, its link then pointed at a copy of it with an edited file and the same "
         "record",
         [&](const Copied&) {
             fs::remove(home() / ".claude");
             fs::create_symlink(home() / "dotfiles/claude-b", home() / ".claude");
         },
         LinkState::Stale,
         [&](const Copied& c) {
             const fs::path a = home() / "dotfiles/claude-a", b = home() / "dotfiles/claude-b";
             fs::create_directories(home() / "dotfiles");
             fs::rename(home() / ".claude", a);
             fs::create_symlink(a, home() / ".claude");
             fs::copy(a, b, fs::copy_options::recursive);
             edit(b / "skills/lint/reference.md");
             const fs::path record = managed_copy::record_path(c.root).filename();
             fs::remove(b / "skills" / record);
             fs::create_hard_link(a / "skills" / record, b / "skills" / record);
             // Past the grain of the record's change time.
             std::this_thread::sleep_for(std::chrono::milliseconds(120));
         }},
        {"the record's entry written again by another program, a file fewer in it",
         [](const Copied& c) { c.rewrite_entry([](managed_copy::ManagedEntry& e) { e.files->erase("reference.md"); }); },
         LinkState::Stale},
        {"the copy's file written through a second name it has elsewhere",
         [&](const Copied&) { edit(notes / "reference.md"); }, LinkState::Stale,
         [&](const Copied& c) {
             fs::create_directories(notes);
             fs::create_hard_link(c.copy / "reference.md", notes / "reference.md");
         },
         false},
        {"the library's file rewritten in place, its size and modification time kept",
         [&](const Copied& c) { edit(c.item.source_path / "reference.md"); }, LinkState::Stale},
        {"a file added to the library's skill, in a folder of its own",
         [](const Copied& c) { write_file(c.item.source_path / "docs/more.md", "More.\n"); }, LinkState::Stale},
        {"a file of the library's skill removed",
         [](const Copied& c) { fs::remove(c.item.source_path / "scripts/run.sh"); }, LinkState::Stale},
        {"the library's scripts folder moved away and one with an edited script put in its place",
         [&](const Copied& c) {
             const fs::path scripts = c.item.source_path / "scripts";
             fs::rename(scripts, home() / "scripts.old");
             fs::copy(home() / "scripts.old", scripts, fs::copy_options::recursive);
             edit(scripts / "run.sh");
         },
         LinkState::Stale},
        {"the library's skill kept in dotfiles, its link then pointed at an edited copy of it",
         [&](const Copied& c) {
             const fs::path dotfiles = home() / "dotfiles";
             fs::copy(dotfiles / "lint", dotfiles / "lint2", fs::copy_options::recursive);
             edit(dotfiles / "lint2/reference.md");
             fs::remove(c.item.source_path);
             fs::create_symlink(dotfiles / "lint2", c.item.source_path);
         },
         LinkState::Stale,
         [](const Copied& c) {
             fs::create_directories(home() / "dotfiles");
             fs::rename(c.item.source_path, home() / "dotfiles/lint");
             fs::create_symlink(home() / "dotfiles/lint", c.item.source_path);
         }},
        {"a link in the library's skill to a file no watch covers, that file edited",
         [&](const Copied& c) { write_file(c.item.source_path / ".git/description", "Edited.\n"); }, LinkState::Stale,
         [](const Copied& c) {
             write_file(c.item.source_path / ".git/description", "About.\n");
             fs::create_symlink(".git/description", c.item.source_path / "about.md");
             ASSERT_TRUE(applier::apply(c.plan()).errors.empty());
             c.settle();
         },
         false},
    };
    velmont_core::quiet_folders::keep_watch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        const Copied skill;
        if (c.before) c.before(skill);
        for (int round = 0; round < 2; ++round) ASSERT_EQ(skill.state(), LinkState::Enabled);
        const uint64_t known = velmont_core::quiet_copies::known_at_no_look();
        ASSERT_EQ(skill.state(), LinkState::Enabled);
        ASSERT_EQ(velmont_core::quiet_copies::known_at_no_look(), known + c.known);
        c.change(skill);
        EXPECT_EQ(skill.state(), c.expected);
        EXPECT_EQ(velmont_core::quiet_copies::known_at_no_look(), known + c.known + c.known_after);
        // As a look judges it in a process that does not watch.
        velmont_core::quiet_folders::stop_watch();
        EXPECT_EQ(skill.state(), c.expected);
        velmont_core::quiet_folders::keep_watch();
    }
    velmont_core::quiet_folders::stop_watch();
}

// Changes lost to a queue that overflowed could be anyone's: after an
// overflow nothing watched before vouches for anything.
TEST(CopyLooks, AfterTheQueueOfChangesOverflowedEveryCopyIsLookedAtAgain) {
    velmont_core::quiet_folders::keep_watch();
    const Copied skill;
    // Another folder watched, where the changes pile up.
    const fs::path busy = home() / "busy";
    write_file(busy / "a", "a");
    write_file(busy / "b", "b");
    struct stat st {};
    ASSERT_EQ(::stat(busy.c_str(), &st), 0);
    velmont_core::quiet_folders::Marks elsewhere;
    elsewhere.add(busy.c_str(), st);
    ASSERT_TRUE(elsewhere.taken());
    for (int round = 0; round < 2; ++round) ASSERT_EQ(skill.state(), LinkState::Enabled);
    const uint64_t known = velmont_core::quiet_copies::known_at_no_look();
    ASSERT_EQ(skill.state(), LinkState::Enabled);
    ASSERT_EQ(velmont_core::quiet_copies::known_at_no_look(), known + 1);
    // More changes than the queue holds, each unlike the one before (the
    // kernel folds a change into the same one before it), then the copy's.
    unsigned long most = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most;
    for (unsigned long i = 0; i <= most; ++i) touch(busy / (i % 2 ? "a" : "b"));
    rewrite_keeping_mtime(skill.copy / "reference.md", "Reverence.\n");
    EXPECT_EQ(skill.state(), LinkState::Stale);
    velmont_core::quiet_folders::take_in();
    EXPECT_FALSE(elsewhere.quiet());
    velmont_core::quiet_folders::stop_watch();
}

// Some writes reach no watch: through a second name the file got after the
// copy was known in step, through a shared mapping of a file already
// closed. Marks vouch only for a while, so such a write reads as it is once
// that while is past.
TEST(CopyLooks, AWriteNoWatchSeesIsSeenOnceTheMarksAreNoLongerTrusted) {
    struct Case {
        const char* name;
        std::function<void(const Copied&)> write;
    };
    const std::vector<Case> cases{
        {"through a second name made since",
         [](const Copied& c) {
             fs::create_directories(home() / "notes");
             fs::create_hard_link(c.copy / "reference.md", home() / "notes/reference.md");
             rewrite_keeping_mtime(home() / "notes/reference.md", "Reverence.\n");
         }},
        {"through a mapping of the file, closed before it was written",
         [](const Copied& c) {
             const int fd = ::open((c.copy / "reference.md").c_str(), O_RDWR);
             ASSERT_GE(fd, 0);
             void* at = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             ::close(fd);
             ASSERT_NE(at, MAP_FAILED);
             static_cast<char*>(at)[2] = 'v';
             ::msync(at, 4, MS_SYNC);
             ::munmap(at, 4);
         }},
    };
    const auto trusted_for = std::chrono::milliseconds(300);
    velmont_core::quiet_folders::keep_watch(8192, trusted_for);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        const Copied skill;
        for (int round = 0; round < 2; ++round) ASSERT_EQ(skill.state(), LinkState::Enabled);
        c.write(skill);
        std::this_thread::sleep_for(trusted_for + std::chrono::milliseconds(100));
        EXPECT_EQ(skill.state(), LinkState::Stale);
    }
    velmont_core::quiet_folders::stop_watch();
}
