/*
 * Pins down, on files laid out under a test home, how the planner judges what stands at a tool's
 * target and which operations follow from that. Most tests are tables: a setup lays out source,
 * target and record, inspect_item or build_plan runs on the result, and state, link target or
 * operation is compared with the row. The plan tables lean on the states of the inspect tests,
 * since a plan is the answer to a state, the user's wish and the force flag. Cases share the disk,
 * so the two table helpers reset the tool folder and the library item before each row. Tests that
 * involve several items, other owners or a damaged record lay out their files themselves.
 */
#include "projection/planner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "projection/codex_agent.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/rule_sync.hpp"
#include "projection_fixture.hpp"

namespace {

using namespace velmont_core;
using namespace velmont_core::planner;
using vdeck_test::default_adapter;
using vdeck_test::home;
using vdeck_test::library_item;
using vdeck_test::owners;
using vdeck_test::write_file;
namespace fs = std::filesystem;
using K = CapabilityKind;
using L = LinkState;

// What stands at the target, and which currentLinkTarget that gives.
struct StateCase {
    const char* name;
    // Runs after the tool folder has been cleared and the source put back, so a setup has to
    // create all that its row needs at the target. It gets the item, its target path and the root
    // folder that the record belongs to.
    std::function<void(const CapabilityItem&, const fs::path& target, const fs::path& root)> setup;
    L state;
    // None expects no value at all, LinkText the text stored in the symlink, and Target the target
    // path itself, which is what a managed copy reports because there is no link to read.
    enum Current { None, LinkText, Target } current;
    // Left empty it stands for the item's source path, so a row spells the text out when the link
    // is written differently. The "trailing separator" row, for example, expects the source path
    // with its "/" still there.
    std::string link_text = {};
};

// Runs every row against one item and adapter. The adapter must take this kind of item, as both
// optionals below are dereferenced unchecked. A missing state ends the whole table, while a wrong
// one is reported under the row's name and the next row goes on.
void expect_states(const CapabilityItem& item, const ResolvedAdapter& adapter, const std::vector<StateCase>& cases) {
    fs::path target = *adapter.target_path_for(item);
    fs::path root = *adapter.folder_for(item.kind);
    // The backup lies outside the source and the tool folder, so the resets below do not touch it.
    // It is taken once per call, and fs::copy refuses to overwrite existing files, so a second
    // call in the same home would fail here.
    fs::path source_copy = home() / "source-backup";
    fs::copy(item.source_path, source_copy, fs::copy_options::recursive);
    for (const auto& c : cases) {
        // remove_all deletes a symlink itself and does not follow it, so clearing a root that
        // holds a link to the library leaves the library intact. Files a setup writes elsewhere,
        // such as other.md in the home folder, are not reset and stay for later rows.
        fs::remove_all(root);
        // The source goes before it is copied back, because the copy would fail on existing files
        // and because a file added by the previous row, such as reference.md, would otherwise
        // stay.
        fs::remove_all(item.source_path);
        fs::copy(source_copy, item.source_path, fs::copy_options::recursive);
        // An ASSERT inside a setup returns from that setup and not from this loop, so the
        // inspection still runs after a failed one and may report a second failure for the same
        // row.
        c.setup(item, target, root);
        auto s = inspect_item(item, adapter, owners());
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->tool, adapter.tool);
        EXPECT_EQ(s->item_id, item.id);
        EXPECT_EQ(s->target_path, target) << c.name;
        EXPECT_EQ(s->state, c.state) << c.name;
        // Stays empty for None, so those rows also check that no link target is reported, for
        // instance for a link that belongs to the user.
        std::optional<fs::path> want;
        if (c.current == StateCase::LinkText) want = c.link_text.empty() ? item.source_path : fs::path(c.link_text);
        if (c.current == StateCase::Target) want = target;
        EXPECT_EQ(s->current_link_target, want) << c.name;
    }
}

// Stores the text exactly as given, relative, doubled separators and all, and does not care
// whether it leads anywhere; several rows depend on either. The parent folders are made first
// because the tool folder has just been removed. Something already standing at the path makes
// create_symlink throw.
void link(const fs::path& text, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(text, at);
}

// Goes through the same writer that the program uses, so that copy and record agree and the row
// starts from a finished copy. The signature is that of a setup, which lets tables name the
// function directly.
void copy_recorded(const CapabilityItem& item, const fs::path& target, const fs::path& root) {
    ASSERT_TRUE(managed_copy::write_managed_copy(item.source_path, target, root, item.id));
}

// An entry written before its copy, as the record holds it until the
// copy is done: the hash the copy will have and, for a first copy, no
// finished one.
void record_pending(const CapabilityItem& item, const fs::path& target, const fs::path& root,
                    const std::string& pending_hash, const std::string& finished_hash = "") {
    // Without a finished hash the entry gets an empty sourceHash and "firstCopy": true. With one,
    // such as the hash of "older text", it reads as a refresh of a copy that was once completed,
    // and the flag is left out.
    const bool first = finished_hash.empty();
    // Written as text because write_managed_copy runs through to a finished copy and leaves no
    // pending entry behind. This replaces the whole record, so afterwards the entry for this
    // target is the one it holds.
    write_file(managed_copy::record_path(root),
               "{\"version\": 1, \"entries\": {\"" + managed_copy::entry_key(root, target) + "\": {\"itemId\": \"" +
                   item.id + "\", \"sourcePath\": \"" + item.source_path.string() + "\", \"sourceHash\": \"" +
                   finished_hash + "\", \"pendingHash\": \"" + pending_hash + "\"" +
                   (first ? ", \"firstCopy\": true" : "") + "}}}");
}

