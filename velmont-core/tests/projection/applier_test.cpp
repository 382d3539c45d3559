#include "projection/applier.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>

#include "base/managed_copy.hpp"
#include "projection/codex_agent.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/planner.hpp"
#include "projection_fixture.hpp"
#include "settings/adapter_registry.hpp"
#include "unprivileged.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::library_item;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;
using O = OperationKind;

PlannedOperation op_for(O kind, const fs::path& root, const fs::path& target, std::optional<fs::path> source,
                        std::string item = "agent:x.md") {
    PlannedOperation op;
    op.tool = ToolId::Claude;
    op.item_id = std::move(item);
    op.target_root = root;
    op.target_path = target;
    op.source_path = std::move(source);
    op.kind = kind;
    op.reason = "test";
    return op;
}

class ApplierTest : public ::testing::Test {
protected:
    fs::path root = home() / ".tool/agents";
    fs::path target = root / "x.md";
    fs::path source = home() / ".velmont/agents/x.md";
    void SetUp() override { write_file(source, "library agent"); }

    std::expected<applier::Outcome, ApplyError> run(O kind, bool with_source = true, bool force = false) {
        auto op = op_for(kind, root, target, with_source ? std::optional(source) : std::nullopt);
        op.force = force;
        return applier::execute(op);
    }
    void record_copy() { ASSERT_TRUE(managed_copy::write_managed_copy(source, target, root, "agent:x.md")); }
    std::string conflict_message() const { return "A real file or directory blocks " + target.string(); }
};

TEST_F(ApplierTest, OperationsThatNeedASourceRefuseWithoutOne) {
    for (O kind : {O::CreateLink, O::ReplaceLink, O::CreateManagedCopy, O::ReplaceManagedCopy}) {
        auto r = run(kind, false, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "internal");
        EXPECT_EQ(r.error().message, "Operation requires a source path but none was provided");
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ApplierTest, CreateLinkNeverReplacesAnything) {
    ASSERT_TRUE(run(O::CreateLink));
    EXPECT_EQ(fs::read_symlink(target), source);
    const std::function<void()> occupants[] = {
        [&] { write_file(target, "user file"); },
        [&] { fs::create_symlink("/nowhere", target); },
        [&] { fs::create_directories(target / "inner"); },
    };
    for (const auto& occupy : occupants) {
        fs::remove_all(target);
        occupy();
        auto r = run(O::CreateLink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "internal");
        EXPECT_EQ(r.error().message, "File exists (os error 17)");
    }
    EXPECT_TRUE(fs::exists(target / "inner"));
}

TEST_F(ApplierTest, RemoveLinkRemovesOnlyALink) {
    fs::create_directories(root);
    fs::create_symlink("/anywhere", target);
    ASSERT_EQ(run(O::RemoveLink, false), applier::Outcome::Removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    auto gone = run(O::RemoveLink, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "conflict_real_file_at_target");
    EXPECT_EQ(gone.error().message, conflict_message());
    write_file(target, "user file");
    EXPECT_FALSE(run(O::RemoveLink, false));
    EXPECT_EQ(read_file(target), "user file");
}

TEST_F(ApplierTest, ReplaceLinkTakesOverOnlyWhatItMayRemove) {
    write_file(target, "user file");
    auto refused = run(O::ReplaceLink);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "conflict_real_file_at_target");
    EXPECT_EQ(read_file(target), "user file");

    ASSERT_EQ(run(O::ReplaceLink, true, true), applier::Outcome::Replaced);
    EXPECT_EQ(fs::read_symlink(target), source);

    fs::remove(target);
    fs::create_directories(target / "deep");
    ASSERT_TRUE(run(O::ReplaceLink, true, true));
    EXPECT_TRUE(fs::is_symlink(target));

    // A link elsewhere gives way without force, and so does a recorded copy.
    fs::remove(target);
    fs::create_symlink("/elsewhere", target);
    ASSERT_TRUE(run(O::ReplaceLink));
    EXPECT_EQ(fs::read_symlink(target), source);
    fs::remove(target);
    record_copy();
    ASSERT_TRUE(run(O::ReplaceLink));
    EXPECT_EQ(fs::read_symlink(target), source);
}

TEST_F(ApplierTest, CopiesNeverOverwriteWhatTheProgramDidNotMake) {
    struct Case {
        const char* name;
        std::function<void()> occupy;
        O kind;
    };
    const Case cases[] = {
        {"user file, create", [&] { write_file(target, "user file"); }, O::CreateManagedCopy},
        {"user folder, create", [&] { write_file(target / "mine.txt", "user"); }, O::CreateManagedCopy},
        {"user file, refresh", [&] { write_file(target, "user file"); }, O::ReplaceManagedCopy},
        {"user folder, refresh", [&] { write_file(target / "mine.txt", "user"); }, O::ReplaceManagedCopy},
        {"recorded copy, create", [&] { record_copy(); }, O::CreateManagedCopy},
        {"link elsewhere, refresh", [&] { fs::create_directories(root); fs::create_symlink("/etc/hostname", target); },
         O::ReplaceManagedCopy},
        {"user file, remove", [&] { write_file(target, "user file"); }, O::RemoveManagedCopy},
        {"link to source, remove", [&] { fs::create_directories(root); fs::create_symlink(source, target); },
         O::RemoveManagedCopy},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        c.occupy();
        auto before = fs::symlink_status(target).type();
        auto r = run(c.kind, c.kind != O::RemoveManagedCopy);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, "conflict_real_file_at_target") << c.name;
        EXPECT_EQ(r.error().message, conflict_message());
        EXPECT_EQ(fs::symlink_status(target).type(), before) << c.name;
        if (fs::is_regular_file(target / "mine.txt")) {
            EXPECT_EQ(read_file(target / "mine.txt"), "user");
        }
    }
}

TEST_F(ApplierTest, ManagedCopiesAreWrittenRefreshedAndRemovedWithTheirRecord) {
    ASSERT_EQ(run(O::CreateManagedCopy), applier::Outcome::Created);
    EXPECT_EQ(read_file(target), "library agent");
    EXPECT_TRUE(managed_copy::read_entry(root, target));

    write_file(source, "new text");
    ASSERT_EQ(run(O::ReplaceManagedCopy), applier::Outcome::Refreshed);
    EXPECT_EQ(read_file(target), "new text");

    ASSERT_EQ(run(O::RemoveManagedCopy, false), applier::Outcome::Removed);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(managed_copy::record_path(root)));

    // A link to the source left by a link projection may be refreshed in place.
    fs::create_symlink(source, target);
    ASSERT_TRUE(run(O::ReplaceManagedCopy));
    EXPECT_FALSE(fs::is_symlink(target));

    // Force takes a user's folder over.
    fs::remove(target);
    write_file(target / "mine.txt", "user");
    ASSERT_TRUE(run(O::ReplaceManagedCopy, true, true));
    EXPECT_EQ(read_file(target), "new text");
}

