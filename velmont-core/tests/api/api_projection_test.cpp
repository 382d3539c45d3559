/*
 * Checks that what gets projected into a tool's folders comes from the library and lands where the
 * tool takes it, and that everything else is refused or skipped with the disk left as it was.
 * Operations are built by hand or taken from a plan, then put to an OperationGuard, either
 * directly or as the callback that applier::apply asks before it runs one. Around the guard stand
 * tests of the library scope, the plan, the rule and hook syncs, the inspection and the scan. The
 * tests share the files under home(), so a layout has to be on disk before the guard, plan or sync
 * that is to judge it, and snapshots are taken after the layout is complete.
 */
#include "api/api_projection.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "api/api.hpp"
#include "api/api_scan.hpp"
#include "api/reconcile.hpp"
#include "base/paths.hpp"
#include "projection/rule_sync.hpp"
#include "projection_fixture.hpp"

namespace {

using namespace velmont_core;
using vdeck_test::home;
using vdeck_test::library_item;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;
using O = OperationKind;
using K = CapabilityKind;

// Leaves force and content_transform at their defaults; a test that needs them sets them on the
// returned operation. Nothing here checks that the item, root and target fit together, which is
// what lets the tests build misfits.
PlannedOperation operation(ToolId tool, O kind, const fs::path& root, const fs::path& target,
                           std::optional<fs::path> source, std::string item) {
    PlannedOperation op;
    op.tool = tool;
    op.item_id = std::move(item);
    op.target_root = root;
    op.target_path = target;
    op.source_path = std::move(source);
    op.kind = kind;
    return op;
}

// One guard judges every row. Most refused rows differ from an accepted one in a single point
// (root, target, source, id or transform), so that a refusal can be traced to that point.
TEST(ApiOperationGuard, AcceptsOnlyOperationsInsideTheToolsFoldersAndTheLibrary) {
    Settings settings = Settings::defaults();
    // Handed to the guard as the active project, which makes work/app/.agents/skills an allowed
    // root beside the folders in the home. The folder itself is not created: the check works on
    // paths that do not exist yet.
    fs::path project = home() / "work/app";
    api::OperationGuard guard(settings, project);
    fs::path skills = home() / ".codex/skills";
    fs::path lib = home() / ".velmont/skills/pdf";
    fs::create_directories(skills);
    // Leads into the library but to nothing that exists. Removing the link itself is allowed,
    // while a target behind it, linked/file, is refused although its spelling lies inside the
    // root.
    fs::create_symlink(home() / ".velmont/skills/linked", skills / "linked");

    struct Case {
        const char* name;
        PlannedOperation op;
        bool accepted;
    };
    // Fixes the tool and the root. The id stays skill:pdf unless a row gives another, so a row
    // that changes only the target, such as skills/other, no longer matches the place its id maps
    // to.
    auto codex = [&](O kind, fs::path target, std::optional<fs::path> src, std::string id = "skill:pdf") {
        return operation(ToolId::Codex, kind, skills, std::move(target), std::move(src), std::move(id));
    };
    auto forced = [](PlannedOperation op) {
        op.force = true;
        return op;
    };
    // The root is widened to the home so that .bashrc does lie inside the stated root. A check of
    // the target against the operation's own root would pass it; the root has to be compared with
    // the tool's folder as well.
    PlannedOperation wrong_root = codex(O::CreateLink, home() / ".bashrc", lib);
    wrong_root.target_root = home();
    PlannedOperation project_scope =
        operation(ToolId::Codex, O::CreateLink, project / ".agents/skills", project / ".agents/skills/pdf", lib, "skill:pdf");
    // A Codex agent is Markdown in the library and TOML in the tool, so r.md maps to r.toml and
    // the operation must carry the transform that turns one into the other.
    PlannedOperation toml = operation(ToolId::Codex, O::CreateManagedCopy, home() / ".codex/agents",
                                      home() / ".codex/agents/r.toml", home() / ".velmont/agents/r.md", "agent:r.md");
    // Copied before the transform is set on the next line and therefore lacks it. Swapping the two
    // lines would make this row the same as the accepted one.
    PlannedOperation toml_plain = toml;
    toml.content_transform = ContentTransform::CodexAgentToml;
    // Copied after the transform is set, so that only the target's file name is wrong: r.md
    // instead of r.toml.
    PlannedOperation toml_md = toml;
    toml_md.target_path = home() / ".codex/agents/r.md";
    // Paths are compared by components: home + "//.codex/skills/group//pdf" is the same place as
    // .codex/skills/group/pdf and is accepted for skill:group/pdf. The same id aimed at skills/pdf
    // is refused, because Codex keeps the group folder. Force does not help a target that belongs
    // to another item.
    const Case cases[] = {
        {"a planned link", codex(O::CreateLink, skills / "pdf", lib), true},
        {"a removal", codex(O::RemoveLink, skills / "pdf", std::nullopt), true},
        {"the active project's folder", project_scope, true},
        {"a Codex agent with its transform", toml, true},
        {"a Codex agent without it", toml_plain, false},
        {"root is not the tool's folder", wrong_root, false},
        {"target outside the root", codex(O::RemoveLink, home() / ".bashrc", std::nullopt), false},
        {"target climbing out", codex(O::RemoveLink, skills / "../../.bashrc", std::nullopt), false},
        {"target is the root itself", codex(O::ReplaceLink, skills, lib), false},
        // Spelled with a trailing separator the link is the target itself;
        // that must not clear the way through it for the next case.
        {"the link inside the root itself", codex(O::RemoveLink, skills / "linked/", std::nullopt, "skill:linked"), true},
        {"through a link inside the root",
         codex(O::RemoveLink, skills / "linked/file", std::nullopt, "skill:linked/file"), false},
        {"source outside the library", codex(O::CreateLink, skills / "pdf", "/etc"), false},
        {"source climbing out", codex(O::CreateLink, skills / "pdf", home() / ".velmont/skills/../../.ssh"), false},
        {"source of another kind's folder", codex(O::CreateLink, skills / "pdf", home() / ".velmont/rules/x.md"), false},
        {"copy kind in a link tool", codex(O::ReplaceManagedCopy, skills / "pdf", lib), false},
        {"an id without a kind", codex(O::CreateLink, skills / "pdf", lib, "pdf"), false},
        // Inside the tool's folder, but not where the tool takes the item.
        {"another item's target", codex(O::RemoveLink, skills / "other", std::nullopt), false},
        {"below the item's target", codex(O::CreateLink, skills / "pdf/inner", lib), false},
        {"a leaf name where the tool keeps the whole path",
         codex(O::CreateLink, skills / "pdf", home() / ".velmont/skills/group/pdf", "skill:group/pdf"), false},
        {"the whole path, doubled separators and all",
         codex(O::CreateLink, home().string() + "//.codex/skills/group//pdf", home() / ".velmont/skills/group/pdf",
               "skill:group/pdf"),
         true},
        {"another item's target, forced", forced(codex(O::ReplaceLink, skills / "other", lib)), false},
        {"an agent's Markdown beside its TOML", toml_md, false},
    };
    for (const auto& c : cases) {
        auto refused = guard.check(c.op);
        // check returns an empty optional for an operation that may run, and the refusal
        // otherwise.
        EXPECT_EQ(!refused, c.accepted) << c.name;
        // EXPECT_EQ does not end the test, so a wrongly accepted row still gets here with nothing
        // to dereference.
        if (refused) {
            EXPECT_EQ(refused->code, "unsafe_operation") << c.name;
            // The refusal carries the operation it is about, unchanged, so a caller can match an
            // error to its operation.
            EXPECT_EQ(refused->operation, c.op);
        }
    }
}

// A link is taken away or replaced only when it leads into a source: any
// other link at the target is the user's, and gives way only to a forced
// take-over (the user confirmed it), which replaces the link itself and
// leaves what it leads to alone.
TEST(ApiOperationGuard, TakesALinkOnlyWhenItLeadsIntoASourceOrByForce) {
    Settings settings = Settings::defaults();
    // Two sources, because a link into either counts as the program's own: the row that links to
    // team-lib/skills/pdf is accepted although the item comes from .velmont.
    settings.sources = {SourceConfig{"", "Default", home() / ".velmont"},
                        SourceConfig{"", "Team", home() / "team-lib"}};
    // Reused for every row while the entry at the target changes. The expected answers differ from
    // row to row, so that entry has to be read afresh at each check.
    api::OperationGuard guard(settings, std::nullopt);
    const fs::path skills = home() / ".codex/skills";
    const fs::path target = skills / "pdf";
    const fs::path source = home() / ".velmont/skills/pdf";
    write_file(source / "SKILL.md", "pdf");
    // Stands for the user's own files. Several rows link to this folder, and its content is read
    // again after each take-over.
    write_file(home() / "precious/SKILL.md", "mine");
    struct Case {
        const char* name;
        std::function<void()> put;
        bool accepted;
    };
    // The returned closure copies text, since the parameter is gone by the time a row's put runs.
    // The target is captured by reference and outlives the table.
    auto link = [&](fs::path text) { return [&, text] { fs::create_symlink(text, target); }; };
    // A relative link is resolved from the folder that holds it: from .codex/skills,
    // ../../.velmont/skills/pdf leads to the library and ../../precious to the user's folder.
    // Likewise .velmont/../precious begins with the library's path but ends outside it, and
    // .velmont-old only shares leading characters with .velmont, not the whole component.
    const Case cases[] = {
        {"nothing there", [] {}, true},
        // What is no link is judged when the operation runs: a forced
        // take-over replaces a real file.
        {"a real file", [&] { write_file(target, "mine"); }, true},
        {"the item's source", link(source), true},
        {"the item's source, spelled with a trailing separator", link(source.string() + "/"), true},
        {"another skill of the library", link(home() / ".velmont/skills/other"), true},
        {"a skill of another source", link(home() / "team-lib/skills/pdf"), true},
        {"dangling into the library", link(home() / ".velmont/skills/gone"), true},
        {"relative, into the library", link("../../.velmont/skills/pdf"), true},
        {"a folder of the user's", link(home() / "precious"), false},
        {"dangling, to a drive not mounted", link("/mnt/usb/pdf"), false},
        {"relative, out of every source", link("../../precious"), false},
        {"climbing out of the library", link(home() / ".velmont/../precious"), false},
        {"beside a source, sharing its name's start", link(home() / ".velmont-old/skills/pdf"), false},
    };
    for (const Case& c : cases) {
        // remove_all deletes a link without following it, so the source and the precious folder
        // survive from one row to the next.
        fs::remove_all(skills);
        fs::create_directories(skills);
        c.put();
        PlannedOperation remove = operation(ToolId::Codex, O::RemoveLink, skills, target, std::nullopt, "skill:pdf");
        PlannedOperation replace = operation(ToolId::Codex, O::ReplaceLink, skills, target, source, "skill:pdf");
        // Copies are forced rather than the originals, as all four variants are checked below.
        PlannedOperation forced = replace;
        forced.force = true;
        PlannedOperation forced_remove = remove;
        forced_remove.force = true;
        for (const PlannedOperation* op : {&remove, &replace, &forced, &forced_remove}) {
            auto refused = guard.check(*op);
            // Force lifts the refusal for a foreign link. With the link to precious, the plain
            // removal and replacement are refused and both forced ones pass; with a link into the
            // library all four pass.
            EXPECT_EQ(!refused, c.accepted || op->force)
                << c.name << ", " << wire_name(op->kind) << (op->force ? " forced" : "");
            if (refused) {
                EXPECT_EQ(refused->code, "unsafe_operation") << c.name;
            }
        }
        // Only the forced replacement is really run, and it comes after the checks because it
        // changes the entry they look at. It has to succeed in every row, including the one where
        // a real file stands at the target.
        ApplyResult taken = applier::apply({forced}, {}, [&](const PlannedOperation& op) { return guard.check(op); });
        // errors[0] is evaluated only when the expectation fails, which is when there is an error
        // to show. The same pattern is used in the tests below.
        EXPECT_TRUE(taken.errors.empty()) << c.name << ": " << taken.errors[0].message;
        // read_symlink returns the link's own text without following it, which shows that the link
        // was replaced and not written through.
        EXPECT_EQ(fs::read_symlink(target), source) << c.name;
        EXPECT_EQ(read_file(home() / "precious/SKILL.md"), "mine") << c.name;
    }
}

// A target reached through a link inside the tool's folder is refused, and
// the refusal names the link that stands in the way (as a path inside the
// folder) and where it leads, since the target visibly lies in the folder.
TEST(ApiOperationGuard, ARefusalBehindALinkNamesTheLink) {
    const Settings settings = Settings::defaults();
    const fs::path commands = home() / ".claude/commands";
    const fs::path dotfiles = home() / "dotfiles/claude-group";
    struct Case {
        const char* name;
        std::function<void()> put;
        const char* item;
        std::string expected;
    };
    // The end shared by the refusals that name a link. The semicolon is part of the expected text:
    // the message goes on after it, and that remainder is not compared.
    const std::string inside_root = " inside " + commands.string() + ";";
    const Case cases[] = {
        {"its folder moved into dotfiles and linked back",
         [&] {
             fs::create_directories(dotfiles);
             fs::create_symlink(dotfiles, commands / "group");
         },
         "command:group/deploy.md", "lies behind the link group (to " + dotfiles.string() + ")" + inside_root},
        {"a folder further down linked, relative",
         [&] {
             fs::create_directories(commands / "group");
             // Seen from commands/group, three steps up is the home, so the link points at
             // dotfiles/claude-group there. Nothing exists at that place in this row, and the
             // refusal is expected to quote the link's text as stored, not the resolved path.
             fs::create_symlink("../../../dotfiles/claude-group", commands / "group/sub");
         },
         "command:group/sub/deploy.md",
         "lies behind the link group/sub (to ../../../dotfiles/claude-group)" + inside_root},
        {"a link that leads nowhere", [&] { fs::create_symlink("/mnt/usb/group", commands / "group"); },
         "command:group/deploy.md", "lies behind the link group (to /mnt/usb/group)" + inside_root},
        {"no link on the way, a target out of the folder", [] {}, "command:../deploy.md",
         "does not lie inside " + commands.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows put different things at commands/group (a link, or a real folder), so what the
        // previous row left must go first.
        fs::remove_all(commands);
        fs::remove_all(home() / "dotfiles");
        fs::create_directories(commands);
        c.put();
        // A guard of its own: a guard keeps what it found of each folder.
        const api::OperationGuard guard(settings, std::nullopt);
        // Drops the eight characters of "command:", so command:group/sub/deploy.md gives
        // group/sub/deploy.md. Item and target therefore match, and the row's layout is what
        // decides. In the last row the path is ../deploy.md, which climbs out of the folder.
        const std::string relative = std::string(c.item).substr(std::string_view("command:").size());
        auto refused = guard.check(operation(ToolId::Claude, O::RemoveManagedCopy, commands, commands / relative,
                                             std::nullopt, c.item));
        // Ends the test on an accepted operation, because the lines after it dereference the
        // refusal.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, "unsafe_operation");
        EXPECT_NE(refused->message.find("Target path " + (commands / relative).string() + " " + c.expected),
                  std::string::npos)
            << refused->message;
    }
}

// The operations a tool's mode allows at the item's target, forced and not,
// with the source where the kind takes one.
std::vector<PlannedOperation> every_operation_at(const CapabilityItem& item, ToolId tool) {
    // Resolved from default settings, so the targets are right only for tests that leave the tool
    // folders at their defaults.
    const ResolvedAdapter adapter = adapter_registry::resolve(Settings::defaults(), tool);
    // The guard refuses an operation whose kind does not fit the tool's mode. Choosing the kinds
    // by that mode keeps such a refusal from hiding the one a test is after.
    const bool link = ResolvedAdapter::projection_mode_for(tool, item.kind) == ProjectionMode::Link;
    std::vector<PlannedOperation> ops;
    // Three kinds, each unforced and forced, give six operations for one item.
    for (O kind : link ? std::vector{O::CreateLink, O::ReplaceLink, O::RemoveLink}
                       : std::vector{O::CreateManagedCopy, O::ReplaceManagedCopy, O::RemoveManagedCopy})
        for (bool force : {false, true}) {
            // Removals carry no source; creating and replacing do.
            const bool takes = kind != O::RemoveLink && kind != O::RemoveManagedCopy;
            // Both optionals are dereferenced unchecked, so the tool must take items of this kind.
            PlannedOperation op = operation(tool, kind, *adapter.folder_for(item.kind), *adapter.target_path_for(item),
                                            takes ? std::optional(item.source_path) : std::nullopt, item.id);
            op.force = force;
            ops.push_back(std::move(op));
        }
    return ops;
}

// A tool's folder that the user linked into the library (a dotfiles set-up
// pointing ~/.codex/skills at ~/.velmont/skills) puts the library's own
// entries where the tool's targets are: the tool reads them there, so the
// plan holds or skips them, and the guard refuses any take-over or
// switch-off there that a plan made elsewhere would send.
TEST(ApiOperationGuard, NothingIsWrittenOrRemovedInTheLibraryThroughAToolsFolderLinkedIntoIt) {
    Settings settings = Settings::defaults();
    // Limits the round to the two tools that the rows use.
    for (ToolId t : all_tools) settings.tools.get(t).enabled = t == ToolId::Codex || t == ToolId::Claude;
    struct Case {
        const char* name;
        ToolId tool;
        CapabilityItem item;
        fs::path folder;  // the tool's folder, linked to the item's kind folder
        bool relative;
    };
    const Case cases[] = {
        {"Codex's skills, a link", ToolId::Codex, library_item(K::Skill, "docx"), home() / ".codex/skills", false},
        {"Codex's skills, a relative link", ToolId::Codex, library_item(K::Skill, "docx"), home() / ".codex/skills",
         true},
        {"Claude's commands, a copy", ToolId::Claude, library_item(K::Command, "deploy.md", "Deploy it."),
         home() / ".claude/commands", false},
        {"Claude's skills, a copy", ToolId::Claude, library_item(K::Skill, "docx"), home() / ".claude/skills", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path kind_folder = c.item.source_path.parent_path();
        // The file whose bytes are compared: a skill is a folder holding SKILL.md, while a command
        // is the file itself.
        const fs::path own = c.item.kind == K::Skill ? c.item.source_path / "SKILL.md" : c.item.source_path;
        const std::string before = read_file(own);
        fs::create_directories(c.folder.parent_path());
        // The whole tool folder becomes the link, not an entry in it. The relative form is
        // computed from the link's parent: from .codex, the library's skills folder is
        // ../.velmont/skills.
        fs::create_symlink(c.relative ? fs::relative(kind_folder, c.folder.parent_path()) : kind_folder, c.folder);
        const api::OperationGuard guard(settings, std::nullopt);
        for (bool on : {true, false}) {
            // Planned with force, for switching on and for switching off, so that even the
            // strongest request yields nothing to run.
            const auto ops = api::plan({c.item}, settings, c.tool, {{c.item.id, on}}, true);
            // An empty plan passes as well: the item may be held without an entry or reported as a
            // skipped conflict.
            for (const auto& op : ops) EXPECT_EQ(op.kind, O::SkipConflict) << op.reason;
            const ApplyResult r = applier::apply(ops, {}, [&](const PlannedOperation& op) { return guard.check(op); });
            EXPECT_TRUE(r.errors.empty()) << r.errors[0].message;
            EXPECT_EQ(read_file(own), before) << (on ? "switched on" : "switched off");
            // Through the linked folder, .codex/skills/docx and the library's own docx are one
            // entry. A take-over would put a link where the skill itself stood, and this would
            // show it.
            EXPECT_FALSE(fs::is_symlink(c.item.source_path));
        }
        // Built without the planner, so the guard alone has to stop them.
        const auto elsewhere = every_operation_at(c.item, c.tool);
        const ApplyResult r =
            applier::apply(elsewhere, {}, [&](const PlannedOperation& op) { return guard.check(op); });
        // One error for each operation: a refusal does not keep the rest from being judged, and no
        // forced variant gets through.
        EXPECT_EQ(r.errors.size(), elsewhere.size());
        for (const auto& e : r.errors) {
            EXPECT_EQ(e.code, "unsafe_operation");
            EXPECT_NE(e.message.find("lies in the library"), std::string::npos) << e.message;
        }
        EXPECT_EQ(read_file(own), before);
        EXPECT_FALSE(fs::is_symlink(c.item.source_path));
        // Removes the link and not the library folder behind it. The next row may link the same
        // folder, and create_symlink fails where something already exists.
        fs::remove(c.folder);
    }
}

// A library item whose files the user keeps where a tool reads them (the
// library reaching them through a link) is the tool's target itself, or
// holds it, or lies in it: no operation there runs, whatever its kind and
// force, and the refusal says where the source leads. Beside it, a library
// item kept elsewhere through a link stops nothing.
TEST(ApiOperationGuard, NothingIsDoneWhereALibraryItemLeads) {
    const Settings settings = Settings::defaults();
    for (const vdeck_test::LeadingItem& c : vdeck_test::leading_items()) {
        SCOPED_TRACE(c.name);
        // Each layout puts files and links in different places, so the home is emptied rather than
        // tidied up.
        fs::remove_all(home());
        fs::create_directories(home());
        const CapabilityItem item = vdeck_test::library_entry(c.kind, c.rel);
        const fs::path target = *adapter_registry::resolve(settings, c.tool).target_path_for(item);
        // The layout needs both ends, the library's path and the tool's target, because it is the
        // way the first leads to the second that is tested. It must be in place before the
        // snapshot and the guard are made.
        c.put(item.source_path, target);
        const auto before = vdeck_test::contents(home(), home() / ".velmont-deck");
        const api::OperationGuard guard(settings, std::nullopt);
        const auto ops = every_operation_at(item, c.tool);
        for (const PlannedOperation& op : ops) {
            auto refused = guard.check(op);
            EXPECT_TRUE(refused) << wire_name(op.kind) << (op.force ? " forced" : "");
            // The expectation above does not stop the test, and the lines below need a refusal to
            // read.
            if (!refused) continue;
            EXPECT_EQ(refused->code, "unsafe_operation");
            EXPECT_NE(refused->message.find(paths::tildify(item.source_path) + " leads to "), std::string::npos)
                << refused->message;
            EXPECT_NE(refused->message.find("; nothing is written there"), std::string::npos) << refused->message;
        }
        // The same operations once more through apply, to see that a refused one leaves no trace
        // on disk and not just that check says no.
        const ApplyResult r = applier::apply(ops, {}, [&](const PlannedOperation& op) { return guard.check(op); });
        EXPECT_EQ(r.errors.size(), ops.size());
        EXPECT_EQ(vdeck_test::contents(home(), home() / ".velmont-deck"), before);
    }

    // The opposite cases: the library item is a link here too, but it leads to a place apart from
    // the tool's target, so the guard must not refuse.
    struct Control {
        const char* name;
        ToolId tool;
        std::function<void(const fs::path& source, const fs::path& target)> put;
    };
    const Control controls[] = {
        {"a copied skill kept in dotfiles", ToolId::Claude,
         [](const fs::path& s, const fs::path&) {
             vdeck_test::put_skill(home() / "dotfiles/lint");
             vdeck_test::link_at(home() / "dotfiles/lint", s);
         }},
        {"a linked skill kept in dotfiles, relative", ToolId::Codex,
         [](const fs::path& s, const fs::path&) {
             vdeck_test::put_skill(home() / "dotfiles/lint");
             // The link sits in the library's skills folder, two levels below the home, so
             // ../../dotfiles/lint is the same folder that the case above names absolutely.
             vdeck_test::link_at("../../dotfiles/lint", s);
         }},
        // The user's link at the target is no place on the source's way:
        // a take-over replaces the link, and what it leads to stays.
        {"the tool's link of the user's to the same files", ToolId::Claude,
         [](const fs::path& s, const fs::path& t) {
             vdeck_test::put_skill(home() / "dotfiles/lint");
             vdeck_test::link_at(home() / "dotfiles/lint", s);
             // Source and target now reach the same files by separate links. Neither link lies on
             // the other's way, so comparing only the fully resolved paths would refuse this case
             // wrongly.
             vdeck_test::link_at(home() / "dotfiles/lint", t);
         }},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        const CapabilityItem item = vdeck_test::library_entry(K::Skill, "lint");
        c.put(item.source_path, *adapter_registry::resolve(settings, c.tool).target_path_for(item));
        const api::OperationGuard guard(settings, std::nullopt);
        // The operations are only checked, not applied, so the layout stays the same for all six.
        for (const PlannedOperation& op : every_operation_at(item, c.tool)) {
            auto refused = guard.check(op);
            EXPECT_FALSE(refused) << wire_name(op.kind) << (op.force ? " forced" : "") << ": " << refused->message;
        }
    }
}

// Every round that plans and applies (the Manager's Apply and its
// take-over, the watcher's round, a suite's apply) leaves what a library
// item leads to as it was, and reports no failure for it: the plan holds
// the target or skips it.
TEST(ApiOperationGuard, EveryRoundLeavesWhatALibraryItemLeadsToAsItIs) {
    // What stands in the home but the program's own records, whose looks a
    // round may take again.
    const auto stands = [] {
        auto all = vdeck_test::contents(home(), home() / ".velmont-deck");
        // These records are filtered by the end of the name, in whatever folder they lie, since a
        // round may rewrite them without touching a user's file.
        std::erase_if(all, [](const auto& e) { return e.first.ends_with(".velmont-deck-managed.json"); });
        return all;
    };
    for (const vdeck_test::LeadingItem& c : vdeck_test::leading_items()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        Settings settings = Settings::defaults();
        // Keeps the built-in tracer hook out of the rounds; files written for it would show up as
        // a difference from the snapshot.
        settings.usage_tracing.enabled = false;
        // Only the case's tool is on, so the watcher's round, which is not told a tool, works on
        // no other.
        for (ToolId t : all_tools) settings.tools.get(t).enabled = t == c.tool;
        const CapabilityItem item = vdeck_test::library_entry(c.kind, c.rel);
        c.put(item.source_path, *adapter_registry::resolve(settings, c.tool).target_path_for(item));
        // One baseline for all the rounds below. They run one after another on the same home, so
        // each also has to cope with what the previous one left.
        const auto before = stands();
        const api::OperationGuard guard(settings, std::nullopt);
        // Switching on and off, each plain and forced: four plans, which must all apply without an
        // error.
        for (bool want : {true, false})
            for (bool force : {false, true}) {
                auto ops = api::plan_library_items({item}, settings, c.tool, {{item.id, want}}, force);
                ASSERT_TRUE(ops);
                const ApplyResult r =
                    applier::apply(*ops, {}, [&](const PlannedOperation& op) { return guard.check(op); });
                EXPECT_TRUE(r.errors.empty()) << r.errors[0].message;
                EXPECT_EQ(stands(), before)
                    << "the Apply " << (want ? "on" : "off") << (force ? ", forced" : "");
            }
        // Run once with the item already known and once with no known ids, so neither starting
        // point may lead to a change or a failure.
        for (const reconcile::KnownIds& known : {reconcile::KnownIds{item.id}, reconcile::KnownIds{}}) {
            // Outcomes are passed to failures one at a time, so the message shown belongs to the
            // outcome that failed.
            for (const auto& o : reconcile::reconcile_all({item}, settings, known))
                EXPECT_TRUE(reconcile::failures({o}).empty()) << reconcile::failures({o})[0].message;
            EXPECT_EQ(stands(), before) << "the watcher's round";
        }
        for (bool selected : {true, false}) {
            SuiteDefinition suite;
            suite.id = suite.name = "s";
            // Without this reference the suite does not select the item, so the second pass tests
            // that applying a suite does not clear away what the item leads to.
            if (selected) suite.capabilities.push_back(SuiteCapabilityRef{item.id, std::nullopt});
            const ApplySuiteResult r = api::apply_suite({item}, settings, c.tool, suite, {});
            EXPECT_TRUE(r.apply_result.errors.empty()) << r.apply_result.errors[0].message;
            EXPECT_EQ(stands(), before)
                << "a suite's apply, " << (selected ? "selected" : "not selected");
        }
    }
}

TEST(ApiOperationGuard, ACraftedOperationDeletesNothing) {
    // current() reads the saved settings. A readable file has to be there, so that the refusals
    // below come from the operations and not from settings that cannot be loaded.
    ASSERT_TRUE(Settings::defaults().save());
    write_file(home() / ".bashrc", "user");
    write_file(home() / ".codex/skills/own/keep.txt", "user");
    fs::path skills = home() / ".codex/skills";
    // Three ways to reach a user's file: a root widened to the whole home, a target that climbs
    // out of its root, and a source that is another tool's folder instead of the library.
    std::vector<PlannedOperation> ops{
        operation(ToolId::Codex, O::ReplaceLink, home(), home() / ".bashrc", home() / ".velmont/skills/x", "skill:x"),
        operation(ToolId::Codex, O::RemoveManagedCopy, skills, skills / "../../.bashrc", std::nullopt, "skill:x"),
        operation(ToolId::Claude, O::ReplaceManagedCopy, home() / ".claude/skills", home() / ".claude/skills/own",
                  skills / "own", "skill:own"),
    };
    api::OperationGuard guard = api::OperationGuard::current();
    ApplyResult r = applier::apply(ops, {}, [&](const PlannedOperation& op) { return guard.check(op); });
    // Must hold before errors[0] is read below. Three errors for three operations also show that
    // apply goes on after a refusal.
    ASSERT_EQ(r.errors.size(), 3u);
    for (const auto& e : r.errors) EXPECT_EQ(e.code, "unsafe_operation");
    EXPECT_EQ(read_file(home() / ".bashrc"), "user");
    EXPECT_EQ(read_file(skills / "own/keep.txt"), "user");
    // The message contains the home's path, so the user can see which place was meant.
    EXPECT_NE(r.errors[0].message.find(home().string()), std::string::npos);
}

// current() still returns a guard when the file cannot be parsed, and that guard refuses. The
// operation used here is otherwise in order: the right root, the item's own target and nothing
// standing there.
TEST(ApiOperationGuard, UnreadableSettingsRefuseEverything) {
    write_file(Settings::config_path(), "{broken");
    api::OperationGuard guard = api::OperationGuard::current();
    fs::path skills = home() / ".codex/skills";
    auto refused = guard.check(operation(ToolId::Codex, O::RemoveLink, skills, skills / "a", std::nullopt, "skill:a"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "unsafe_operation");
}

TEST(ApiOperationGuard, TheActiveWorkspaceComesFromTheStateFile) {
    // Without a state file there is no active workspace; this is an empty result, not an error.
    EXPECT_EQ(api::active_workspace_dir(), std::nullopt);
    // The active id picks the target with the same id, ws-1, and its dir is returned as written.
    // The test does not create /p/app.
    write_file(home() / ".velmont-deck/state.json",
               "{\"workspaceTargets\": [{\"id\": \"ws-1\", \"label\": \"app\", \"dir\": \"/p/app\", \"lastUsedAt\": "
               "\"2026-01-01T00:00:00Z\"}], \"workspaceActiveId\": \"ws-1\"}");
    EXPECT_EQ(api::active_workspace_dir(), fs::path("/p/app"));
}

// However a source path is spelled, it is inside the library exactly when
// its components lie under the kind's folder of a source.
TEST(ApiLibraryScope, HoldsWhatLiesUnderTheKindsFolderHoweverSpelled) {
    Settings settings = Settings::defaults();
    // Kept as a string because the spelling is what is tested: joining with fs::path's slash
    // operator would treat "//skills//a" as absolute and drop the library in front of it.
    const std::string lib = (home() / ".velmont").string();
    struct Case {
        const char* name;
        K kind;
        std::string source;
        bool held;
    };
    // Empty and dot components are ignored, so lib//skills//a and lib/./skills/a count as
    // lib/skills/a. A ".." is not resolved but refused: skills/a/../b is turned down although it
    // would end inside the folder. The kind's folder itself is not held either, since no component
    // follows it.
    const Case cases[] = {
        {"under", K::Skill, lib + "/skills/a", true},
        {"deeper", K::Skill, lib + "/skills/g/a", true},
        {"doubled slash", K::Skill, lib + "//skills//a", true},
        {"dot component", K::Skill, lib + "/./skills/a", true},
        {"trailing slash", K::Skill, lib + "/skills/a/", true},
        {"the folder itself", K::Skill, lib + "/skills", false},
        {"the folder with a slash", K::Skill, lib + "/skills/", false},
        {"a sibling sharing the prefix", K::Skill, lib + "/skills-old/a", false},
        {"another kind's folder", K::Skill, lib + "/rules/a.md", false},
        {"climbing out", K::Skill, lib + "/skills/../secrets", false},
        {"climbing back in", K::Skill, lib + "/skills/a/../b", false},
        {"outside", K::Skill, "/etc/a", false},
        {"relative", K::Skill, ".velmont/skills/a", false},
    };
    api::LibraryScope scope(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapabilityItem item = library_item(c.kind, "a");
        // Only the source is replaced, so the item's other fields play no part in the differing
        // answers.
        item.source_path = c.source;
        EXPECT_EQ(scope.holds(item), c.held);
        // The same question asked with a kind and a path instead of an item; both forms have to
        // agree on every spelling.
        EXPECT_EQ(scope.holds_source(c.kind, c.source), c.held);
    }
}

TEST(ApiPlan, ItemsFromOutsideTheLibraryGetAnEntryInsteadOfAnOperation) {
    Settings settings = Settings::defaults();
    auto a = library_item(K::Skill, "a");
    auto stray = library_item(K::Skill, "stray");
    stray.source_path = home() / "Downloads/stray";
    auto b = library_item(K::Skill, "b");
    auto rule = library_item(K::Rule, "r.md");
    // Also outside the library, yet it is to get no entry at all: Codex takes rules through the
    // managed block in its instructions file, not through planned operations.
    rule.source_path = "/etc/r.md";
    planner::DesiredMap all{{a.id, true}, {stray.id, true}, {b.id, true}, {rule.id, true}};
    auto planned = api::plan_library_items({a, stray, b, rule}, settings, ToolId::Codex, all, false);
    ASSERT_TRUE(planned);
    const auto& ops = *planned;
    // Four items give three entries. The refused skill keeps its place between a and b, so the
    // result follows the order of the items passed in.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].item_id, a.id);
    EXPECT_EQ(ops[1].item_id, stray.id);
    EXPECT_EQ(ops[1].kind, O::SkipConflict);
    EXPECT_EQ(ops[1].reason, "Source is not inside a library source: " + stray.source_path.string());
    // The refused path appears only in the reason; the entry carries no source that could be acted
    // on.
    EXPECT_EQ(ops[1].source_path, std::nullopt);
    EXPECT_EQ(ops[2].item_id, b.id);
    EXPECT_EQ(ops[2].kind, O::CreateLink);
}

TEST(ApiSyncRules, WritesTheBlockOnlyForInstructionFileToolsAndOnlyFromTheLibrary) {
    Settings settings = Settings::defaults();
    auto style = library_item(K::Rule, "style.md", "Use tabs.");
    auto stray = library_item(K::Rule, "stray.md", "Stray.");
    stray.source_path = home() / "stray.md";
    write_file(stray.source_path, "Stray.");
    planner::DesiredMap both{{style.id, true}, {stray.id, true}};

    // These tools get no managed block, so even a wanted rule from the library gives the empty
    // result, without an error.
    for (ToolId tool : {ToolId::Cursor, ToolId::Copilot, ToolId::Grok})
        EXPECT_EQ(api::sync_library_rules({style}, settings, tool, both), SyncRulesResult{});

    SyncRulesResult r = api::sync_library_rules({style, stray}, settings, ToolId::Codex, both);
    // A refused rule does not hold up the others: the block is written with style.md while
    // stray.md is reported.
    EXPECT_EQ(r.outcome, HookSyncOutcome::Wrote);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, "unsafe_operation");
    fs::path agents_md = home() / ".codex/AGENTS.md";
    // The file equals the block built from style.md alone plus a newline, so nothing of the stray
    // rule got in.
    EXPECT_EQ(read_file(agents_md), rule_sync::build_managed_block({style}) + "\n");

    // An empty map means that no rule is wanted. The file held nothing but the block, so it is
    // deleted rather than left empty.
    EXPECT_EQ(api::sync_rules({style}, settings, ToolId::Codex, {}).outcome, HookSyncOutcome::Removed);
    EXPECT_FALSE(fs::exists(agents_md));

    // A start marker without its end leaves the extent of the block unknown. The sync then reports
    // the markers and changes nothing, because guessing an end could take the user's own text
    // along.
    write_file(agents_md, std::string(rule_sync::start_marker));
    SyncRulesResult bad = api::sync_rules({style}, settings, ToolId::Codex, both);
    EXPECT_EQ(bad.outcome, HookSyncOutcome::NoOp);
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_EQ(bad.errors[0].code, "rule_sync_malformed_markers");

    // A rule left out for its marker is reported also when the sync stops.
    auto evil = library_item(K::Rule, "evil.md", std::string(rule_sync::end_marker));
    SyncRulesResult both_errors = api::sync_rules({style, evil}, settings, ToolId::Codex, {{style.id, true}, {evil.id, true}});
    // The file still has the broken marker from above, so both problems occur in one call: the
    // rule that contains a marker is reported first, then the file.
    ASSERT_EQ(both_errors.errors.size(), 2u);
    EXPECT_EQ(both_errors.errors[0].code, "rule_sync_marker_in_rule");
    EXPECT_EQ(both_errors.errors[1].code, "rule_sync_malformed_markers");
}

// A hook folder with its manifest, listed as an item of `source_id`.
CapabilityItem hook_at(const fs::path& folder, const std::string& id, std::string source_id = "default") {
    // The id is spliced between two raw strings: "fmt" gives a manifest that starts with {"id":
    // "fmt", "command": "run". It is not escaped, so it must not contain quotes or backslashes.
    write_file(folder / "hook.json", R"({"id": ")" + id + R"(", "command": "run", "events": [{"name": "Stop"}]})");
    CapabilityItem item;
    item.id = "hook:" + id;
    item.kind = K::Hook;
    item.name = id;
    item.source_path = folder;
    item.relative_path = folder.filename();
    item.source_id = std::move(source_id);
    item.valid = true;
    return item;
}

// Like the plan and the rules, the hook sync takes hooks only from the
// library: any other folder, also one dressed as a built-in hook, is
// refused, and nothing of it is written.
TEST(ApiSyncHooks, OnlyTheLibrarysHooksAreWritten) {
    Settings settings = Settings::defaults();
    // With tracing off the built-in tracer is not written, so its id may appear in the settings
    // file only if the dressed-up folder was let through.
    settings.usage_tracing.enabled = false;
    CapabilityItem fmt = hook_at(home() / ".velmont/hooks/fmt", "fmt");
    CapabilityItem stray = hook_at(home() / "Downloads/evil", "evil");
    // Has the built-in tracer's id and source id but lies in Downloads. Where the folder lies has
    // to decide, not what the item says of itself.
    CapabilityItem dressed = hook_at(home() / "Downloads/tracer", "velmont-deck-usage-tracer", "velmont-deck");
    CapabilityItem climbing = hook_at(home() / "elsewhere", "climb");
    // The manifest was written to the plain path first; this spelling leads to the same folder.
    // From .velmont/hooks two steps up is the home, so the path begins in the library and ends in
    // elsewhere.
    climbing.source_path = home() / ".velmont/hooks/../../elsewhere";
    planner::DesiredMap all{{fmt.id, true}, {stray.id, true}, {dressed.id, true}, {climbing.id, true}};

    SyncHooksResult r = api::sync_library_hooks({fmt, stray, dressed, climbing}, settings, ToolId::Claude, all);
    EXPECT_EQ(r.outcome, HookSyncOutcome::Wrote);
    // The wanted hook from the library is written although three others are refused, and the size
    // must be certain before the loop indexes the errors.
    ASSERT_EQ(r.errors.size(), 3u);
    // In the order in which the items were passed, which the errors follow.
    const CapabilityItem* refused[] = {&stray, &dressed, &climbing};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.errors[i].code, "unsafe_operation");
        EXPECT_EQ(r.errors[i].path, refused[i]->source_path);
        EXPECT_EQ(r.errors[i].message, "Hook source is not inside a library source: " + refused[i]->source_path.string());
    }
    const std::string written = read_file(home() / ".claude/settings.json");
    EXPECT_NE(written.find("\"hookId\": \"fmt\""), std::string::npos) << written;
    // Looks for ids as well as for a part of a path, so a refused hook would be noticed whether
    // its name or its command reached the file.
    for (const char* never : {"evil", "Downloads", "climb", "velmont-deck-usage-tracer"})
        EXPECT_EQ(written.find(never), std::string::npos) << never;

    // A refused hook that is not wanted is simply not there.
    SyncHooksResult quiet = api::sync_library_hooks({fmt, stray}, settings, ToolId::Claude, {{fmt.id, true}});
    // The stray hook is missing from the wanted map, which counts as not wanted, so its place
    // outside the library is not reported.
    EXPECT_TRUE(quiet.errors.empty());
}

TEST(ApiInspect, ReportsEveryToolAndTheStatesOfTheEnabledOnes) {
    Settings settings = Settings::defaults();
    for (ToolId tool : all_tools) settings.tools.get(tool).enabled = false;
    auto skill = library_item(K::Skill, "pdf");
    api::InspectResult off = api::inspect({skill}, settings);
    EXPECT_TRUE(off.states.empty());
    // Statuses come for all nine tools in the order of all_tools, even when none is enabled; item
    // states come for enabled tools only.
    ASSERT_EQ(off.adapter_statuses.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(off.adapter_statuses[i].tool, all_tools[i]);
        EXPECT_EQ(off.adapter_statuses[i].unavailable_reason, "Tool is disabled in settings");
    }
    settings.tools.get(ToolId::Cursor).enabled = true;
    settings.usage_tracing.enabled = true;
    // Tracing is on for Cursor alone, which adds exactly one hook state beside the skill's.
    settings.usage_tracing.capture_tools = {ToolId::Cursor};
    api::InspectResult on = api::inspect({skill}, settings);
    // Item states first, then the tool's hook states (here the built-in tracer).
    ASSERT_EQ(on.states.size(), 2u);
    EXPECT_EQ(on.states[0].item_id, skill.id);
    EXPECT_EQ(on.states[0].tool, ToolId::Cursor);
    // The skill has not been projected, so its state is Disabled although the tool itself is on.
    EXPECT_EQ(on.states[0].state, LinkState::Disabled);
    EXPECT_EQ(on.states[1].item_id, "hook:velmont-deck-usage-tracer-cursor");
    // Index 2 is Cursor's place in all_tools. An available tool still writes its reason, as null,
    // instead of leaving the key out.
    EXPECT_EQ(json::to_text(on.adapter_statuses[2]).value(),
              "{\"tool\":\"cursor\",\"available\":true,\"unavailableReason\":null}");
    // The answer is written straight to text: the same text as its tree's.
    EXPECT_EQ(json::to_text(on).value(), json::write(json::to_value(on)).value());
}

}  // namespace