// Covers a target that the tool takes as a symlink. The link counts as the item's own when its
// text names the source, with doubled or trailing separators forgiven. A relative text leading to
// the same source is not accepted as that and comes out as ForeignLink, with its text reported as
// written.
TEST(PlannerInspectLink, StatesOfALinkTarget) {
    auto item = library_item(K::Skill, "group/pdf");
    std::string src = item.source_path.string();
    std::string elsewhere = (home() / "elsewhere").string();
    // Lies outside everything the helper resets, so "link elsewhere" is a working link in its row.
    // That separates it from the dangling rows, though both end as the user's own.
    write_file(home() / "elsewhere/SKILL.md", "x");
    expect_states(item, default_adapter(ToolId::Cursor), {
        {"nothing", [](auto&, auto&, auto&) {}, L::Disabled, StateCase::None},
        {"real file", [](auto&, auto& t, auto&) { write_file(t, "mine"); }, L::ForeignFile, StateCase::None},
        {"real folder", [](auto&, auto& t, auto&) { fs::create_directories(t); }, L::ForeignFile, StateCase::None},
        {"link to source", [](auto& i, auto& t, auto&) { link(i.source_path, t); }, L::Enabled, StateCase::LinkText},
        {"doubled separator", [&](auto&, auto& t, auto&) { link(home().string() + "//.velmont/skills/group/pdf", t); },
         L::Enabled, StateCase::LinkText, home().string() + "//.velmont/skills/group/pdf"},
        {"trailing separator", [&](auto&, auto& t, auto&) { link(src + "/", t); }, L::Enabled, StateCase::LinkText,
         src + "/"},
        {"dangling link to source", [](auto& i, auto& t, auto&) { link(i.source_path, t); fs::remove_all(i.source_path); },
         L::Broken, StateCase::LinkText},
        {"link elsewhere", [&](auto&, auto& t, auto&) { link(elsewhere, t); }, L::ForeignFile, StateCase::None},
        {"link to another skill of the library",
         [&](auto&, auto& t, auto&) { write_file(home() / ".velmont/skills/b/SKILL.md", "b");
                                      // Skill b was just written, so this link works and is
                                      // ForeignLink. The "dangling link into the library" row
                                      // points into the same folder at a skill that does not exist
                                      // and is Broken instead.
                                      link(home() / ".velmont/skills/b", t); },
         L::ForeignLink, StateCase::LinkText, (home() / ".velmont/skills/b").string()},
        // A dangling link is the program's only when it leads into a
        // source; one that leads anywhere else is the user's own.
        {"dangling link elsewhere", [&](auto&, auto& t, auto&) { link(home() / "gone", t); }, L::ForeignFile,
         StateCase::None},
        {"dangling relative link elsewhere", [](auto&, auto& t, auto&) { link("../gone", t); }, L::ForeignFile,
         StateCase::None},
        {"dangling link into the library",
         [&](auto&, auto& t, auto&) { link(home() / ".velmont/skills/gone", t); }, L::Broken, StateCase::LinkText,
         (home() / ".velmont/skills/gone").string()},
        {"relative link to source", [](auto&, auto& t, auto&) { link("../../../.velmont/skills/group/pdf", t); },
         L::ForeignLink, StateCase::LinkText, "../../../.velmont/skills/group/pdf"},
    });
}

// Covers a target that the tool takes as a recorded copy of one file. A link to the source is
// Stale here, not Enabled, because the target should hold a copy, and it stays Stale when the
// source is gone. A dangling link to some other place in the library is ForeignLink, where the
// link table says Broken.
TEST(PlannerInspectCopy, StatesOfAManagedCopyTarget) {
    // The pending rows below hash this same text as the content the copy will have. Changing it
    // here without changing them would turn their expected states around.
    auto item = library_item(K::Agent, "team/review.md", "agent text");
    expect_states(item, default_adapter(ToolId::Claude), {
        {"nothing", [](auto&, auto&, auto&) {}, L::Disabled, StateCase::None},
        {"link to source", [](auto& i, auto& t, auto&) { link(i.source_path, t); }, L::Stale, StateCase::LinkText},
        {"dangling link to source", [](auto& i, auto& t, auto&) { link(i.source_path, t); fs::remove(i.source_path); },
         L::Stale, StateCase::LinkText},
        {"dangling link elsewhere", [](auto&, auto& t, auto&) { link("/nowhere", t); }, L::ForeignFile,
         StateCase::None},
        {"dangling link into the library", [](auto&, auto& t, auto&) { link(home() / ".velmont/agents/gone.md", t); },
         L::ForeignLink, StateCase::LinkText, (home() / ".velmont/agents/gone.md").string()},
        {"real file, no record", [](auto&, auto& t, auto&) { write_file(t, "agent text"); }, L::ForeignFile,
         StateCase::None},
        {"folder where a file goes, recorded",
         [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); fs::remove(t); fs::create_directories(t); },
         L::ForeignFile, StateCase::None},
        {"recorded for another source",
         [](auto& i, auto& t, auto& r) {
             // The other file has the same bytes and the copy is recorded under the same item id,
             // so the recorded source path is the one difference, and it is enough to make the
             // copy foreign. The row that records another id for the right source stays Enabled:
             // ownership follows the source path, not the id.
             write_file(home() / "other.md", "agent text");
             ASSERT_TRUE(managed_copy::write_managed_copy(home() / "other.md", t, r, i.id));
         },
         L::ForeignFile, StateCase::None},
        {"recorded copy", copy_recorded, L::Enabled, StateCase::Target},
        {"recorded for another item id",
         [](auto& i, auto& t, auto& r) { ASSERT_TRUE(managed_copy::write_managed_copy(i.source_path, t, r, "agent:x")); },
         L::Enabled, StateCase::Target},
        {"copy edited", [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); write_file(t, "edited"); }, L::Stale,
         StateCase::Target},
        {"source edited", [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); write_file(i.source_path, "new"); },
         L::Stale, StateCase::Target},
        {"older recorded hash",
         [](auto& i, auto& t, auto& r) {
             // Copy and source hold the same bytes here, and only the record disagrees with them.
             // The entry is read back and altered rather than written by hand, so that all its
             // other fields stay as the writer left them.
             copy_recorded(i, t, r);
             auto rec = managed_copy::read_manifest(r);
             // Taking the first entry is enough, since every row of this table copies to one
             // target and so uses one key.
             auto& entry = rec.entries.begin()->second;
             // Both the entry's hash and the one kept for the file are changed, so neither is left
             // to vouch for the copy.
             entry.source_hash = "0000";
             entry.file->sha256 = "0000";
             ASSERT_TRUE(managed_copy::write_manifest(r, rec));
         },
         L::Stale, StateCase::Target},
        {"source made executable",
         [](auto& i, auto& t, auto& r) {
             // The copy has to be made first. With the mode changed beforehand, the copy would be
             // of the executable file and there would be nothing out of date.
             copy_recorded(i, t, r);
             // The bytes stay the same and the mode alone differs, which is enough for Stale.
             fs::permissions(i.source_path, fs::perms::owner_exec, fs::perm_options::add);
         },
         L::Stale, StateCase::Target},
        {"source deleted", [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); fs::remove(i.source_path); },
         L::Broken, StateCase::Target},
        // A finished copy the user deleted stays off; only a write that may
        // not have finished brings it back.
        {"recorded, copy deleted", [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); fs::remove(t); },
         L::Disabled, StateCase::None},
        {"pending refresh, copy gone",
         [](auto& i, auto& t, auto& r) {
             // Nothing is written at the target. The pending hash differs from the finished one,
             // so a refresh was under way and may have been cut off, which makes the missing file
             // Stale. The row above has no pending write, and the same missing file means
             // Disabled.
             record_pending(i, t, r, managed_copy::hash_bytes("agent text"), managed_copy::hash_bytes("older text"));
         },
         L::Stale, StateCase::Target},
        // Recorded before the copy was made, and never confirmed.
        {"pending first copy, not made",
         [](auto& i, auto& t, auto& r) { record_pending(i, t, r, managed_copy::hash_bytes("agent text")); }, L::Stale,
         StateCase::Target},
        {"pending first copy, made",
         [](auto& i, auto& t, auto& r) {
             // The file on disk matches the pending hash exactly and is still Stale, because the
             // entry has not been confirmed as finished.
             record_pending(i, t, r, managed_copy::hash_bytes("agent text"));
             write_file(t, "agent text");
         },
         L::Stale, StateCase::Target},
        {"pending first copy, the source as it is now",
         [](auto& i, auto& t, auto& r) {
             // The source changed between the record and now: the pending hash is that of "older
             // text", while the target holds "agent text" as the source does. The file is
             // recognised by the present source although it does not match the record.
             record_pending(i, t, r, managed_copy::hash_bytes("older text"));
             write_file(t, "agent text");
         },
         L::Stale, StateCase::Target},
        {"pending first copy, the user's file there",
         [](auto& i, auto& t, auto& r) {
             // "mine" matches neither the pending hash nor the source, and no copy was ever
             // finished here, so nothing shows that the program wrote the file. It must be left to
             // the user.
             record_pending(i, t, r, managed_copy::hash_bytes("agent text"));
             write_file(t, "mine");
         },
         L::ForeignFile, StateCase::None},
        {"pending refresh of an edited copy",
         [](auto& i, auto& t, auto& r) {
             // "edited" matches neither hash, just like "mine" in the row above. The difference is
             // the finished hash: a copy was once completed at this target, so the file is an
             // edited copy and Stale, not a file of the user's.
             record_pending(i, t, r, managed_copy::hash_bytes("agent text"), managed_copy::hash_bytes("older text"));
             write_file(t, "edited");
         },
         L::Stale, StateCase::Target},
    });
}