// What the user put where a recorded copy was is not what the program
// wrote: it is kept aside before the copy is written again.
TEST_F(ApplierTest, AFolderWhereARecordedFileWasIsKeptAside) {
    record_copy();
    fs::remove(target);
    write_file(target / "inner.txt", "x");
    auto r = applier::apply({op_for(O::ReplaceManagedCopy, root, target, source)});
    ASSERT_TRUE(r.errors.empty());
    EXPECT_EQ(read_file(target), "library agent");
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_TRUE(
        r.notes[0].starts_with("Kept the edited copy ~/.tool/agents/x.md in ~/.velmont-deck/backups/claude/x.md-"))
        << r.notes[0];
    EXPECT_TRUE(vdeck_test::temporaries_in(root).empty());
}

TEST_F(ApplierTest, AMovedCopyPrunesTheOldOne) {
    fs::path old_target = root / "team/x.md";
    ASSERT_TRUE(managed_copy::write_managed_copy(source, old_target, root, "agent:x.md"));
    ASSERT_TRUE(run(O::CreateManagedCopy));
    EXPECT_FALSE(fs::exists(root / "team"));
    EXPECT_EQ(managed_copy::read_manifest(root).entries.size(), 1u);
}

// The old copy cannot be removed (its folder is not writable, which only
// holds for a user other than root): the operation fails, the record still
// lists the old copy alone, and the new copy is gone again. With a copy
// already recorded at the target, its entry stays as it was.
TEST_F(ApplierTest, AFailedPruneRecordsNothingNew) {
    fs::path old_target = root / "team/x.md";
    ASSERT_TRUE(managed_copy::write_managed_copy(source, old_target, root, "agent:x.md"));
    vdeck_test::hand_over(home() / ".velmont");
    vdeck_test::hand_over(home() / ".velmont-deck");
    vdeck_test::hand_over(root.parent_path());
    ::chmod((root / "team").c_str(), 0500);
    auto got = vdeck_test::run_unprivileged([&] {
        std::string out;
        for (bool refresh : {false, true}) {
            if (refresh) {
                // A copy recorded at the target, from an older source text.
                write_file(target, "older");
                auto record = managed_copy::read_manifest(root);
                record.entries["x.md"].item_id = "agent:x.md";
                record.entries["x.md"].source_path = source;
                record.entries["x.md"].source_hash = managed_copy::hash_bytes("older");
                if (!managed_copy::write_manifest(root, record)) return std::string("cannot arrange");
            }
            auto r = run(refresh ? O::ReplaceManagedCopy : O::CreateManagedCopy);
            out += r ? std::string("applied") : r.error().code + " " + r.error().message;
            for (const auto& [key, entry] : managed_copy::read_manifest(root).entries)
                out += " | " + key + " " + entry.source_hash.substr(0, 8);
            out += fs::exists(target) ? " | target " + read_file(target) + "\n" : " | no target\n";
        }
        return out;
    });
    ::chmod((root / "team").c_str(), 0755);
    if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user";
    const std::string old_hash = managed_copy::hash_bytes("library agent").substr(0, 8);
    EXPECT_EQ(*got, "internal Permission denied (os error 13) | team/x.md " + old_hash + " | no target\n" +
                        "internal Permission denied (os error 13) | team/x.md " + old_hash + " | x.md " +
                        managed_copy::hash_bytes("older").substr(0, 8) + " | target library agent\n");
}

// A record that does not parse stops its folder: every operation that
// would consult it fails naming the file and what the reader said, and
// neither the record nor what stands at the target changes.
TEST_F(ApplierTest, ARecordThatDoesNotParseStopsItsFolder) {
    const fs::path record_file = managed_copy::record_path(root);
    const std::string broken = "{\"version\": 1, \"entries\": {";
    const std::string message = "cannot read the managed-copy record " + record_file.string() +
                                ": EOF while parsing an object at line 1 column 27";
    struct Case {
        O kind;
        bool occupied;
        bool force;
    } cases[] = {
        {O::CreateManagedCopy, false, false}, {O::ReplaceManagedCopy, true, false}, {O::ReplaceManagedCopy, true, true},
        {O::RemoveManagedCopy, true, false},  {O::ReplaceLink, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(wire_name(c.kind)) + (c.force ? " forced" : ""));
        fs::remove_all(root);
        write_file(record_file, broken);
        if (c.occupied) write_file(target, "copy as it stands");
        auto r = run(c.kind, c.kind != O::RemoveManagedCopy, c.force);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "internal");
        EXPECT_EQ(r.error().message, message);
        EXPECT_EQ(read_file(record_file), broken);
        EXPECT_EQ(fs::exists(target), c.occupied);
        if (c.occupied) {
            EXPECT_EQ(read_file(target), "copy as it stands");
        }
    }
    // A link needs no record.
    fs::remove_all(root);
    write_file(record_file, broken);
    EXPECT_TRUE(run(O::CreateLink));
}

TEST_F(ApplierTest, NoOpKindsTouchNothing) {
    write_file(target, "user file");
    for (O kind : {O::SkipConflict, O::SyncJsonSection, O::ClearJsonSection})
        EXPECT_EQ(run(kind, false), applier::Outcome::Skipped);
    EXPECT_EQ(read_file(target), "user file");
}

TEST(ApplierApply, ARecordThatCannotBeWrittenStopsTheCopiesIntoItsRoot) {
    fs::path root = home() / ".claude/agents";
    std::vector<PlannedOperation> ops;
    for (const char* name : {"a.md", "b.md"}) {
        write_file(home() / ".velmont/agents" / name, name);
        ops.push_back(op_for(O::CreateManagedCopy, root, root / name, home() / ".velmont/agents" / name,
                             std::string("agent:") + name));
    }
    ApplyResult ok = applier::apply(ops);
    EXPECT_EQ(ok.created, 2u);
    EXPECT_EQ(managed_copy::read_manifest(root).entries.size(), 2u);

    // The record cannot be written (no file may grow past what the copies
    // take): no copy is made, as none could be recorded.
    fs::remove_all(root);
    ApplyResult failed;
    {
        vdeck_test::FileSizeLimit small(64);
        failed = applier::apply(ops);
    }
    EXPECT_EQ(failed.created, 0u);
    ASSERT_EQ(failed.errors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(failed.errors[i].operation, ops[i]);
        EXPECT_EQ(failed.errors[i].code, "internal");
        EXPECT_EQ(failed.errors[i].message, "File too large (os error 27)");
    }
    EXPECT_FALSE(fs::exists(root / "a.md"));
    EXPECT_FALSE(fs::exists(root / "b.md"));
}

