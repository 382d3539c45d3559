// A copy is judged at the cost of a look: its files, and its source's, are
// read only when their looks no longer vouch for what was recorded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/read_cache.hpp"
#include "projection/applier.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/planner.hpp"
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