// A folder copy is out of date as soon as a copy of the library item would
// write anything else than was written: any file's bytes, a file added or
// gone, a mode. A file of the copy's that the user changed or deleted makes
// it out of date too; what they put beside the copy's files is theirs, and
// no reason to refresh.
TEST(PlannerInspectCopy, AFolderCopyIsJudgedByEveryFileItWrote) {
    // The script beside the skill file is what this table turns on: most rows leave SKILL.md
    // alone, so a check of that file by itself would miss them.
    auto item = library_item(K::Skill, "lint", "---\nname: lint\n---\nRun scripts/run.sh.\n");
    write_file(item.source_path / "scripts/run.sh", "echo v1\n");
    // Fixes the mode so that it does not depend on the umask of the run. The rows that set 0755
    // are then sure to change something.
    fs::permissions(item.source_path / "scripts/run.sh", fs::perms(0644));
    using Change = std::function<void(const fs::path&)>;
    // Builds a setup that finishes a copy and then changes the library's side. The change is
    // captured by value because the returned lambda outlives this call and its parameter.
    auto in_library = [](Change change) {
        return [change](auto& i, auto& t, auto& r) {
            // The order matters: a change made before the copy would be copied along, and the row
            // would find an up-to-date copy.
            copy_recorded(i, t, r);
            change(i.source_path);
        };
    };
    // The counterpart for the tool's side. A change takes the top folder of either tree, so one
    // function such as script_text can serve both wrappers.
    auto in_copy = [](Change change) {
        return [change](auto& i, auto& t, auto& r) {
            copy_recorded(i, t, r);
            change(t);
        };
    };
    // Makes the same edit in the library or in the copy, depending on the wrapper. Both give
    // Stale, since source, copy and record have to agree on each file that was written.
    auto script_text = [](const fs::path& p) { write_file(p / "scripts/run.sh", "echo v2\n"); };
    expect_states(item, default_adapter(ToolId::Claude), {
        {"as copied", copy_recorded, L::Enabled, StateCase::Target},
        {"the library changes the script only", in_library(script_text), L::Stale, StateCase::Target},
        {"the library adds a file", in_library([](const fs::path& p) { write_file(p / "reference.md", "more"); }),
         L::Stale, StateCase::Target},
        {"the library removes the script", in_library([](const fs::path& p) { fs::remove(p / "scripts/run.sh"); }),
         L::Stale, StateCase::Target},
        {"the library makes the script executable",
         in_library([](const fs::path& p) { fs::permissions(p / "scripts/run.sh", fs::perms(0755)); }), L::Stale,
         StateCase::Target},
        {"the copy's script edited", in_copy(script_text), L::Stale, StateCase::Target},
        {"the copy's script deleted", in_copy([](const fs::path& p) { fs::remove(p / "scripts/run.sh"); }), L::Stale,
         StateCase::Target},
        {"a file of the user's beside the copy's",
         in_copy([](const fs::path& p) { write_file(p / "notes.md", "mine"); }), L::Enabled, StateCase::Target},
        {"what a run of the skill leaves beside the copy's files",
         in_copy([](const fs::path& p) { write_file(p / "scripts/__pycache__/run.cpython-311.pyc", "bytecode"); }),
         L::Enabled, StateCase::Target},
        {"the copy's script made executable",
         in_copy([](const fs::path& p) { fs::permissions(p / "scripts/run.sh", fs::perms(0755)); }), L::Stale,
         StateCase::Target},
    });
}

// A record of the earlier form knows only the skill file's hash: its copy
// is judged by that alone, as before, until it is written again, and from
// then on by every file.
TEST(PlannerInspectCopy, ACopyRecordedInTheEarlierFormIsJudgedByItsSkillFileUntilWrittenAgain) {
    // The text "first" is hashed again below for the hand-written record, so the two have to stay
    // equal.
    auto item = library_item(K::Skill, "lint", "first");
    write_file(item.source_path / "scripts/run.sh", "echo v1\n");
    const ResolvedAdapter adapter = default_adapter(ToolId::Claude);
    const fs::path root = *adapter.folder_for(K::Skill);
    const fs::path target = *adapter.target_path_for(item);
    // Makes a complete copy, script included, so that what follows depends on the record alone and
    // not on files missing from the target.
    copy_recorded(item, target, root);
    const fs::path record_file = managed_copy::record_path(root);
    const std::string hash = managed_copy::hash_bytes("first");
    // Replaces the record just written with an entry that has one sourceHash, that of SKILL.md,
    // and nothing about the script.
    write_file(record_file, "{\"version\": 1, \"entries\": {\"lint\": {\"itemId\": \"" + item.id +
                                "\", \"sourcePath\": \"" + item.source_path.string() + "\", \"sourceHash\": \"" +
                                hash + "\"}}}");
    // Inspects the disk anew at each call, so the same expression can be asked again after every
    // change below.
    auto state = [&] { return inspect_item(item, adapter, owners())->state; };
    // The library's script now differs from the copied one. The entry knows nothing of the script,
    // so the copy still passes as Enabled.
    write_file(item.source_path / "scripts/run.sh", "echo v2\n");
    EXPECT_EQ(state(), L::Enabled);
    // The skill file is the one the entry has a hash for, so this change is noticed at once.
    write_file(item.source_path / "SKILL.md", "second");
    ASSERT_EQ(state(), L::Stale);
    // Writes copy and record anew, with "second" and the v2 script. From here on the entry covers
    // the script too.
    copy_recorded(item, target, root);
    EXPECT_EQ(state(), L::Enabled);
    // The same kind of edit as the one to v2, which went unnoticed, now makes the copy Stale. That
    // contrast is what the test is about.
    write_file(item.source_path / "scripts/run.sh", "echo v3\n");
    EXPECT_EQ(state(), L::Stale);
}