TEST(ApplierCodex, ConvertsAndRemovesOnlyTheProgramsOldMarkdown) {
    fs::path root = home() / ".codex/agents";
    const std::string md = "---\nname: Reviewer\n---\nReview.\n";
    fs::path source = home() / ".velmont/agents/reviewer.md";
    write_file(source, md);
    auto op = op_for(O::CreateManagedCopy, root, root / "reviewer.toml", source, "agent:reviewer.md");
    op.content_transform = ContentTransform::CodexAgentToml;
    fs::path legacy = root / "reviewer.md";

    struct Case {
        const char* name;
        std::function<void()> place;
        bool removed;
    };
    const Case cases[] = {
        {"recorded", [&] { ASSERT_TRUE(managed_copy::write_managed_copy(source, legacy, root, "agent:old")); }, true},
        {"link to the source", [&] { fs::create_symlink(source, legacy); }, true},
        {"same bytes", [&] { write_file(legacy, md); }, true},
        {"user's own agent", [&] { write_file(legacy, "---\nname: Mine\n---\nMy text\n"); }, false},
        {"no front matter", [&] { write_file(legacy, "notes"); }, false},
        {"link elsewhere", [&] { write_file(home() / "mine.md", md + "x"); fs::create_symlink(home() / "mine.md", legacy); },
         false},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        c.place();
        ASSERT_EQ(applier::execute(op), applier::Outcome::Created) << c.name;
        EXPECT_EQ(read_file(root / "reviewer.toml"), codex_agent::to_toml(md, "reviewer")) << c.name;
        EXPECT_EQ(fs::exists(fs::symlink_status(legacy)), !c.removed) << c.name;
        auto entry = managed_copy::read_entry(root, root / "reviewer.toml");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->source_hash, managed_copy::hash_bytes(md));
    }
}

TEST(ApplierApply, CountsEveryOperationAndReportsProgressInOrder) {
    fs::path root = home() / ".tool/skills";
    fs::path source = home() / ".velmont/skills/a";
    write_file(source / "SKILL.md", "a");
    std::vector<PlannedOperation> ops{
        op_for(O::CreateLink, root, root / "a", source, "skill:a"),
        op_for(O::RemoveLink, root, root / "missing", std::nullopt, "skill:m"),
        op_for(O::SkipConflict, root, root / "b", std::nullopt, "skill:b"),
    };
    struct Seen {
        std::size_t index;
        bool success;
        std::optional<std::string> code;
    };
    std::vector<Seen> seen;
    ApplyResult r = applier::apply(ops, [&](std::size_t i, const PlannedOperation& op, bool ok, const ApplyError* e) {
        EXPECT_EQ(op, ops[i]);
        seen.push_back({i, ok, e ? std::optional(e->code) : std::nullopt});
    });
    EXPECT_EQ(r.created, 1u);
    EXPECT_EQ(r.skipped, 1u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].operation, ops[1]);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].success && !seen[0].code);
    EXPECT_FALSE(seen[1].success);
    EXPECT_EQ(seen[1].code, "conflict_real_file_at_target");
    EXPECT_TRUE(seen[2].success);

    // A guard refusal is an error like any other; no-op kinds are not asked about.
    int asked = 0;
    ApplyResult guarded = applier::apply(ops, {}, [&](const PlannedOperation& op) -> std::optional<ApplyError> {
        ++asked;
        return ApplyError{op, "no", "unsafe_operation"};
    });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(guarded.errors.size(), 2u);
    EXPECT_EQ(guarded.skipped, 1u);

    int calls = 0;
    EXPECT_EQ(applier::apply({}, [&](auto, auto&, auto, auto) { ++calls; }), ApplyResult{});
    EXPECT_EQ(calls, 0);
}

// Who owns what stands at a target is judged on the record as it stood
// before the apply: a copy another item and source recorded, or a link
// elsewhere, is not refreshed without force, and a refused write leaves
// the record byte for byte (no pending mark, no relabelled entry).
TEST(ApplierOwnership, ARefusedCopyLeavesTheRecordAsItWas) {
    const fs::path root = home() / ".claude/skills";
    const fs::path target = root / "rp";
    const fs::path source = home() / ".velmont/skills/rp";
    const fs::path other = home() / "team/skills/other";
    struct Case {
        const char* name;
        std::function<void()> occupy;
        O kind;
        bool guarded = false;
    } cases[] = {
        {"the user's folder, recorded for another item and source",
         [&] { write_file(target / "SKILL.md", "my own skill"); }, O::ReplaceManagedCopy},
        {"a link elsewhere, recorded for another item",
         [&] { write_file(home() / "elsewhere/SKILL.md", "elsewhere"); fs::create_directory_symlink(home() / "elsewhere", target); },
         O::ReplaceManagedCopy},
        {"the user's folder where a first copy goes", [&] { write_file(target / "SKILL.md", "my own skill"); },
         O::CreateManagedCopy},
        {"refused by the guard", [] {}, O::CreateManagedCopy, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        write_file(source / "SKILL.md", "library skill");
        write_file(other / "SKILL.md", "team skill");
        managed_copy::ManagedRecord record;
        record.entries["rp"] = managed_copy::ManagedEntry{.item_id = "skill:other",
                                                          .source_path = other,
                                                          .source_hash = managed_copy::hash_bytes("my own skill"),
                                                          .copy_hash = {},
                                                          .pending_hash = {},
                                                          .first_copy = false,
                                                          .files = {},
                                                          .file = {},
                                                          .folders_found = {}};
        ASSERT_TRUE(managed_copy::write_manifest(root, record));
        c.occupy();
        const std::string record_before = read_file(managed_copy::record_path(root));
        applier::Guard guard;
        if (c.guarded) guard = [](const PlannedOperation& op) { return ApplyError{op, "no", "unsafe_operation"}; };
        ApplyResult r = applier::apply({op_for(c.kind, root, target, source, "skill:rp")}, {}, guard);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].code, c.guarded ? "unsafe_operation" : "conflict_real_file_at_target");
        EXPECT_EQ(r.refreshed + r.created, 0u);
        EXPECT_EQ(read_file(managed_copy::record_path(root)), record_before);
        if (fs::is_symlink(target)) {
            EXPECT_EQ(fs::read_symlink(target), home() / "elsewhere");
        } else if (fs::exists(target)) {
            EXPECT_EQ(read_file(target / "SKILL.md"), "my own skill");
        }
    }
}

// A copy removed by one operation clears the way for another's first copy
// into the same place in the same apply; that copy is recorded too.
TEST(ApplierOwnership, ACopyWhoseWayAnEarlierOperationClearedIsRecorded) {
    const fs::path root = home() / ".claude/agents";
    const fs::path a = home() / ".velmont/agents/a/x.md";
    const fs::path b = home() / ".velmont/agents/b/x.md";
    write_file(a, "a");
    write_file(b, "b");
    ASSERT_TRUE(managed_copy::write_managed_copy(a, root / "x.md", root, "agent:a/x.md"));
    ApplyResult r = applier::apply({op_for(O::RemoveManagedCopy, root, root / "x.md", std::nullopt, "agent:a/x.md"),
                                    op_for(O::CreateManagedCopy, root, root / "x.md", b, "agent:b/x.md")});
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    EXPECT_EQ(read_file(root / "x.md"), "b");
    auto entry = managed_copy::read_entry(root, root / "x.md");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->item_id, "agent:b/x.md");
    EXPECT_FALSE(entry->pending_hash);
}

// --- edited copies ---------------------------------------------------------

// The backup folders made for a tool, each with what it holds.
std::map<std::string, std::string> backups_of(ToolId tool) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(home() / ".velmont-deck/backups" / wire_name(tool), ec)) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        for (const auto& kept : fs::directory_iterator(folder)) {
            fs::path file = fs::is_directory(kept) ? kept.path() / "SKILL.md" : kept.path();
            out[folder.path().filename().string() + "/" + kept.path().filename().string()] = read_file(file);
        }
    }
    return out;
}