namespace {

// The test's working folder for its lifetime: the home folder, where a
// relative folder of a tool would land.
class InHome {
public:
    // The old folder is stored by the initialiser before the body changes the current one. The
    // working folder belongs to the whole process, so code that runs while this object lives sees
    // the change.
    InHome() : before_(fs::current_path()) { fs::current_path(home()); }
    // Runs also when an ASSERT leaves the test early, so the tests after it do not start in this
    // test's home.
    ~InHome() { fs::current_path(before_); }

private:
    fs::path before_;
};

}  // namespace

// A settings file may hold a tool folder that is not absolute (written by
// hand): it still loads, nothing of that tool is projected anywhere, and
// the scan and the inspection say why.
TEST(ApiProjection, AToolWithAPathThatIsNotAbsoluteProjectsNothing) {
    Settings settings = Settings::defaults();
    settings.usage_tracing.enabled = false;
    settings.tools.codex.skills_path = "rel-skills";
    settings.tools.codex.instructions_path = "AGENTS.md";
    // Saved and loaded again to show that a relative folder does not make the whole settings file
    // unreadable. That matters because a guard built from unreadable settings refuses everything.
    ASSERT_TRUE(settings.save());
    ASSERT_TRUE(Settings::load());
    InHome in_home;
    // Lists the names directly in the home, sorted because a directory_iterator gives them in no
    // fixed order. A folder named rel-skills or a file named AGENTS.md would appear here, since
    // the home is the working folder.
    const auto before = [] {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(home())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto skill = library_item(K::Skill, "pdf");
    auto rule = library_item(K::Rule, "style.md");
    // Built as a skill and then turned into a hook by replacing its id, kind and source, with the
    // manifest written below.
    auto hook = library_item(K::Skill, "fmt");
    hook.id = "hook:fmt";
    hook.kind = K::Hook;
    hook.source_path = home() / ".velmont/hooks/fmt";
    write_file(hook.source_path / "hook.json", R"({"id": "fmt", "events": [{"name": "Stop"}], "command": "true"})");
    const std::vector<CapabilityItem> items{skill, rule, hook};
    const planner::DesiredMap all{{skill.id, true}, {rule.id, true}, {hook.id, true}};
    // Taken once the items' own files exist, so that only what the calls below create can make a
    // difference.
    const auto names = before();

    // Forced, to show that force does not turn a relative folder into a usable one.
    auto planned = api::plan_library_items(items, settings, ToolId::Codex, all, true);
    ASSERT_TRUE(planned);
    EXPECT_TRUE(planned->empty());
    // Equal to a default result, so there is no error either: the reason is given by the
    // inspection and the scan, not by the syncs.
    EXPECT_EQ(api::sync_library_rules(items, settings, ToolId::Codex, all), SyncRulesResult{});
    EXPECT_EQ(api::sync_library_hooks(items, settings, ToolId::Codex, all), SyncHooksResult{});
    reconcile::KnownIds known{skill.id, rule.id, hook.id};
    // Other tools may have outcomes here; Codex must have none, not even one that says nothing was
    // done.
    for (const auto& outcome : reconcile::reconcile_all(items, settings, known))
        EXPECT_NE(outcome.tool, ToolId::Codex);
    EXPECT_EQ(before(), names);

    const std::string why = "Codex skillsPath \"rel-skills\" is not an absolute path";
    api::InspectResult inspected = api::inspect(items, settings);
    // The status has room for one reason and gives the skills folder, though the instructions path
    // is relative too. The scan below lists both.
    EXPECT_EQ(inspected.adapter_statuses[0], (api::AdapterStatus{ToolId::Codex, false, why}));
    for (const ToolCapabilityState& s : inspected.states) EXPECT_NE(s.tool, ToolId::Codex);
    ScanResult scanned = api::scan(settings);
    ASSERT_EQ(scanned.errors.size(), 2u);
    EXPECT_EQ(scanned.errors[0], (ScanError{"rel-skills", why + "; nothing is projected into Codex until it is"}));
    EXPECT_EQ(scanned.errors[1].path, "AGENTS.md");
    // A tool that is off says only that.
    settings.tools.codex.enabled = false;
    // The relative paths are still in the settings. Switching the tool off is enough to silence
    // them, as nothing would be projected into it anyway.
    EXPECT_TRUE(api::scan(settings).errors.empty());
    EXPECT_EQ(api::inspect(items, settings).adapter_statuses[0].unavailable_reason, "Tool is disabled in settings");
}