// Looks at folders that are missing, half written or not the program's. A recorded folder copy
// whose source folder is deleted is ForeignFile, whereas the single-file table expects Broken for
// a deleted source.
TEST(PlannerInspectCopy, AFolderCopyHasTheShapeOfItsSourceAndMayBePending) {
    auto item = library_item(K::Skill, "pdf", "skill");
    // The short text is chosen for the half-made rows: "on" is a beginning of "one" and can be the
    // remains of an interrupted write, while "mine" cannot.
    write_file(item.source_path / "extra.txt", "one");
    expect_states(item, default_adapter(ToolId::Claude), {
        {"skill file differs",
         [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); write_file(t / "SKILL.md", "changed"); }, L::Stale,
         StateCase::Target},
        {"source folder deleted", [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); fs::remove_all(i.source_path); },
         L::ForeignFile, StateCase::None},
        {"file where a folder goes", [](auto&, auto& t, auto&) { write_file(t, "x"); }, L::ForeignFile, StateCase::None},
        {"recorded, folder deleted", [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); fs::remove_all(t); },
         L::Disabled, StateCase::None},
        {"pending first copy, half made",
         [](auto& i, auto& t, auto& r) {
             // For a folder the pending hash is that of the skill file's text. SKILL.md itself is
             // still missing here, and the partial extra.txt is what marks the folder as an
             // unfinished copy.
             record_pending(i, t, r, managed_copy::hash_bytes("skill"));
             write_file(t / "extra.txt", "on");
         },
         L::Stale, StateCase::Target},
        {"pending first copy, the user's folder there",
         [](auto& i, auto& t, auto& r) {
             // The same record as in the row above, but "mine" is no beginning of "one". The file
             // cannot come from the interrupted copy, so the folder is taken to be the user's.
             record_pending(i, t, r, managed_copy::hash_bytes("skill"));
             write_file(t / "extra.txt", "mine");
         },
         L::ForeignFile, StateCase::None},
        // What a switch-off left there is the user's folder: a copy goes
        // there only by a take-over, even where nothing stands at a name the
        // copy writes.
        {"no record, only what stands nowhere the copy writes",
         [](auto&, auto& t, auto&) { write_file(t / "__pycache__/x.pyc", "bytecode"); }, L::ForeignFile,
         StateCase::None},
        {"no record, a file of the user's where the copy writes one",
         [](auto&, auto& t, auto&) {
             // Without a record the folder is the user's whether or not one of its files stands at
             // a name the copy would write. This row and the one above differ in extra.txt and
             // expect the same state.
             write_file(t / "__pycache__/x.pyc", "bytecode");
             write_file(t / "extra.txt", "mine");
         },
         L::ForeignFile, StateCase::None},
        {"pending first copy, half made beside what a run left",
         [](auto& i, auto& t, auto& r) {
             // The cache file stands at a name that the source does not have, so it says nothing
             // about who made the folder. The partial extra.txt decides, and the state is Stale as
             // without the cache file.
             record_pending(i, t, r, managed_copy::hash_bytes("skill"));
             write_file(t / "__pycache__/x.pyc", "bytecode");
             write_file(t / "extra.txt", "on");
         },
         L::Stale, StateCase::Target},
    });
}

// Covers a copy whose content is converted on the way, so that source and target differ in their
// bytes even when in step. The target is compared with the converted text to the byte: one newline
// more at its end makes it Stale.
TEST(PlannerInspectToml, StatesOfACodexAgentTarget) {
    const std::string md = "---\nname: Reviewer\n---\nReview.\n";
    auto item = library_item(K::Agent, "review.md", md);
    // Made once with the converter the rows are measured against. The pending rows hash this text,
    // not the Markdown, because it is what would stand at the target.
    auto toml = codex_agent::to_toml(md, "review");
    // The source path is passed separately, as the bytes written are not those of the source file
    // but the record must still name it. The row with a source that is not UTF-8 expects Broken:
    // "\xff" cannot occur in valid UTF-8, so there is nothing to convert.
    auto recorded = [toml](const CapabilityItem& i, const fs::path& t, const fs::path& r) {
        ASSERT_TRUE(managed_copy::write_managed_content(toml, t, r, i.id, i.source_path));
    };
    expect_states(item, default_adapter(ToolId::Codex), {
        {"nothing", [](auto&, auto&, auto&) {}, L::Disabled, StateCase::None},
        {"folder", [](auto&, auto& t, auto&) { fs::create_directories(t); }, L::ForeignFile, StateCase::None},
        {"link to source", [](auto& i, auto& t, auto&) { link(i.source_path, t); }, L::Stale, StateCase::LinkText},
        {"link elsewhere", [](auto&, auto& t, auto&) { link("/etc/hostname", t); }, L::ForeignFile, StateCase::None},
        {"unrecorded file", [toml](auto&, auto& t, auto&) { write_file(t, toml); }, L::ForeignFile, StateCase::None},
        {"converted copy", recorded, L::Enabled, StateCase::Target},
        {"converted copy deleted", [&](auto& i, auto& t, auto& r) { recorded(i, t, r); fs::remove(t); }, L::Disabled,
         StateCase::None},
        {"pending first copy, not made",
         [&](auto& i, auto& t, auto& r) { record_pending(i, t, r, managed_copy::hash_bytes(toml)); }, L::Stale,
         StateCase::Target},
        {"one byte more", [&](auto& i, auto& t, auto& r) { recorded(i, t, r); write_file(t, toml + "\n"); }, L::Stale,
         StateCase::Target},
        {"source not UTF-8", [&](auto& i, auto& t, auto& r) { recorded(i, t, r); write_file(i.source_path, "\xff"); },
         L::Broken, StateCase::Target},
        {"pending first copy, made",
         [&](auto& i, auto& t, auto& r) {
             // File and pending hash agree on the converted text, yet the state is Stale until the
             // copy is confirmed, as for a plain copy.
             record_pending(i, t, r, managed_copy::hash_bytes(toml));
             write_file(t, toml);
         },
         L::Stale, StateCase::Target},
        {"pending first copy, the user's file there",
         [&](auto& i, auto& t, auto& r) {
             // Valid TOML is not enough to claim the file. It differs from the converted text, and
             // no copy was finished here before.
             record_pending(i, t, r, managed_copy::hash_bytes(toml));
             write_file(t, "name = \"mine\"\n");
         },
         L::ForeignFile, StateCase::None},
    });
}