// A managed copy the user changed (an edit of a file the program wrote)
// has that change kept aside in a backup folder of its own before anything
// replaces or removes it, forced or not: a copy of a file whole, a folder's
// files each at its place. What the program never wrote in a folder stays
// where it is; a removal says so. A forced take-over keeps all of it aside.
TEST(ApplierBackups, AnEditedCopyIsKeptBeforeItIsReplacedOrRemoved) {
    enum class Form { File, Folder, Toml };
    struct Case {
        const char* name;
        Form form;
        O kind;
        bool force;
        bool edited;
        // A file of the user's beside the copy's in a folder.
        bool notes;
        // What the note names as kept: none (nullptr), the copy whole (""),
        // or a folder's files.
        const char* kept;
    } cases[] = {
        {"file, refreshed", Form::File, O::ReplaceManagedCopy, false, true, false, ""},
        {"file, refreshed, unedited", Form::File, O::ReplaceManagedCopy, false, false, false, nullptr},
        {"file, removed", Form::File, O::RemoveManagedCopy, false, true, false, ""},
        {"file, replaced by a link", Form::File, O::ReplaceLink, false, true, false, ""},
        {"folder, refreshed", Form::Folder, O::ReplaceManagedCopy, false, true, false, ""},
        {"folder, refreshed, a file of the user's beside the edit", Form::Folder, O::ReplaceManagedCopy, false, true,
         true, "SKILL.md"},
        {"folder, taken over by force", Form::Folder, O::ReplaceManagedCopy, true, true, true, "SKILL.md, notes.txt"},
        {"folder, removed", Form::Folder, O::RemoveManagedCopy, false, true, false, ""},
        {"folder, removed, a file of the user's beside the edit", Form::Folder, O::RemoveManagedCopy, false, true, true,
         "SKILL.md"},
        {"folder, removed, unedited", Form::Folder, O::RemoveManagedCopy, false, false, false, nullptr},
        {"folder, removed, a file of the user's in it", Form::Folder, O::RemoveManagedCopy, false, false, true,
         nullptr},
        {"folder, refreshed, a file of the user's in it", Form::Folder, O::ReplaceManagedCopy, false, false, true,
         nullptr},
        {"converted agent, refreshed", Form::Toml, O::ReplaceManagedCopy, false, true, false, ""},
        {"converted agent, refreshed, unedited", Form::Toml, O::ReplaceManagedCopy, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        const ToolId tool = c.form == Form::Toml ? ToolId::Codex : ToolId::Claude;
        const bool folder = c.form == Form::Folder;
        auto item = library_item(folder ? CapabilityKind::Skill : CapabilityKind::Agent, folder ? "pdf" : "x.md",
                                 "---\nname: X\n---\nfirst");
        ResolvedAdapter adapter = vdeck_test::default_adapter(tool);
        auto create = planner::build_plan({item}, adapter, {{item.id, true}}, false, vdeck_test::owners());
        ASSERT_EQ(create.size(), 1u);
        ASSERT_TRUE(applier::apply(create).errors.empty());
        const fs::path target = create[0].target_path;
        const fs::path edited_file = folder ? target / "SKILL.md" : target;
        if (c.notes) write_file(target / "notes.txt", "my notes");
        if (c.edited) write_file(edited_file, "my edit");
        write_file(folder ? item.source_path / "SKILL.md" : item.source_path, "---\nname: X\n---\nsecond");

        PlannedOperation op = create[0];
        op.kind = c.kind;
        op.force = c.force;
        if (c.kind == O::RemoveManagedCopy) op.source_path.reset();
        ApplyResult r = applier::apply({op});
        ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;

        auto shown = [](const fs::path& p) { return "~/" + p.lexically_relative(home()).string(); };
        // What of the user's the program never wrote stays in the folder.
        const bool left = c.notes && !c.force;
        if (left) {
            EXPECT_EQ(read_file(target / "notes.txt"), "my notes");
        }
        const std::string left_note = "Left " + shown(target) + " with 1 file of yours (notes.txt)";
        auto kept = backups_of(tool);
        if (!c.kept) {
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(r.notes, left && c.kind == O::RemoveManagedCopy ? std::vector<std::string>{left_note}
                                                                       : std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        const std::string name = target.filename().string();
        EXPECT_TRUE(kept.begin()->first.starts_with(name + "-")) << kept.begin()->first;
        EXPECT_TRUE(kept.begin()->first.ends_with("Z/" + name)) << kept.begin()->first;
        const bool whole = std::string_view(c.kept).empty();
        EXPECT_EQ(kept.begin()->second, "my edit");
        const fs::path folder_kept = home() / ".velmont-deck/backups" / wire_name(tool) /
                                     kept.begin()->first.substr(0, kept.begin()->first.find('/'));
        std::vector<std::string> notes{whole ? "Kept the edited copy " + shown(target) + " in " + shown(folder_kept)
                                             : "Kept the files of yours in the copy " + shown(target) + " (" + c.kept +
                                                   ") in " + shown(folder_kept)};
        if (left && c.kind == O::RemoveManagedCopy) notes.push_back(left_note);
        EXPECT_EQ(r.notes, notes);
        if (c.force) {
            EXPECT_EQ(read_file(folder_kept / name / "notes.txt"), "my notes");
        }
        if (c.kind == O::RemoveManagedCopy) {
            EXPECT_EQ(fs::exists(fs::symlink_status(target)), left);
        }
        if (c.kind == O::ReplaceLink) {
            EXPECT_TRUE(fs::is_symlink(target));
        }
    }
}

// A library update of a copied skill (a git pull changing its SKILL.md and
// a script together) replaces only the program's own files: with nothing of
// the user's in the copy nothing is kept aside and no note is made, however
// often it comes, nor at a switch-off. What the user changed among the
// program's files, and only that, is kept aside at its place in the copy,
// once; what they put beside them stays, and a switch-off leaves it there.
TEST(ApplierBackups, OnlyWhatIsTheUsersInACopyIsEverKeptAside) {
    using Change = std::function<void(const fs::path& copy)>;
    struct Case {
        const char* name;
        Change by_the_user;
        // What is kept aside, by its path in the copy, with its bytes.
        std::map<std::string, std::string> kept;
        // What the switch-off names as left in the folder, if anything.
        const char* left;
    };
    const std::vector<Case> cases{
        {"nothing of the user's", [](const fs::path&) {}, {}, nullptr},
        {"a file of theirs beside the copy's", [](const fs::path& copy) { write_file(copy / "notes.md", "mine"); }, {},
         "notes.md"},
        {"their edit of the script",
         [](const fs::path& copy) { write_file(copy / "scripts/run.sh", "echo my fix\n"); },
         {{"scripts/run.sh", "echo my fix\n"}}, nullptr},
        {"a folder of theirs", [](const fs::path& copy) { write_file(copy / "mine/a.txt", "a"); }, {}, "mine"},
        {"a file of theirs in the skill's empty folder",
         [](const fs::path& copy) { write_file(copy / "templates/mine.md", "mine"); }, {}, "templates/mine.md"},
    };
    const std::string asset(64 * 1024, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        auto item = library_item(CapabilityKind::Skill, "lint", "---\nname: lint\n---\npull 0");
        write_file(item.source_path / "scripts/run.sh", "echo 0\n");
        write_file(item.source_path / "assets/big.bin", asset);
        fs::create_directories(item.source_path / "templates");
        const ResolvedAdapter adapter = vdeck_test::default_adapter(ToolId::Claude);
        auto round = [&](bool on) {
            auto plan = planner::build_plan({item}, adapter, {{item.id, on}}, false, vdeck_test::owners());
            ApplyResult r = applier::apply(plan);
            EXPECT_TRUE(r.errors.empty()) << r.errors[0].message;
            return r.notes;
        };
        auto pull = [&](int n) {
            write_file(item.source_path / "SKILL.md", "---\nname: lint\n---\npull " + std::to_string(n));
            write_file(item.source_path / "scripts/run.sh", "echo " + std::to_string(n) + "\n");
        };
        EXPECT_TRUE(round(true).empty());
        const fs::path copy = *adapter.target_path_for(item);
        c.by_the_user(copy);
        for (int n = 1; n <= 5; ++n) {
            pull(n);
            std::vector<std::string> notes = round(true);
            EXPECT_EQ(read_file(copy / "scripts/run.sh"), "echo " + std::to_string(n) + "\n");
            if (n == 1 && !c.kept.empty()) {
                ASSERT_EQ(notes.size(), 1u);
                EXPECT_TRUE(notes[0].starts_with("Kept the files of yours in the copy ~/.claude/skills/lint ("))
                    << notes[0];
            } else {
                EXPECT_EQ(notes, std::vector<std::string>{}) << "pull " << n;
            }
        }
        pull(6);
        EXPECT_EQ(round(false), c.left ? std::vector<std::string>{std::string("Left ~/.claude/skills/lint with 1 file "
                                                                              "of yours (") +
                                                                  c.left + ")"}
                                       : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(copy), c.left != nullptr);

        // What the backups hold; a file as large as the asset by its size.
        std::map<std::string, std::string> kept;
        const fs::path backups = home() / ".velmont-deck/backups/claude";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(backups, ec); !ec && it != fs::end(it); ++it) {
            if (!it->is_regular_file()) continue;
            std::string bytes = read_file(it->path());
            if (bytes.size() >= asset.size()) bytes = std::to_string(bytes.size()) + " bytes";
            kept[it->path().lexically_relative(backups).string()] = std::move(bytes);
        }
        std::map<std::string, std::string> want;
        for (const auto& [part, bytes] : c.kept) want[part] = bytes;
        // One folder, "lint-<stamp>", holding the copy's name and the parts.
        std::map<std::string, std::string> found;
        for (const auto& [path, bytes] : kept) {
            const fs::path p(path);
            auto at = p.begin();
            EXPECT_TRUE(at->string().starts_with("lint-")) << path;
            EXPECT_EQ((++at)->string(), "lint") << path;
            found[fs::path(path).lexically_relative(*p.begin() / "lint").string()] = bytes;
        }
        EXPECT_EQ(found, want);
    }
}

// --- what a copy holds beside the program's files ------------------------

// Every entry below `dir` by its path there: a file with its bytes, a link
// as "-> " and its text, a folder as "/".
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel + "/"] = "/";
        else out[rel] = read_file(it->path());
    }
    return out;
}