// For a tool that reads rules from one instruction file there is no target per rule. The state
// depends on whether the managed block in that file has a section for this rule and this source,
// and the target path is the instruction file itself.
TEST(PlannerInspectRules, StatesFromTheInstructionFile) {
    auto item = library_item(K::Rule, "style.md");
    ResolvedAdapter codex = default_adapter(ToolId::Codex);
    fs::path file = *codex.instructions;
    // Produced by the builder rather than typed out, so the rows keep in step with the form that
    // the block is written in.
    std::string block = rule_sync::build_managed_block({item});
    // Keeps the name style.md and changes the source, for the last row: a section with the right
    // heading but another source does not switch this rule on.
    CapabilityItem team_style = item;
    team_style.source_path = home() / "team/rules/style.md";
    write_file(team_style.source_path, "Team style.");
    // No value means no file, which is Disabled like a file without a block. Two start markers in
    // a row make the block malformed and give Broken. A file that is not valid UTF-8 is Disabled
    // even though a complete block follows the bad byte. All blocks are rendered while the table
    // is built, so the second a.md does not alter the row made from the first.
    const std::pair<std::optional<std::string>, L> cases[] = {
        {std::nullopt, L::Disabled},
        {"just text", L::Disabled},
        {std::string(rule_sync::start_marker) + std::string(rule_sync::start_marker), L::Broken},
        {"intro\n" + block + "\n", L::Enabled},
        {"\xff" + block, L::Disabled},
        {rule_sync::build_managed_block({library_item(K::Rule, "other.md")}), L::Disabled},
        // Another rule's body imitating this rule's three lines.
        {rule_sync::build_managed_block({library_item(K::Rule, "a.md", "### style.md\n\nSource: `~/x/style.md`\n")}),
         L::Disabled},
        // Another rule's body holding this rule's three lines, source and
        // all: only the sections the builder wrote count, not their bodies.
        {rule_sync::build_managed_block(
             {library_item(K::Rule, "a.md", "### style.md\n\nSource: `~/.velmont/rules/style.md`\n")}),
         L::Disabled},
        {rule_sync::build_managed_block(
             {library_item(K::Rule, "b.md", "Intro.\n\n### style.md\n\nSource: `~/.velmont/rules/style.md`\n\ncontent"),
              item}),
         L::Enabled},
        // A rule of the same name from another source.
        {rule_sync::build_managed_block({team_style}), L::Disabled},
    };
    for (const auto& [content, want] : cases) {
        // Needed for the row without a file, and keeps each row from reading what the last one
        // wrote.
        fs::remove(file);
        if (content) write_file(file, *content);
        auto s = inspect_item(item, codex, owners());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->target_path, file);
        EXPECT_EQ(s->state, want) << content.value_or("(no file)");
        // The instruction file is reported as the current target for Enabled alone; a malformed
        // block gives Broken and no target.
        EXPECT_EQ(s->current_link_target, want == L::Enabled ? std::optional<fs::path>(file) : std::nullopt);
    }
}

// Separates having no state from being switched off. Hooks and MCP servers have no state in any of
// the tools, and commands have none in Kiro, while a rule in Cursor has one and it is Disabled.
TEST(PlannerInspect, ItemsThatAToolDoesNotTakeHaveNoState) {
    auto hook = library_item(K::Hook, "fmt");
    auto mcp = library_item(K::Mcp, "srv");
    auto command = library_item(K::Command, "deploy.md");
    for (ToolId tool : all_tools) {
        EXPECT_FALSE(inspect_item(hook, default_adapter(tool), owners()));
        EXPECT_FALSE(inspect_item(mcp, default_adapter(tool), owners()));
    }
    EXPECT_FALSE(inspect_item(command, default_adapter(ToolId::Kiro), owners()));
    auto rule = library_item(K::Rule, "style.md");
    EXPECT_EQ(inspect_item(rule, default_adapter(ToolId::Cursor), owners())->state, L::Disabled);
    // Four items go in and two states come out: the command and the rule. Items without a state
    // are dropped from the list, so its positions do not match those of the input.
    EXPECT_EQ(inspect_tool({hook, command, rule, mcp}, default_adapter(ToolId::Codex), owners()).size(), 2u);
}

// A working link at a target is another source's projection only when it
// leads into a configured library source or the program's own folder;
// anywhere else it is the user's, like a file of theirs: kept without
// force, taken over with it.
TEST(PlannerInspect, ALinkLeadingOutOfTheLibraryIsTheUsersOwn) {
    Settings settings = Settings::defaults();
    // The team source is written with a trailing separator on purpose. Links to files in that
    // folder must be matched to it all the same.
    settings.sources = {{"default", "Default", home() / ".velmont"}, {"team", "Team", home() / "team/"}};
    // Taken before the linked source is added below, so the same link can be judged once with that
    // source configured and once without it.
    const LinkOwners two_sources = LinkOwners::of(settings);
    write_file(home() / "notes/mine.md", "mine");
    write_file(home() / "team/agents/shared.md", "team");
    write_file(home() / ".velmont-deck/hooks/x.md", "ours");
    fs::create_directories(home() / "real-team");
    // The source is configured by the path of this symlink, while one case links to the folder
    // behind it. It can be recognised only if the owner's path is compared in its resolved form
    // too.
    fs::create_directory_symlink(home() / "real-team", home() / "linked-team");
    write_file(home() / "real-team/agents/r.md", "team");
    settings.sources.push_back({"linked", "Linked", home() / "linked-team"});
    const LinkOwners with_linked = LinkOwners::of(settings);

    struct Case {
        const char* name;
        // Becomes the link's text unchanged. The text ".velmont/../notes" starts like a library
        // path but leaves it, so a plain prefix comparison would go wrong. The relative ones climb
        // two folders, which reaches the home folder because these tools' targets lie that deep.
        fs::path text;
        L state;
    } cases[] = {
        {"a file of the user's elsewhere", home() / "notes/mine.md", L::ForeignFile},
        {"outside through a climb", home() / ".velmont/../notes/mine.md", L::ForeignFile},
        {"another configured source", home() / "team/agents/shared.md", L::ForeignLink},
        {"another source spelled with a dot", home() / "./team//agents/shared.md", L::ForeignLink},
        {"the program's own folder", home() / ".velmont-deck/hooks/x.md", L::ForeignLink},
        {"the resolved folder of a linked source", home() / "real-team/agents/r.md", L::ForeignLink},
        {"relative, into the library", "../../team/agents/shared.md", L::ForeignLink},
        {"relative, out of it", "../../notes/mine.md", L::ForeignFile},
    };
    auto item = library_item(K::Agent, "review.md");
    // Ownership of a link must come out the same however the tool takes the item, so every case
    // runs for all three ways.
    for (ToolId tool : {ToolId::Cursor, ToolId::Grok, ToolId::Codex}) {
        // Cursor copies agents, Grok links them, Codex converts them.
        ResolvedAdapter adapter = default_adapter(tool);
        fs::path target = *adapter.target_path_for(item);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(wire_name(tool)) + ": " + c.name);
            // Clears the folder that holds the target, since link would throw on the symlink left
            // by the previous case.
            fs::remove_all(target.parent_path());
            link(c.text, target);
            auto s = inspect_item(item, adapter, with_linked);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->state, c.state);
            // A link of the user's is treated like a file of theirs, and its text is not reported.
            EXPECT_EQ(s->current_link_target, c.state == L::ForeignLink ? std::optional<fs::path>(c.text) : std::nullopt);
            // Without the linked source, the link into real-team leads to no known owner and
            // becomes the user's. All other cases keep their state, so the added source changes
            // nothing but its own links.
            EXPECT_EQ(inspect_item(item, adapter, two_sources)->state,
                      c.text == home() / "real-team/agents/r.md" ? L::ForeignFile : c.state);

            // Both plans are made for the same link and differ in the force flag alone.
            auto kept = build_plan({item}, adapter, {{item.id, true}}, false, with_linked);
            ASSERT_EQ(kept.size(), 1u);
            auto taken = build_plan({item}, adapter, {{item.id, true}}, true, with_linked);
            ASSERT_EQ(taken.size(), 1u);
            if (c.state == L::ForeignFile) {
                EXPECT_EQ(kept[0].kind, OperationKind::SkipConflict);
                EXPECT_EQ(kept[0].reason, "A real file blocks projection");
                // Force decides that the target may be taken over, and the tool's way of taking
                // the item decides what is put there: a link for Grok, a copy for Cursor and
                // Codex.
                EXPECT_EQ(taken[0].kind,
                          tool == ToolId::Grok ? OperationKind::ReplaceLink : OperationKind::ReplaceManagedCopy);
                EXPECT_TRUE(taken[0].force);
                EXPECT_EQ(taken[0].reason, "Take over target, replacing a real file");
            } else {
                // Another source's projection is replaced without force, because it is something
                // the program can put back, unlike a file of the user's.
                EXPECT_NE(kept[0].kind, OperationKind::SkipConflict);
                EXPECT_EQ(kept[0].reason, "Take over projection owned by another source");
            }
        }
    }
}

// --- the plan ---------------------------------------------------------------

struct PlanCase {
    const char* name;
    std::function<void(const CapabilityItem&, const fs::path& target, const fs::path& root)> setup;
    // False leaves the item out of the desired map altogether, so these rows also show that an
    // absent id counts as not wanted.
    bool desired;
    bool force;
    // No value means that the plan must be empty, and the fields below are then not looked at.
    std::optional<OperationKind> kind;
    std::string reason = {};
    // Expects the operation to carry the item's source path. In these tables that holds for
    // creating and replacing, while removing and skipping carry none.
    bool with_source = false;
    // The flag expected on the operation, as opposed to the one passed in. The row "foreign link,
    // not desired" plans with force and still expects false, because force was not what decided
    // it.
    bool forced = false;
};

// Runs each row through a plan for a single item and checks the whole operation. An operation too
// many or too few ends the table, since the fields of the first one are read next.
void expect_plans(const CapabilityItem& item, const ResolvedAdapter& adapter, const std::vector<PlanCase>& cases) {
    fs::path target = *adapter.target_path_for(item);
    fs::path root = *adapter.folder_for(item.kind);
    // Keeps the source as one string, so this helper suits items that are a single file, such as
    // commands and agents, and not skill folders.
    std::string content = vdeck_test::read_file(item.source_path);
    for (const auto& c : cases) {
        fs::remove_all(root);
        // Puts back the source that a setup such as "broken" removed, before the next row needs
        // it.
        write_file(item.source_path, content);
        c.setup(item, target, root);
        DesiredMap desired;
        if (c.desired) desired[item.id] = true;
        auto ops = build_plan({item}, adapter, desired, c.force, owners());
        if (!c.kind) {
            EXPECT_TRUE(ops.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(ops.size(), 1u) << c.name;
        const PlannedOperation& op = ops[0];
        EXPECT_EQ(op.kind, *c.kind) << c.name;
        EXPECT_EQ(op.reason, c.reason) << c.name;
        EXPECT_EQ(op.source_path, c.with_source ? std::optional<fs::path>(item.source_path) : std::nullopt) << c.name;
        EXPECT_EQ(op.force, c.forced) << c.name;
        EXPECT_EQ(op.tool, adapter.tool);
        EXPECT_EQ(op.target_root, root);
        EXPECT_EQ(op.target_path, target);
    }
}

// Covers every state that a link target can have here, against wanted or not and forced or not.
// Force lets a wanted item replace the user's file or link. It does not remove them when the item
// is unwanted, nor does it remove another source's link.
TEST(PlannerPlan, LinkModeTable) {
    using O = OperationKind;
    auto none = [](auto&, auto&, auto&) {};
    auto linked = [](auto& i, auto& t, auto&) { link(i.source_path, t); };
    // Points into the library at a file that is not there, which makes the state Broken. The next
    // setup dangles outside the library, so that link is the user's and is neither repaired nor
    // removed.
    auto dangling = [](auto&, auto& t, auto&) { link(home() / ".velmont/commands/gone.md", t); };
    auto users_dangling = [](auto&, auto& t, auto&) { link("/mnt/usb/deploy.md", t); };
    auto file = [](auto&, auto& t, auto&) { write_file(t, "user"); };
    auto foreign = [](auto&, auto& t, auto&) {
        // The file must exist, or the link would dangle into the library and count as Broken
        // instead of foreign.
        write_file(home() / ".velmont/commands/other.md", "x");
        link(home() / ".velmont/commands/other.md", t);
    };
    auto item = library_item(K::Command, "deploy.md");
    expect_plans(item, default_adapter(ToolId::Codex), {
        {"enabled, not desired", linked, false, false, O::RemoveLink, "Disable"},
        {"enabled, desired", linked, true, false, std::nullopt},
        {"disabled, desired", none, true, false, O::CreateLink, "Enable", true},
        {"disabled, not desired", none, false, true, std::nullopt},
        {"broken, not desired", dangling, false, false, O::RemoveLink, "Remove broken projection"},
        {"broken, desired", dangling, true, false, O::ReplaceLink, "Repair broken projection", true},
        {"the user's dangling link, not desired", users_dangling, false, false, std::nullopt},
        {"the user's dangling link, desired", users_dangling, true, false, O::SkipConflict,
         "A real file blocks projection"},
        {"real file, desired", file, true, false, O::SkipConflict, "A real file blocks projection"},
        {"real file, desired, force", file, true, true, O::ReplaceLink, "Take over target, replacing a real file", true,
         true},
        {"real file, not desired, force", file, false, true, std::nullopt},
        {"the user's link, desired, force", users_dangling, true, true, O::ReplaceLink,
         "Take over target, replacing a real file", true, true},
        {"foreign link, not desired", foreign, false, true, O::SkipConflict,
         "Projection owned by another source; not removing"},
        {"foreign link, desired", foreign, true, false, O::ReplaceLink, "Take over projection owned by another source",
         true},
    });
}

// The same decisions with the operations for copies, plus Stale, which links do not reach in their
// table. An unwanted stale copy is removed even though it was edited, because the record still
// claims it.
TEST(PlannerPlan, CopyModeTable) {
    using O = OperationKind;
    auto recorded = [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); };
    auto stale = [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); write_file(t, "edited"); };
    // Deletes the source after copying. The copy and its record remain, so there is still
    // something to remove although nothing could be copied any more.
    auto broken = [](auto& i, auto& t, auto& r) { copy_recorded(i, t, r); fs::remove(i.source_path); };
    auto file = [](auto&, auto& t, auto&) { write_file(t, "user"); };
    auto item = library_item(K::Agent, "review.md");
    expect_plans(item, default_adapter(ToolId::Claude), {
        {"enabled, not desired", recorded, false, false, O::RemoveManagedCopy, "Disable"},
        {"disabled, desired", [](auto&, auto&, auto&) {}, true, false, O::CreateManagedCopy, "Enable", true},
        {"stale, desired", stale, true, false, O::ReplaceManagedCopy, "Refresh stale copy from source", true},
        {"stale, not desired", stale, false, false, O::RemoveManagedCopy, "Remove stale copy"},
        {"broken, not desired", broken, false, false, O::RemoveManagedCopy, "Remove broken projection"},
        {"real file, desired, force", file, true, true, O::ReplaceManagedCopy,
         "Take over target, replacing a real file", true, true},
    });
}