// The inode of each file below `dir` that is no folder: one left untouched
// keeps its own.
std::map<std::string, ino_t> inodes_of(const fs::path& dir) {
    std::map<std::string, ino_t> out;
    for (const auto& [rel, what] : tree_of(dir)) {
        struct stat st {};
        if (what != "/" && ::lstat((dir / rel).c_str(), &st) == 0) out[rel] = st.st_ino;
    }
    return out;
}

// Every file kept aside for Claude, by its path in the copy it came from.
std::map<std::string, std::string> kept_for_claude() {
    std::map<std::string, std::string> out;
    const fs::path backups = home() / ".velmont-deck/backups/claude";
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(backups, ec))
        for (const auto& [rel, what] : tree_of(folder.path() / "lint"))
            if (what != "/") out[rel] = what;
    return out;
}

// A skill `lint` in the library with a script, a reference and an empty
// folder, copied into Claude Code.
struct CopiedSkill {
    CapabilityItem item = library_item(CapabilityKind::Skill, "lint", "---\nname: lint\n---\nRun the script.\n");
    ResolvedAdapter adapter = vdeck_test::default_adapter(ToolId::Claude);
    fs::path copy = home() / ".claude/skills/lint";

    CopiedSkill() {
        write_file(item.source_path / "scripts/run.sh", "#!/bin/sh\necho 0\n");
        fs::permissions(item.source_path / "scripts/run.sh", fs::perms(0755));
        write_file(item.source_path / "reference.md", "Reference.\n");
        fs::create_directories(item.source_path / "templates");
        EXPECT_TRUE(round(true).errors.empty());
    }
    // The Manager's Apply of the skill switched on or off.
    ApplyResult round(bool on) const {
        return applier::apply(planner::build_plan({item}, adapter, {{item.id, on}}, false, vdeck_test::owners()));
    }
    LinkState state() const { return planner::inspect_item(item, adapter, vdeck_test::owners())->state; }
    // A `git pull` that changes the skill file and the script.
    void pull(int n) const {
        write_file(item.source_path / "SKILL.md", "---\nname: lint\n---\nRun the script, " + std::to_string(n) + ".\n");
        write_file(item.source_path / "scripts/run.sh", "#!/bin/sh\necho " + std::to_string(n) + "\n");
    }
};

void write_link(const fs::path& text, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(text, at);
}

// A refresh writes the program's own files only. A file it wrote that the
// user left as written is rewritten to the library's bytes and mode, or
// removed when the library dropped it, and a file the library adds is
// written. What the user changed among the program's files, or put where
// the library now writes, is kept aside first and named; whatever else
// stands in the copy (what a run of the skill left, the user's own files)
// stays as it is, unnamed.
TEST(ApplierCopies, ARefreshWritesTheProgramsFilesOnly) {
    using Change = std::function<void(const fs::path&)>;
    const Change none = [](const fs::path&) {};
    struct Case {
        const char* name;
        Change by_the_user;
        Change in_library;
        // What of the user's stays in the copy beside the library's files.
        std::map<std::string, std::string> left;
        // What is kept aside, by its path in the copy, with its bytes.
        std::map<std::string, std::string> kept;
    };
    const std::vector<Case> cases{
        {"nothing of the user's", none, none, {}, {}},
        {"a file of the user's beside the copy's", [](const fs::path& c) { write_file(c / "notes.md", "mine"); }, none,
         {{"notes.md", "mine"}}, {}},
        {"what a run of the script left",
         [](const fs::path& c) { write_file(c / "scripts/__pycache__/run.cpython-311.pyc", "bytecode"); }, none,
         {{"scripts/__pycache__/", "/"}, {"scripts/__pycache__/run.cpython-311.pyc", "bytecode"}}, {}},
        {"node_modules after an npm install",
         [](const fs::path& c) {
             write_file(c / "node_modules/left-pad/index.js", "module.exports = 0;\n");
             write_link("../left-pad/index.js", c / "node_modules/.bin/left-pad");
         },
         none,
         {{"node_modules/", "/"},
          {"node_modules/.bin/", "/"},
          {"node_modules/.bin/left-pad", "-> ../left-pad/index.js"},
          {"node_modules/left-pad/", "/"},
          {"node_modules/left-pad/index.js", "module.exports = 0;\n"}},
         {}},
        {"a virtualenv",
         [](const fs::path& c) {
             write_file(c / ".venv/pyvenv.cfg", "home = /usr/bin\n");
             write_link("/usr/bin/python3", c / ".venv/bin/python");
         },
         none,
         {{".venv/", "/"}, {".venv/bin/", "/"}, {".venv/bin/python", "-> /usr/bin/python3"},
          {".venv/pyvenv.cfg", "home = /usr/bin\n"}},
         {}},
        {"an editor's swap file", [](const fs::path& c) { write_file(c / ".SKILL.md.swp", "swap"); }, none,
         {{".SKILL.md.swp", "swap"}}, {}},
        {"the user's edit of the script", [](const fs::path& c) { write_file(c / "scripts/run.sh", "echo mine\n"); },
         none, {}, {{"scripts/run.sh", "echo mine\n"}}},
        {"the copy's script made not executable",
         [](const fs::path& c) { fs::permissions(c / "scripts/run.sh", fs::perms(0644)); }, none, {}, {}},
        {"the library adds a file where the user has one", [](const fs::path& c) { write_file(c / "guide.md", "mine"); },
         [](const fs::path& s) { write_file(s / "guide.md", "Guide.\n"); }, {}, {{"guide.md", "mine"}}},
        {"the library adds a folder where the user has a file",
         [](const fs::path& c) { write_file(c / "examples", "mine"); },
         [](const fs::path& s) { write_file(s / "examples/a.md", "A.\n"); }, {}, {{"examples", "mine"}}},
        {"the library drops a file left as written", none, [](const fs::path& s) { fs::remove(s / "reference.md"); },
         {}, {}},
        {"the library drops a file the user edited", [](const fs::path& c) { write_file(c / "reference.md", "mine"); },
         [](const fs::path& s) { fs::remove(s / "reference.md"); }, {}, {{"reference.md", "mine"}}},
        {"the library drops the folder a run left files in",
         [](const fs::path& c) { write_file(c / "scripts/__pycache__/run.cpython-311.pyc", "bytecode"); },
         [](const fs::path& s) { fs::remove_all(s / "scripts"); },
         {{"scripts/", "/"}, {"scripts/__pycache__/", "/"}, {"scripts/__pycache__/run.cpython-311.pyc", "bytecode"}},
         {}},
        {"the library drops its empty folder", none, [](const fs::path& s) { fs::remove(s / "templates"); }, {}, {}},
        {"the library makes a file a folder", none,
         [](const fs::path& s) {
             fs::remove(s / "reference.md");
             write_file(s / "reference.md/index.md", "Index.\n");
         },
         {}, {}},
    };
    const auto check = [](const Case& c) {
        fs::remove_all(home());
        fs::create_directories(home());
        const CopiedSkill skill;
        c.by_the_user(skill.copy);
        const auto untouched = inodes_of(skill.copy);
        skill.pull(1);
        c.in_library(skill.item.source_path);
        ASSERT_EQ(skill.state(), LinkState::Stale);
        ApplyResult r = skill.round(true);
        ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
        EXPECT_EQ(r.refreshed, 1u);

        std::map<std::string, std::string> want = tree_of(skill.item.source_path);
        want.insert(c.left.begin(), c.left.end());
        EXPECT_EQ(tree_of(skill.copy), want);
        EXPECT_EQ(kept_for_claude(), c.kept);
        // Each of the library's files with its mode, less the umask.
        const mode_t umask = ::umask(0);
        ::umask(umask);
        for (const auto& [rel, what] : tree_of(skill.item.source_path)) {
            struct stat library {}, copied {};
            if (what == "/" || ::stat((skill.item.source_path / rel).c_str(), &library) != 0) continue;
            ASSERT_EQ(::stat((skill.copy / rel).c_str(), &copied), 0) << rel;
            EXPECT_EQ(copied.st_mode & 0777, library.st_mode & 0777 & ~umask) << rel;
        }
        const auto now = inodes_of(skill.copy);
        for (const auto& [rel, bytes] : c.left)
            if (bytes != "/") {
                EXPECT_TRUE(now.contains(rel) && now.at(rel) == untouched.at(rel)) << rel;
            }
        if (c.kept.empty()) {
            EXPECT_TRUE(r.notes.empty()) << r.notes[0];
        } else {
            std::string parts;
            for (const auto& [part, bytes] : c.kept) parts += (parts.empty() ? "" : ", ") + part;
            ASSERT_EQ(r.notes.size(), 1u);
            EXPECT_TRUE(r.notes[0].starts_with("Kept the files of yours in the copy ~/.claude/skills/lint (" + parts +
                                               ") in ~/.velmont-deck/backups/claude/lint-"))
                << r.notes[0];
        }
        EXPECT_EQ(skill.state(), LinkState::Enabled);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A switch-off takes the program's files away and keeps aside what the user
// changed among them, so that the tool no longer sees the skill. What the
// program never wrote there stays in the folder, and the Apply says so; a
// folder the program made goes once nothing is left in it. What was left
// is the user's folder: switched on again, the skill is held back until a
// take-over.
TEST(ApplierCopies, ASwitchOffLeavesWhatTheProgramNeverWrote) {
    using Change = std::function<void(const fs::path&)>;
    struct Case {
        const char* name;
        Change by_the_user;
        // What stays in the folder, and the Apply's notes.
        std::map<std::string, std::string> left;
        std::vector<std::string> notes;
    };
    const auto pyc = [](const char* name) {
        return [=](const fs::path& c) { write_file(c / "scripts/__pycache__" / name, "bytecode"); };
    };
    const std::string copy = "~/.claude/skills/lint";
    const std::vector<Case> cases{
        {"nothing of the user's", [](const fs::path&) {}, {}, {}},
        {"what a run of the script left", pyc("run.cpython-311.pyc"),
         {{"scripts/", "/"}, {"scripts/__pycache__/", "/"}, {"scripts/__pycache__/run.cpython-311.pyc", "bytecode"}},
         {"Left " + copy + " with 1 file of yours (scripts/__pycache__)"}},
        {"what two runs left",
         [&](const fs::path& c) {
             pyc("a.pyc")(c);
             pyc("b.pyc")(c);
             write_file(c / ".SKILL.md.swp", "swap");
         },
         {{".SKILL.md.swp", "swap"},
          {"scripts/", "/"},
          {"scripts/__pycache__/", "/"},
          {"scripts/__pycache__/a.pyc", "bytecode"},
          {"scripts/__pycache__/b.pyc", "bytecode"}},
         {"Left " + copy + " with 3 files of yours (.SKILL.md.swp, scripts/__pycache__)"}},
        {"a folder of the user's, empty", [](const fs::path& c) { fs::create_directories(c / "templates/mine"); },
         {{"templates/", "/"}, {"templates/mine/", "/"}}, {"Left " + copy + " with 1 folder of yours (templates/mine)"}},
    };
    const auto check = [](const Case& c) {
        fs::remove_all(home());
        fs::create_directories(home());
        const CopiedSkill skill;
        c.by_the_user(skill.copy);
        for (int again = 0; again < 2; ++again) {
            ApplyResult off = skill.round(false);
            ASSERT_TRUE(off.errors.empty()) << off.errors[0].message;
            EXPECT_EQ(off.removed, 1u);
            EXPECT_EQ(off.notes, c.notes);
            EXPECT_EQ(tree_of(skill.copy), c.left);
            EXPECT_EQ(fs::exists(skill.copy), !c.left.empty());
            EXPECT_TRUE(kept_for_claude().empty());
            EXPECT_EQ(skill.state(), c.left.empty() ? LinkState::Disabled : LinkState::ForeignFile);
            if (again) break;
            ApplyResult on = skill.round(true);
            ASSERT_TRUE(on.errors.empty()) << on.errors[0].message;
            if (!c.left.empty()) {
                EXPECT_EQ(on.skipped, 1u);
                EXPECT_EQ(tree_of(skill.copy), c.left);
                on = applier::apply(planner::build_plan({skill.item}, skill.adapter, {{skill.item.id, true}}, true,
                                                        vdeck_test::owners()));
                ASSERT_TRUE(on.errors.empty()) << on.errors[0].message;
                // The take-over deletes what stands there, as its question says.
                EXPECT_EQ(on.refreshed, 1u);
                EXPECT_TRUE(kept_for_claude().empty());
            } else {
                EXPECT_EQ(on.created, 1u);
                EXPECT_TRUE(on.notes.empty());
            }
            EXPECT_EQ(tree_of(skill.copy), tree_of(skill.item.source_path));
            EXPECT_EQ(skill.state(), LinkState::Enabled);
            if (!c.left.empty()) break;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
    // What the user changed among the program's files goes aside, and what
    // they put beside them stays.
    fs::remove_all(home());
    fs::create_directories(home());
    const CopiedSkill skill;
    write_file(skill.copy / "SKILL.md", "my own edit");
    write_file(skill.copy / "notes.md", "mine");
    ApplyResult off = skill.round(false);
    ASSERT_TRUE(off.errors.empty()) << off.errors[0].message;
    ASSERT_EQ(off.notes.size(), 2u);
    EXPECT_TRUE(off.notes[0].starts_with("Kept the files of yours in the copy " + copy + " (SKILL.md) in ")) << off.notes[0];
    EXPECT_EQ(off.notes[1], "Left " + copy + " with 1 file of yours (notes.md)");
    EXPECT_EQ(tree_of(skill.copy), (std::map<std::string, std::string>{{"notes.md", "mine"}}));
    EXPECT_EQ(kept_for_claude(), (std::map<std::string, std::string>{{"SKILL.md", "my own edit"}}));
}

// A link in a skill that leads out of its folder (to a script the skills
// share, to a tool in ~/bin) is no part of the copy; the Apply names it.
TEST(ApplierCopies, ACopyNamesTheLinksItLeavesOut) {
    fs::remove_all(home());
    fs::create_directories(home());
    write_file(home() / ".velmont/shared/common.sh", "common\n");
    write_file(home() / "bin/tool", "tool\n");
    const CopiedSkill skill;
    write_link("../../../shared/common.sh", skill.item.source_path / "scripts/common.sh");
    write_link(home() / "bin/tool", skill.item.source_path / "bin/tool");
    write_link("reference.md", skill.item.source_path / "more.md");
    skill.pull(1);
    ApplyResult r = skill.round(true);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    EXPECT_EQ(r.notes, std::vector<std::string>{"The copy ~/.claude/skills/lint leaves out bin/tool, scripts/common.sh: "
                                                "links that lead out of the skill's folder are not copied"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(skill.copy / "scripts/common.sh")));
    EXPECT_TRUE(fs::is_empty(skill.copy / "bin"));
    EXPECT_EQ(read_file(skill.copy / "more.md"), "Reference.\n");
    EXPECT_EQ(skill.state(), LinkState::Enabled);
}

// A link the user put in place of a copied file, in a copied folder on
// another drive than the program's own folder, is kept aside as a link when
// the library updates the skill, or when it is switched off: the skill is
// never stuck.
TEST(ApplierBackups, ALinkOfTheUsersInACopyOnAnotherDriveIsKeptAsALink) {
    vdeck_test::OtherDevice other;
    if (other.dir.empty()) GTEST_SKIP() << "no second file system at hand";
    Settings settings = Settings::defaults();
    settings.tools.get(ToolId::Claude).skills_path = other.dir / "skills";
    const ResolvedAdapter adapter = adapter_registry::resolve(settings, ToolId::Claude);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "updated" : "switched off");
        fs::remove_all(home() / ".velmont-deck");
        fs::remove_all(other.dir / "skills");
        auto item = library_item(CapabilityKind::Skill, "lint", "first");
        write_file(item.source_path / "notes.md", "the library's notes");
        auto round = [&](bool want) {
            return applier::apply(planner::build_plan({item}, adapter, {{item.id, want}}, false, vdeck_test::owners()));
        };
        ASSERT_TRUE(round(true).errors.empty());
        const fs::path copy = other.dir / "skills/lint";
        fs::remove(copy / "notes.md");
        fs::create_symlink(home() / "notes/lint.md", copy / "notes.md");
        write_file(item.source_path / "SKILL.md", "second");
        ApplyResult r = round(on);
        ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
        ASSERT_EQ(r.notes.size(), 1u);
        EXPECT_TRUE(r.notes[0].starts_with("Kept the files of yours in the copy " + copy.string() + " (notes.md) in "))
            << r.notes[0];
        EXPECT_EQ(fs::exists(copy / "SKILL.md"), on);
        EXPECT_EQ(fs::is_symlink(copy / "notes.md"), false);
        EXPECT_EQ(fs::exists(copy / "notes.md"), on);
        std::vector<fs::path> links;
        for (const auto& e : fs::recursive_directory_iterator(home() / ".velmont-deck/backups/claude"))
            if (e.is_symlink()) links.push_back(e.path());
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0].filename(), "notes.md");
        EXPECT_EQ(fs::read_symlink(links[0]), home() / "notes/lint.md");
    }
}