TEST(PlannerPlan, ALongListKeepsItemOrderAndEachItemsOwnState) {
    // Enough items that they are looked at side by side, in several runs.
    ResolvedAdapter codex = default_adapter(ToolId::Codex);
    std::vector<CapabilityItem> items;
    DesiredMap desired;
    // The remainder by four picks the situation: 0 has nothing at the target, 1 is linked and
    // wanted, 2 meets a user's file and 3 is linked but unwanted. Neighbours therefore differ in
    // state, and a result filed under the wrong item shows up.
    for (int i = 0; i < 300; ++i) {
        items.push_back(library_item(K::Command, "c" + std::to_string(i) + ".md"));
        const CapabilityItem& item = items.back();
        // Sets false explicitly for every fourth item, where the tables above leave the id out.
        // Both have to mean not wanted.
        desired[item.id] = i % 4 != 3;
        const fs::path target = *codex.target_path_for(item);
        if (i % 4 == 1) link(item.source_path, target);  // in step: nothing planned
        if (i % 4 == 2) write_file(target, "user");     // the user's file
        if (i % 4 == 3) link(item.source_path, target);  // no longer wanted
    }
    auto ops = build_plan(items, codex, desired, false, owners());
    std::vector<std::pair<std::string, OperationKind>> want;
    // Expects 225 operations from 300 items, 75 each to create, skip and remove, with remainder 1
    // contributing none. They are listed in item order and not grouped by kind.
    for (int i = 0; i < 300; ++i) {
        const std::string& id = items[static_cast<std::size_t>(i)].id;
        if (i % 4 == 0) want.emplace_back(id, OperationKind::CreateLink);
        if (i % 4 == 2) want.emplace_back(id, OperationKind::SkipConflict);
        if (i % 4 == 3) want.emplace_back(id, OperationKind::RemoveLink);
    }
    std::vector<std::pair<std::string, OperationKind>> got;
    for (const PlannedOperation& op : ops) got.emplace_back(op.item_id, op.kind);
    // Compares the sequence as a whole, so a right set of operations in the wrong order fails too.
    EXPECT_EQ(got, want);
}

TEST(PlannerPlan, CodexAgentsCarryTheirTransformAlsoWhenRemoved) {
    auto item = library_item(K::Agent, "review.md");
    ResolvedAdapter codex = default_adapter(ToolId::Codex);
    auto create = build_plan({item}, codex, {{item.id, true}}, false, owners());
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].content_transform, ContentTransform::CodexAgentToml);
    write_file(*codex.target_path_for(item), "x");
    // Records the plain text "x", which is not what the converter would give. The record claims
    // the target for this item all the same, so there is a copy to remove.
    ASSERT_TRUE(managed_copy::write_managed_content("x", *codex.target_path_for(item), codex.agents, item.id,
                                                    item.source_path));
    // The desired map is empty, so the recorded copy is no longer wanted. The removal still has to
    // name the conversion, as the creation above does.
    auto remove = build_plan({item}, codex, {}, false, owners());
    ASSERT_EQ(remove.size(), 1u);
    EXPECT_EQ(remove[0].kind, OperationKind::RemoveManagedCopy);
    EXPECT_EQ(remove[0].content_transform, ContentTransform::CodexAgentToml);
}

// All three items are wanted, and just one operation may come out. The rule belongs in Codex's
// instruction file, which the plan does not handle, and the hook has no state there. An item
// marked invalid is still planned.
TEST(PlannerPlan, RulesOfInstructionFileToolsAndHooksAreNotPlanned) {
    auto rule = library_item(K::Rule, "style.md");
    auto hook = library_item(K::Hook, "fmt");
    auto invalid = library_item(K::Skill, "broken");
    invalid.valid = false;
    DesiredMap all{{rule.id, true}, {hook.id, true}, {invalid.id, true}};
    auto ops = build_plan({rule, hook, invalid}, default_adapter(ToolId::Codex), all, false, owners());
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].item_id, invalid.id);
    // The plan goes through the items it is given. Wanted ids without an item add nothing to it.
    EXPECT_TRUE(build_plan({}, default_adapter(ToolId::Codex), all, false, owners()).empty());
}

// A record that does not parse claims nothing: what stands in its folder
// inspects as the user's, and the plan holds only the fixed operations of
// those states (the applier refuses to act in that folder). Links of the
// same tool go on.
TEST(PlannerPlan, ARecordThatDoesNotParseClaimsNothing) {
    ResolvedAdapter cursor = default_adapter(ToolId::Cursor);
    auto copied = library_item(K::Agent, "review.md");
    auto missing = library_item(K::Agent, "other.md");
    auto linked = library_item(K::Skill, "pdf");
    const fs::path root = *cursor.folder_for(K::Agent);
    // Makes a finished copy that would count as Enabled with a readable record. The damage done
    // next is thus the one reason for its state to change.
    copy_recorded(copied, *cursor.target_path_for(copied), root);
    // Cuts the JSON off in the middle of its entries, so parsing fails as a whole and no single
    // entry can be used.
    write_file(managed_copy::record_path(root), "{\"version\": 1, \"entries\": {");

    EXPECT_EQ(inspect_item(copied, cursor, owners())->state, L::ForeignFile);
    EXPECT_EQ(inspect_item(missing, cursor, owners())->state, L::Disabled);
    EXPECT_EQ(inspect_item(linked, cursor, owners())->state, L::Disabled);
    // The question is asked for the folders of the given items. The skill is linked for this tool,
    // and the damaged record of the agents' folder does not concern it.
    EXPECT_TRUE(unreadable_record({copied}, cursor));
    EXPECT_FALSE(unreadable_record({linked}, cursor));

    // The operations are listed in the order of the items passed below: the copy, the missing
    // agent, the skill. Unwanted, nothing is planned even for the file that the program itself had
    // copied, since it now passes as the user's.
    struct Case {
        bool want;
        bool force;
        std::vector<std::pair<OperationKind, std::string>> ops;
    } cases[] = {
        {false, false, {}},
        {true, false,
         {{OperationKind::SkipConflict, "A real file blocks projection"},
          {OperationKind::CreateManagedCopy, "Enable"},
          {OperationKind::CreateLink, "Enable"}}},
        {true, true,
         {{OperationKind::ReplaceManagedCopy, "Take over target, replacing a real file"},
          {OperationKind::CreateManagedCopy, "Enable"},
          {OperationKind::CreateLink, "Enable"}}},
    };
    for (const Case& c : cases) {
        auto ops = build_plan({copied, missing, linked}, cursor,
                              {{copied.id, c.want}, {missing.id, c.want}, {linked.id, c.want}}, c.force, owners());
        std::vector<std::pair<OperationKind, std::string>> got;
        for (const PlannedOperation& op : ops) got.emplace_back(op.kind, op.reason);
        EXPECT_EQ(got, c.ops) << c.want << c.force;
    }
}

// A library item that leads to its tool's target is what the tool reads
// there (or, where the two only overlap, stands in the way): no plan writes
// or removes anything there, force or not, and what it skips says why.
TEST(PlannerPlan, NothingIsPlannedWhereALibraryItemLeads) {
    for (const vdeck_test::LeadingItem& c : vdeck_test::leading_items()) {
        SCOPED_TRACE(c.name);
        // Wipes the whole home and not just the tool folder, because a case of this kind changes
        // the library side as well.
        fs::remove_all(home());
        fs::create_directories(home());
        const CapabilityItem item = vdeck_test::library_entry(c.kind, c.rel);
        const ResolvedAdapter adapter = default_adapter(c.tool);
        // Lays out the item and the target so that the one leads to the other. The expected state
        // comes with the case, as it differs with what the tool ends up reading there.
        c.put(item.source_path, *adapter.target_path_for(item));
        auto s = inspect_item(item, adapter, owners());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, c.reads) << wire_name(s->state);
        for (bool want : {true, false})
            for (bool force : {false, true}) {
                const auto ops = build_plan({item}, adapter, {{item.id, want}}, force, owners());
                // A skip is due when the wish and what the tool reads disagree. If it reads the
                // item (Enabled), switching on needs nothing and switching off is refused; in any
                // other state it is the reverse. Force is no part of this, so both of its values
                // expect the same.
                const bool skips = want != (c.reads == L::Enabled);
                EXPECT_EQ(ops.size(), skips ? 1u : 0u) << (want ? "on" : "off") << (force ? ", forced" : "");
                // Keeps the checks below from reading the first operation of an empty plan after
                // the count has failed.
                if (!skips || ops.size() != 1) continue;
                EXPECT_EQ(ops[0].kind, OperationKind::SkipConflict);
                EXPECT_EQ(ops[0].source_path, std::nullopt);
                EXPECT_NE(ops[0].reason.find(paths::tildify(item.source_path) + " leads to "), std::string::npos)
                    << ops[0].reason;
            }
    }
}

TEST(PlannerCollisions, OneWriterPerTarget) {
    // Copilot links agents flat, so a/x.md and b/x.md share one target.
    ResolvedAdapter copilot = default_adapter(ToolId::Copilot);
    // The ids agent:a/x.md and agent:b/x.md differ while the target is one and the same, so at
    // most one of the two can be written.
    auto a = library_item(K::Agent, "a/x.md");
    auto b = library_item(K::Agent, "b/x.md");
    // b is passed first and a still wins, so the place in the list does not settle who gets a free
    // target; a has the id that sorts first. The operations do keep the order of the list, so b's
    // skip comes before a's link.
    auto ops = build_plan({b, a}, copilot, {{a.id, true}, {b.id, true}}, false, owners());
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].item_id, b.id);
    EXPECT_EQ(ops[0].kind, OperationKind::SkipConflict);
    EXPECT_EQ(ops[0].reason, "Target path already taken by 'agent:a/x.md'");
    // The losing item's operation carries no source path, like other skips, but it keeps its
    // target path, so the report can say where the conflict is.
    EXPECT_EQ(ops[0].source_path, std::nullopt);
    EXPECT_EQ(ops[0].target_path, *copilot.target_path_for(b));
    EXPECT_EQ(ops[1].kind, OperationKind::CreateLink);

    // A create and a remove on one target both stay.
    link(b.source_path, *copilot.target_path_for(b));
    // The one link at the target is judged once for each item: for a it is another source's
    // projection to take over, for b it is its own and no longer wanted. Only a is a writer here,
    // so there is no collision to resolve.
    auto swap = build_plan({a, b}, copilot, {{a.id, true}}, false, owners());
    ASSERT_EQ(swap.size(), 2u);
    EXPECT_EQ(swap[0].kind, OperationKind::ReplaceLink);
    EXPECT_EQ(swap[1].kind, OperationKind::RemoveLink);
}

TEST(PlannerCollisions, AnEnabledItemThatIsStillWantedKeepsItsTarget) {
    ResolvedAdapter copilot = default_adapter(ToolId::Copilot);
    auto a = library_item(K::Agent, "a/x.md");
    auto b = library_item(K::Agent, "b/x.md");
    // Gives the target to b before planning, so b is Enabled while a sees a foreign link that it
    // would normally replace without force.
    link(b.source_path, *copilot.target_path_for(b));
    // a sorts first, yet b holds the target: a must not take it over, or
    // the two would trade it on every apply.
    auto ops = build_plan({a, b}, copilot, {{a.id, true}, {b.id, true}}, false, owners());
    // b is already in step and gets no operation, yet it still has to count as the holder of the
    // target. A collision check that looked at planned operations alone would see a as the sole
    // writer and let it take over.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].item_id, a.id);
    EXPECT_EQ(ops[0].kind, OperationKind::SkipConflict);
    EXPECT_EQ(ops[0].reason, "Target path already taken by 'agent:b/x.md'");
}

}  // namespace