// An older copy of the same capability at another path, edited, is kept
// before the new copy's apply clears it away.
TEST(ApplierBackups, AnEditedOlderCopyIsKeptBeforeItIsPruned) {
    fs::path root = home() / ".claude/agents";
    fs::path source = home() / ".velmont/agents/x.md";
    write_file(source, "library agent");
    ASSERT_TRUE(managed_copy::write_managed_copy(source, root / "team/x.md", root, "agent:x.md"));
    write_file(root / "team/x.md", "my edit");
    ApplyResult r = applier::apply({op_for(O::CreateManagedCopy, root, root / "x.md", source)});
    ASSERT_TRUE(r.errors.empty());
    EXPECT_FALSE(fs::exists(root / "team"));
    auto kept = backups_of(ToolId::Claude);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->second, "my edit");
}

// A copy the program made from another source, since edited, is kept
// before a forced take-over from this one replaces it.
TEST(ApplierBackups, AnEditedCopyOfAnotherSourceIsKeptBeforeItIsTakenOver) {
    fs::path root = home() / ".claude/agents";
    fs::path other = home() / "team-library/agents/x.md";
    fs::path source = home() / ".velmont/agents/x.md";
    write_file(other, "team agent");
    write_file(source, "library agent");
    ASSERT_TRUE(managed_copy::write_managed_copy(other, root / "x.md", root, "agent:x.md"));
    write_file(root / "x.md", "my edit");
    PlannedOperation op = op_for(O::ReplaceManagedCopy, root, root / "x.md", source);
    op.force = true;
    ApplyResult r = applier::apply({op});
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    EXPECT_EQ(read_file(root / "x.md"), "library agent");
    auto kept = backups_of(ToolId::Claude);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->second, "my edit");
}

// --- a kill in the middle of an apply ---------------------------------------

// A library that a tool takes as copies (folders and files) and, for
// Codex, as converted agents beside links.
struct KilledApply {
    ToolId tool;
    std::vector<CapabilityItem> items;
    ResolvedAdapter adapter = vdeck_test::default_adapter(tool);

    explicit KilledApply(ToolId t) : tool(t) {
        for (int i = 0; i < 4; ++i)
            items.push_back(library_item(CapabilityKind::Skill, "s" + std::to_string(i),
                                         "---\nname: s" + std::to_string(i) + "\n---\nskill"));
        write_file(items[0].source_path / "notes/more.txt", "more");
        for (int i = 0; i < 3; ++i)
            items.push_back(library_item(CapabilityKind::Agent, "a" + std::to_string(i) + ".md",
                                         "---\nname: A" + std::to_string(i) + "\n---\nagent"));
    }
    planner::DesiredMap all(bool on) const {
        planner::DesiredMap m;
        for (const CapabilityItem& item : items) m[item.id] = on;
        return m;
    }
    std::vector<PlannedOperation> plan(bool on) const {
        return planner::build_plan(items, adapter, all(on), false, vdeck_test::owners());
    }
    // Applies the plan in a child process killed right after `done`
    // operations.
    void apply_killed_after(const std::vector<PlannedOperation>& ops, std::size_t done) const {
        pid_t pid = ::fork();
        if (pid == 0) {
            applier::apply(ops, [&](std::size_t i, const PlannedOperation&, bool, const ApplyError*) {
                if (i + 1 == done) ::raise(SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    void clear() const {
        for (const char* d : {".claude", ".codex"}) fs::remove_all(home() / d);
    }
    // Every name in the tool's copy folders.
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const fs::path* root : {&adapter.skills, &adapter.agents}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(*root, ec)) names.insert(e.path().filename().string());
        }
        return names;
    }
};

// Killed after any number of operations (and once inside a folder copy,
// which then stands half made), the program's copies are all recorded: a
// round with everything off leaves nothing of the program's, one with
// everything on plans no conflict and brings every item in step. A file
// the user puts where a copy was never made stays theirs.
TEST(ApplierKilled, NothingOfTheProgramsIsLeftUnrecorded) {
    enum class Then { Nothing, HalfCopy, UsersFile };
    struct Round {
        const char* name;
        Then then;
        bool on;
    } rounds[] = {
        {"all on", Then::Nothing, true},
        {"all off", Then::Nothing, false},
        {"half a folder copy, all on", Then::HalfCopy, true},
        {"half a folder copy, all off", Then::HalfCopy, false},
        {"the user's file where a copy was due, all on", Then::UsersFile, true},
        {"the user's file where a copy was due, all off", Then::UsersFile, false},
    };
    for (ToolId tool : {ToolId::Claude, ToolId::Codex}) {
        KilledApply t(tool);
        const std::size_t n = t.plan(true).size();
        ASSERT_EQ(n, t.items.size());
        for (std::size_t done : {std::size_t{1}, n / 2, n - 1}) {
            for (const Round& r : rounds) {
                SCOPED_TRACE(std::string(wire_name(tool)) + ", killed after " + std::to_string(done) + ": " + r.name);
                t.clear();
                auto ops = t.plan(true);
                t.apply_killed_after(ops, done);
                const PlannedOperation& next = ops[done];
                const bool folder_copy =
                    next.kind == OperationKind::CreateManagedCopy && fs::is_directory(*next.source_path);
                if (r.then == Then::HalfCopy) {
                    if (!folder_copy) continue;
                    // Killed while the skill file was being written.
                    write_file(next.target_path / "SKILL.md", "---\nna");
                }
                if (r.then == Then::UsersFile) write_file(next.target_path, "the user's own");
                const bool users = r.then == Then::UsersFile;

                auto plan = t.plan(r.on);
                for (const PlannedOperation& op : plan)
                    EXPECT_EQ(op.kind == OperationKind::SkipConflict, users && r.on && op.item_id == next.item_id)
                        << op.item_id << " " << op.reason;
                EXPECT_TRUE(applier::apply(plan).errors.empty());
                if (users) {
                    EXPECT_EQ(read_file(next.target_path), "the user's own");
                }
                if (!r.on) {
                    // The entry made for a copy that never came claims
                    // nothing, and may stay.
                    std::set<std::string> want;
                    if (users) want.insert(next.target_path.filename().string());
                    if (users && next.kind == OperationKind::CreateManagedCopy)
                        want.insert(std::string(managed_copy::record_file_name));
                    EXPECT_EQ(t.left(), want);
                    continue;
                }
                for (const CapabilityItem& item : t.items) {
                    if (users && item.id == next.item_id) continue;
                    EXPECT_EQ(planner::inspect_item(item, t.adapter, vdeck_test::owners())->state, LinkState::Enabled)
                        << item.id;
                }
            }
        }
    }
}

// However many copies an apply makes into one folder, its record is
// written a bounded number of times.
TEST(ApplierApply, WritesARecordABoundedNumberOfTimes) {
    const fs::path root = home() / ".claude/agents";
    std::vector<PlannedOperation> ops;
    for (int i = 0; i < 300; ++i) {
        std::string name = "a" + std::to_string(i) + ".md";
        write_file(home() / ".velmont/agents" / name, name);
        ops.push_back(
            op_for(O::CreateManagedCopy, root, root / name, home() / ".velmont/agents" / name, "agent:" + name));
    }
    fs::create_directories(root);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, root.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    EXPECT_EQ(applier::apply(ops).created, 300u);
    int writes = 0;
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;)
        for (char* at = buf; at < buf + got;) {
            auto* e = reinterpret_cast<inotify_event*>(at);
            if (e->len && std::string_view(e->name) == managed_copy::record_file_name) ++writes;
            at += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 2);
}

}  // namespace
