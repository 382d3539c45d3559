#include "api/reconcile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "api/api.hpp"
#include "base/paths.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection_fixture.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using reconcile::KnownIds;
using vdeck_test::contents;
using vdeck_test::home;
using vdeck_test::library_item;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

CapabilityItem bare(std::string id, CapabilityKind kind, std::string rel, std::string source_id = "default") {
    CapabilityItem i;
    i.id = std::move(id);
    i.kind = kind;
    i.relative_path = std::move(rel);
    i.source_id = std::move(source_id);
    return i;
}

ToolCapabilityState state(std::string id, LinkState s) {
    return ToolCapabilityState{ToolId::Cursor, std::move(id), "/t", s, std::nullopt};
}

TEST(ReconcileDesired, KnownItemsKeepTheirStateAndNewOnesFollowTheirFolder) {
    const std::vector<CapabilityItem> items{
        bare("skill:w/on", CapabilityKind::Skill, "w/on"),
        bare("skill:w/off", CapabilityKind::Skill, "w/off"),
        bare("skill:w/new", CapabilityKind::Skill, "w/new"),
        bare("skill:w/broken", CapabilityKind::Skill, "w/broken"),
        bare("skill:w/stale", CapabilityKind::Skill, "w/stale"),
        bare("skill:w/foreign", CapabilityKind::Skill, "w/foreign"),
        bare("skill:w/foreign-link", CapabilityKind::Skill, "w/foreign-link"),
        bare("skill:w/new-foreign", CapabilityKind::Skill, "w/new-foreign"),
        bare("skill:x/new", CapabilityKind::Skill, "x/new"),
        bare("skill:x/left-on", CapabilityKind::Skill, "x/left-on"),
        bare("agent:w/new.md", CapabilityKind::Agent, "w/new.md"),
        bare("skill:w/other-source", CapabilityKind::Skill, "w/other-source", "other"),
        bare("skill:top-on", CapabilityKind::Skill, "top-on"),
        bare("skill:top-new", CapabilityKind::Skill, "top-new"),
        bare("skill:no-state", CapabilityKind::Skill, "w/no-state"),
    };
    const std::vector<ToolCapabilityState> states{
        state("skill:w/on", LinkState::Enabled),
        state("skill:w/off", LinkState::Disabled),
        state("skill:w/new", LinkState::Disabled),
        state("skill:w/broken", LinkState::Broken),
        state("skill:w/stale", LinkState::Stale),
        state("skill:w/foreign", LinkState::ForeignFile),
        state("skill:w/foreign-link", LinkState::ForeignLink),
        state("skill:w/new-foreign", LinkState::ForeignFile),
        state("skill:x/new", LinkState::Disabled),
        state("skill:x/left-on", LinkState::Enabled),
        state("agent:w/new.md", LinkState::Disabled),
        state("skill:w/other-source", LinkState::Disabled),
        state("skill:top-on", LinkState::Enabled),
        state("skill:top-new", LinkState::Disabled),
        state("hook:velmont-deck-usage-tracer-cursor", LinkState::Enabled),
    };
    const KnownIds known{"skill:w/on",     "skill:w/off",          "skill:w/broken", "skill:w/stale",
                         "skill:w/foreign", "skill:w/foreign-link", "skill:top-on"};
    const planner::DesiredMap expected{
        {"skill:w/on", true},          {"skill:w/off", false},         {"skill:w/new", true},
        {"skill:w/broken", true},      {"skill:w/stale", true},        {"skill:w/foreign", false},
        {"skill:w/foreign-link", false}, {"skill:w/new-foreign", true}, {"skill:x/new", true},
        {"skill:x/left-on", true},     {"agent:w/new.md", false},      {"skill:w/other-source", false},
        {"skill:top-on", true},        {"skill:top-new", true},
    };
    EXPECT_EQ(reconcile::compute_reconcile_desired(items, states, known), expected);

    // Everything known: nothing new is switched on.
    KnownIds all;
    for (const auto& i : items) all.insert(i.id);
    auto desired = reconcile::compute_reconcile_desired(items, states, all);
    EXPECT_FALSE(desired.at("skill:w/new"));
    EXPECT_FALSE(desired.at("skill:top-new"));
    EXPECT_TRUE(desired.at("skill:x/left-on"));
}

TEST(ReconcileDesired, TheLastStateOfAnIdStands) {
    const std::vector<CapabilityItem> items{bare("skill:a", CapabilityKind::Skill, "a")};
    EXPECT_EQ(reconcile::compute_reconcile_desired(
                  items, {state("skill:a", LinkState::Enabled), state("skill:a", LinkState::Disabled)}, {"skill:a"}),
              (planner::DesiredMap{{"skill:a", false}}));
}

TEST(ReconcileFolderKey, ComparesTheParentFolderByComponents) {
    EXPECT_EQ(reconcile::folder_key(bare("a", CapabilityKind::Rule, "g//sub/./r.md")),
              (reconcile::FolderKey{"default", CapabilityKind::Rule, "g/sub"}));
    EXPECT_EQ(reconcile::folder_key(bare("a", CapabilityKind::Rule, "r.md")).folder, "");
    EXPECT_EQ(reconcile::folder_key(bare("a", CapabilityKind::Rule, "")).folder, "");
}

// Every entry under HOME with its modification time and, for links, target.
std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home())) {
        std::error_code ec;
        auto st = fs::symlink_status(e.path());
        std::string what = std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count());
        if (fs::is_symlink(st)) what = "-> " + fs::read_symlink(e.path()).string();
        out[e.path().string()] = what;
    }
    return out;
}

// A library at ~/.velmont projected into Cursor (a shared hooks file) and
// Grok (a file per hook); Claude stays switched off.
class Reconcile : public testing::Test {
protected:
    Reconcile() {
        for (ToolId t : all_tools) settings.tools.get(t).enabled = t == ToolId::Cursor || t == ToolId::Grok;
        settings.usage_tracing.enabled = false;
        items = {library_item(CapabilityKind::Skill, "writing/tone"), library_item(CapabilityKind::Skill, "writing/edit"),
                 library_item(CapabilityKind::Skill, "misc/off"), library_item(CapabilityKind::Rule, "style.md")};
        CapabilityItem hook = library_item(CapabilityKind::Skill, "lint");
        hook.id = "hook:lint";
        hook.kind = CapabilityKind::Hook;
        hook.source_path = home() / ".velmont/hooks/lint";
        write_file(hook.source_path / "hook.json", R"({"id": "lint", "events": [{"name": "Stop"}], "command": "true"})");
        items.push_back(hook);
    }

    void apply_for(ToolId tool, const planner::DesiredMap& desired) {
        auto done = applier::apply(api::plan(items, settings, tool, desired, false));
        ASSERT_TRUE(done.errors.empty()) << done.errors[0].message;
        ASSERT_TRUE(api::sync_hooks(items, settings, tool, desired).errors.empty());
    }

    KnownIds ids() const {
        KnownIds out;
        for (const auto& i : items) out.insert(i.id);
        return out;
    }

    // Cursor keeps a skill's folders below the skills folder.
    fs::path cursor_skill(const std::string& rel) const { return home() / ".cursor/skills" / rel; }

    Settings settings = Settings::defaults();
    std::vector<CapabilityItem> items;
};

TEST_F(Reconcile, KeepsSelectionsRepairsAndSwitchesOnNewItemsOfFoldersThatAreOn) {
    apply_for(ToolId::Cursor, {{"skill:writing/tone", true}, {"skill:writing/edit", true}, {"rule:style.md", true},
                               {"hook:lint", true}});
    apply_for(ToolId::Grok, {{"hook:lint", true}});
    const KnownIds known = ids();
    // A link into the library whose source went: broken, to be repaired.
    fs::remove(cursor_skill("writing/edit"));
    fs::create_symlink(home() / ".velmont/skills/writing/moved", cursor_skill("writing/edit"));
    // The user's own link that dangles where a skill of an off folder goes:
    // neither re-pointed nor counted as on for its folder.
    fs::create_directories(cursor_skill("misc"));
    fs::create_symlink("/mnt/usb/off", cursor_skill("misc/off"));
    // New since the caller last looked.
    items.push_back(library_item(CapabilityKind::Skill, "writing/draft"));
    items.push_back(library_item(CapabilityKind::Skill, "writing/taken"));
    items.push_back(library_item(CapabilityKind::Skill, "misc/new"));
    write_file(cursor_skill("writing/taken") / "SKILL.md", "the user's own");
    // A switched-off tool is left alone, broken links and all.
    fs::create_directories(home() / ".claude/skills");
    fs::create_symlink(home() / "nowhere", home() / ".claude/skills/tone");

    auto outcomes = reconcile::reconcile_all(items, settings, known);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].apply.errors.empty());
    EXPECT_EQ(outcomes[0].tool, ToolId::Cursor);
    EXPECT_EQ(outcomes[1].tool, ToolId::Grok);

    EXPECT_EQ(fs::read_symlink(cursor_skill("writing/edit")), home() / ".velmont/skills/writing/edit");
    EXPECT_EQ(fs::read_symlink(cursor_skill("writing/draft")), home() / ".velmont/skills/writing/draft");
    EXPECT_TRUE(fs::is_symlink(cursor_skill("writing/tone")));
    EXPECT_EQ(fs::read_symlink(cursor_skill("misc/off")), "/mnt/usb/off");
    EXPECT_FALSE(fs::exists(fs::symlink_status(cursor_skill("misc/new"))));
    EXPECT_EQ(read_file(cursor_skill("writing/taken") / "SKILL.md"), "the user's own");
    EXPECT_TRUE(fs::is_symlink(home() / ".cursor/rules/style.md"));
    EXPECT_NE(read_file(home() / ".cursor/hooks.json").find("\"lint\""), std::string::npos);
    ASSERT_EQ(std::distance(fs::directory_iterator(home() / ".grok/hooks"), {}), 1);
    EXPECT_NE(read_file(fs::directory_iterator(home() / ".grok/hooks")->path()).find("lint"), std::string::npos);
    EXPECT_FALSE(fs::exists(home() / ".grok/skills/writing/draft"));
    EXPECT_EQ(fs::read_symlink(home() / ".claude/skills/tone"), home() / "nowhere");

    const ApplyResult& cursor = outcomes[0].apply;
    EXPECT_EQ(cursor.created, 1u);
    EXPECT_EQ(cursor.replaced, 1u);
    EXPECT_EQ(cursor.skipped, 1u);  // the real file at writing/taken's target
    EXPECT_EQ(outcomes[1].apply, ApplyResult{});
}

TEST_F(Reconcile, ASecondRunChangesNothingOnDisk) {
    apply_for(ToolId::Cursor, {{"skill:writing/tone", true}, {"rule:style.md", true}, {"hook:lint", true}});
    apply_for(ToolId::Grok, {{"skill:misc/off", true}, {"hook:lint", true}});
    items.push_back(library_item(CapabilityKind::Skill, "writing/draft"));
    reconcile::reconcile_all(items, settings, {});

    const auto before = snapshot();
    auto outcomes = reconcile::reconcile_all(items, settings, ids());
    ASSERT_EQ(outcomes.size(), 2u);
    // A hook merge that writes the same bytes still says "wrote"; the disk
    // decides whether anything was written.
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.apply, ApplyResult{}) << wire_name(o.tool);
        EXPECT_TRUE(o.rules.errors.empty() && o.hooks.errors.empty()) << wire_name(o.tool);
    }
    EXPECT_EQ(snapshot(), before);
}


std::vector<reconcile::ReconcileToolOutcome>::const_iterator outcome_of(
    const std::vector<reconcile::ReconcileToolOutcome>& outcomes, ToolId tool) {
    return std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& o) { return o.tool == tool; });
}

// A round refreshes a copy only while it holds what the program wrote
// there. One the user changed (an edit, a file of theirs where the library
// now puts one) is left as it is and reads stale, with an error that names it;
// nothing goes to the backups. The Manager's Apply then keeps the user's
// change aside, says where, and refreshes the copy.
TEST_F(Reconcile, ARoundLeavesACopyTheUserChangedForTheApply) {
    struct Case {
        const char* name;
        ToolId tool;
        CapabilityItem item;
        // The file of the copy at `copy` that the user writes.
        fs::path (*mine)(const fs::path& copy);
        // What the library's source becomes before the round, if it changes.
        const char* library_update;
        // The file the library adds to the skill before the round, if any.
        const char* library_adds;
        // Whether the Apply keeps the copy aside whole (a file copy, or a
        // folder with nothing of the program's left in it), not only the
        // user's file.
        bool whole;
    };
    settings.tools.get(ToolId::Claude).enabled = true;
    settings.tools.get(ToolId::Codex).enabled = true;
    auto in_the_way = [](const fs::path& copy) { return copy / "guide.md"; };
    auto skill_file = [](const fs::path& copy) { return copy / "SKILL.md"; };
    auto itself = [](const fs::path& copy) { return copy; };
    const std::vector<Case> cases{
        {"a file of the user's in a copied skill where the library adds one", ToolId::Claude, items[0], in_the_way,
         "tone, updated", "guide.md", false},
        {"the SKILL.md of a copied skill edited", ToolId::Claude, items[0], skill_file, nullptr, nullptr, true},
        {"a copied command edited, the library updating it", ToolId::Claude,
         library_item(CapabilityKind::Command, "deploy.md", "Deploy it."), itself, "Deploy it, updated.", nullptr,
         true},
        {"a Codex agent's TOML edited", ToolId::Codex,
         library_item(CapabilityKind::Agent, "reviewer.md", "---\nname: r\n---\nbody"), itself, nullptr, nullptr,
         true},
    };
    for (std::size_t i = 2; i < cases.size(); ++i) items.push_back(cases[i].item);
    const fs::path backups = home() / ".velmont-deck/backups";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedAdapter adapter = adapter_registry::resolve(settings, c.tool);
        const fs::path copy = *adapter.target_path_for(c.item);
        apply_for(c.tool, {{c.item.id, true}});
        const fs::path mine = c.mine(copy);
        write_file(mine, "the user's own");
        if (c.library_update)
            write_file(c.item.kind == CapabilityKind::Skill ? c.item.source_path / "SKILL.md" : c.item.source_path,
                       c.library_update);
        if (c.library_adds) write_file(c.item.source_path / c.library_adds, "The library's.");

        const auto outcomes = reconcile::reconcile_all(items, settings, ids());
        const auto outcome = outcome_of(outcomes, c.tool);
        ASSERT_NE(outcome, outcomes.end());
        EXPECT_TRUE(outcome->apply.notes.empty());
        ASSERT_EQ(outcome->apply.errors.size(), 1u);
        EXPECT_NE(outcome->apply.errors[0].message.find(paths::display(copy)), std::string::npos)
            << outcome->apply.errors[0].message;
        EXPECT_EQ(read_file(mine), "the user's own");
        EXPECT_FALSE(fs::exists(backups));
        EXPECT_EQ(planner::inspect_item(c.item, adapter, vdeck_test::owners())->state, LinkState::Stale);

        auto applied = applier::apply(api::plan(items, settings, c.tool, {{c.item.id, true}}, false));
        EXPECT_TRUE(applied.errors.empty());
        ASSERT_EQ(applied.notes.size(), 1u);
        const std::string kept = c.whole ? "Kept the edited copy " + paths::tildify(copy)
                                         : "Kept the files of yours in the copy " + paths::tildify(copy) + " (" +
                                               mine.filename().string() + ")";
        EXPECT_TRUE(applied.notes[0].starts_with(kept)) << applied.notes[0];
        EXPECT_EQ(planner::inspect_item(c.item, adapter, vdeck_test::owners())->state, LinkState::Enabled);
        fs::remove_all(*adapter.folder_for(c.item.kind));
        fs::remove_all(backups);
        if (c.library_adds) fs::remove(c.item.source_path / c.library_adds);
    }
}

// The entry an earlier build wrote for the copy at `target`: every file
// in it as written, with its mode, `.git` among them.
void record_as_an_earlier_build(const fs::path& root, const fs::path& target, const CapabilityItem& item) {
    managed_copy::WrittenFiles files;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        files[e.path().lexically_relative(target).generic_string()] =
            managed_copy::WrittenFile{managed_copy::hash_bytes(read_file(e.path())), st.st_mode & 0777};
    }
    managed_copy::ManagedRecord record = managed_copy::read_manifest(root);
    managed_copy::ManagedEntry& entry = record.entries[managed_copy::entry_key(root, target)];
    entry.item_id = item.id;
    entry.source_path = item.source_path;
    entry.source_hash = files.at("SKILL.md").sha256;
    entry.files = std::move(files);
    ASSERT_TRUE(managed_copy::write_manifest(root, record));
}

// What a skill's own run leaves in Claude Code's copy (a `__pycache__`,
// `node_modules`, a virtualenv, an editor's swap file, what `git status`
// writes into a copy that an earlier build made with the skill's `.git`), or
// a script made not executable, never keeps the library's changes from the
// copy: the watcher's round refreshes it, leaves what the program never
// wrote as it is and keeps nothing aside. A copy never takes the skill's
// `.git`; one written with it loses the program's `.git` at its refresh.
TEST_F(Reconcile, ARoundRefreshesACopyPastWhatASkillsRunLeftThere) {
    using Change = std::function<void(const fs::path& copy, const fs::path& root, const CapabilityItem& item)>;
    struct Case {
        const char* name;
        Change then;
        // What stays in the copy beside the library's files.
        std::map<std::string, std::string> left;
    };
    const auto write = [](const char* at, const char* bytes) {
        return [=](const fs::path& copy, const fs::path&, const CapabilityItem&) { write_file(copy / at, bytes); };
    };
    const std::vector<Case> cases{
        {"a __pycache__ left by a run", write("scripts/__pycache__/util.cpython-311.pyc", "bytecode"),
         {{"scripts/__pycache__/util.cpython-311.pyc", "bytecode"}}},
        {"node_modules after an npm install", write("node_modules/left-pad/index.js", "module.exports = 0;\n"),
         {{"node_modules/left-pad/index.js", "module.exports = 0;\n"}}},
        {"a virtualenv",
         [](const fs::path& copy, const fs::path&, const CapabilityItem&) {
             write_file(copy / ".venv/pyvenv.cfg", "home = /usr/bin\n");
             fs::create_directories(copy / ".venv/bin");
             fs::create_symlink("/usr/bin/python3", copy / ".venv/bin/python");
         },
         {{".venv/pyvenv.cfg", "home = /usr/bin\n"}, {".venv/bin/python", "-> /usr/bin/python3"}}},
        {"an editor's swap file", write(".SKILL.md.swp", "swap"), {{".SKILL.md.swp", "swap"}}},
        {"the copy's script made not executable",
         [](const fs::path& copy, const fs::path&, const CapabilityItem&) {
             fs::permissions(copy / "scripts/check.py", fs::perms(0644));
         },
         {}},
        {"git status in a copy an earlier build made with the skill's .git",
         [](const fs::path& copy, const fs::path& root, const CapabilityItem& item) {
             fs::copy(item.source_path / ".git", copy / ".git",
                      fs::copy_options::recursive | fs::copy_options::overwrite_existing);
             record_as_an_earlier_build(root, copy, item);
             write_file(copy / ".git/index", "the index git status rewrote");
         },
         {}},
    };
    settings.tools.get(ToolId::Claude).enabled = true;
    CapabilityItem lint = library_item(CapabilityKind::Skill, "lint", "---\nname: lint\n---\nRun scripts/check.py.\n");
    write_file(lint.source_path / "scripts/check.py", "import util\n");
    write_file(lint.source_path / "scripts/util.py", "def ok(): pass\n");
    fs::permissions(lint.source_path / "scripts/check.py", fs::perms(0755));
    // The skill is a git checkout.
    write_file(lint.source_path / ".git/HEAD", "ref: refs/heads/main\n");
    write_file(lint.source_path / ".git/index", "index");
    items.push_back(lint);
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    const fs::path copy = *claude.target_path_for(lint);
    const fs::path& root = *claude.folder_for(CapabilityKind::Skill);
    auto state = [&] { return planner::inspect_item(lint, claude, vdeck_test::owners())->state; };
    const auto check = [&](const Case& c) {
        fs::remove_all(root);
        apply_for(ToolId::Claude, {{lint.id, true}});
        EXPECT_FALSE(fs::exists(copy / ".git"));
        const auto entry = managed_copy::read_entry(root, copy);
        for (const auto& [key, written] : *entry->files) EXPECT_FALSE(key.starts_with(".git")) << key;
        c.then(copy, root, lint);
        write_file(lint.source_path / "scripts/util.py", "def ok(): return True\n");

        ASSERT_EQ(state(), LinkState::Stale);
        const auto outcomes = reconcile::reconcile_all(items, settings, ids());
        const auto claude_round = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.tool == ToolId::Claude; });
        ASSERT_NE(claude_round, outcomes.end());
        ASSERT_TRUE(claude_round->apply.errors.empty()) << claude_round->apply.errors[0].message;
        EXPECT_EQ(claude_round->apply.refreshed, 1u);
        EXPECT_EQ(state(), LinkState::Enabled);
        std::map<std::string, std::string> want;
        for (const auto& [rel, bytes] : contents(lint.source_path))
            if (!rel.starts_with(".git")) want[rel] = bytes;
        want.insert(c.left.begin(), c.left.end());
        EXPECT_EQ(contents(copy), want);
        EXPECT_TRUE(fs::perms::owner_exec == (fs::status(copy / "scripts/check.py").permissions() & fs::perms::owner_exec));
        EXPECT_FALSE(fs::exists(copy / ".git"));
        EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        write_file(lint.source_path / "scripts/util.py", "def ok(): pass\n");
    }
}

// A record entry of the earlier form knows only its skill file. One whose
// copy is file for file what a copy of the library item writes now is
// recorded file by file at the first round of its tool, so that the next
// `git pull` refreshes it with no note: its helper is the program's. One
// whose helper the user changed stays as it was, and the Apply keeps that
// change aside.
TEST_F(Reconcile, AnEntryOfTheEarlierFormIsRecordedAnewAtTheFirstRoundThatSeesIt) {
    settings.tools.get(ToolId::Claude).enabled = true;
    CapabilityItem lint = library_item(CapabilityKind::Skill, "lint", "---\nname: lint\n---\nRun it.\n");
    write_file(lint.source_path / "scripts/helper.sh", "echo 0\n");
    items.push_back(lint);
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    const fs::path copy = *claude.target_path_for(lint);
    const fs::path& root = *claude.folder_for(CapabilityKind::Skill);
    using Round = std::function<void()>;
    const std::vector<std::pair<const char*, Round>> rounds{
        {"the watcher's round", [&] { reconcile::reconcile_all(items, settings, ids()); }},
        {"a suite apply",
         [&] {
             SuiteDefinition suite;
             suite.id = "s";
             suite.capabilities.push_back(SuiteCapabilityRef{lint.id, std::nullopt});
             (void)api::apply_suite(items, settings, ToolId::Claude, suite, {});
         }},
    };
    for (const auto& [round_name, round] : rounds) {
        for (bool edited : {false, true}) {
            SCOPED_TRACE(std::string(round_name) + (edited ? ", the helper edited" : ""));
            fs::remove_all(root);
            fs::remove_all(home() / ".velmont-deck/backups");
            write_file(lint.source_path / "SKILL.md", "---\nname: lint\n---\nRun it.\n");
            write_file(lint.source_path / "scripts/helper.sh", "echo 0\n");
            apply_for(ToolId::Claude, {{lint.id, true}});
            // As an earlier build recorded it.
            managed_copy::ManagedRecord record = managed_copy::read_manifest(root);
            record.entries.at("lint").files.reset();
            ASSERT_TRUE(managed_copy::write_manifest(root, record));
            if (edited) write_file(copy / "scripts/helper.sh", "echo mine\n");

            round();
            EXPECT_EQ(managed_copy::read_entry(root, copy)->files.has_value(), !edited);
            write_file(lint.source_path / "SKILL.md", "---\nname: lint\n---\nRun it, pulled.\n");
            write_file(lint.source_path / "scripts/helper.sh", "echo 1\n");
            auto done = applier::apply(api::plan(items, settings, ToolId::Claude, {{lint.id, true}}, false));
            ASSERT_TRUE(done.errors.empty()) << done.errors[0].message;
            EXPECT_EQ(done.refreshed, 1u);
            EXPECT_EQ(read_file(copy / "scripts/helper.sh"), "echo 1\n");
            if (edited) {
                ASSERT_EQ(done.notes.size(), 1u);
                EXPECT_TRUE(done.notes[0].starts_with("Kept the files of yours in the copy ~/.claude/skills/lint "
                                                      "(scripts/helper.sh) in "))
                    << done.notes[0];
            } else {
                EXPECT_TRUE(done.notes.empty()) << done.notes[0];
                EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
            }
        }
    }
}

// A round acts on no path that the Manager's Apply refuses: behind a link
// of the user's inside a tool's folder (a folder moved into their dotfiles
// and linked back), it neither refreshes what stands there nor switches a
// new item of that folder on there, and its error names the link.
TEST_F(Reconcile, ARoundActsOnNoPathBehindALinkInAToolsFolder) {
    struct Case {
        const char* name;
        ToolId tool;
        CapabilityItem on;
        // The folder of the tool's root that goes into ~/dotfiles.
        const char* folder;
        // What changes after the move: in the library, in ~/dotfiles, or a
        // new item of the folder.
        std::function<void()> then;
    };
    settings.tools.get(ToolId::Claude).enabled = true;
    const fs::path dotfiles = home() / "dotfiles";
    const CapabilityItem deploy = library_item(CapabilityKind::Command, "group/deploy.md", "Deploy it.");
    const auto update_deploy = [&] { write_file(deploy.source_path, "Deploy it, updated."); };
    const std::vector<Case> cases{
        {"a Claude command the library updates", ToolId::Claude, deploy, "group", update_deploy},
        {"a Claude command the user rewrote, which the library updates", ToolId::Claude, deploy, "group",
         [&] {
             write_file(dotfiles / "group/deploy.md", "the user's deploy");
             update_deploy();
         }},
        {"a new Claude command of the folder", ToolId::Claude, deploy, "group",
         [&] { items.push_back(library_item(CapabilityKind::Command, "group/release.md")); }},
        {"a new Cursor skill of the folder", ToolId::Cursor, items[0], "writing",
         [&] { items.push_back(library_item(CapabilityKind::Skill, "writing/draft")); }},
    };
    items.push_back(deploy);
    const std::size_t library_size = items.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedAdapter adapter = adapter_registry::resolve(settings, c.tool);
        const fs::path& root = *adapter.folder_for(c.on.kind);
        apply_for(c.tool, {{c.on.id, true}});
        const KnownIds known = ids();
        fs::create_directories(dotfiles);
        fs::rename(root / c.folder, dotfiles / c.folder);
        fs::create_symlink(dotfiles / c.folder, root / c.folder);
        c.then();
        const auto before = contents(dotfiles);

        const auto outcomes = reconcile::reconcile_all(items, settings, known);
        EXPECT_EQ(contents(dotfiles), before);
        const auto outcome = outcome_of(outcomes, c.tool);
        ASSERT_NE(outcome, outcomes.end());
        ASSERT_EQ(outcome->apply.errors.size(), 1u);
        EXPECT_NE(outcome->apply.errors[0].message.find(std::string("lies behind the link ") + c.folder),
                  std::string::npos)
            << outcome->apply.errors[0].message;
        EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
        items.resize(library_size);
        fs::remove_all(dotfiles);
        fs::remove_all(root);
    }
}

// Claude takes skills and commands as copies and Codex agents as TOML
// copies. A copy the user deleted by hand stays deleted, and the round that
// finds it gone forgets it: what the user later puts at that path is
// theirs, and no round, suite apply or Apply refreshes, removes or keeps it
// aside. So too where its folder leads now (the commands' folder moved
// into the user's dotfiles and linked back), however deep it lies.
TEST_F(Reconcile, ACopyTheUserDeletedGivesUpItsPathAtTheNextRound) {
    using Away = std::function<void(const fs::path& target)>;
    struct Case {
        const char* name;
        ToolId tool;
        CapabilityItem item;
        // How the user took the copy at `target` away.
        Away away;
        // What the user puts at the path later.
        const char* own_file;
    };
    settings.tools.get(ToolId::Claude).enabled = true;
    settings.tools.get(ToolId::Codex).enabled = true;
    const Away deleted = [](const fs::path& target) { fs::remove_all(target); };
    const std::vector<Case> cases{
        {"claude skill", ToolId::Claude, items[0], deleted, "SKILL.md"},
        {"codex agent", ToolId::Codex, library_item(CapabilityKind::Agent, "reviewer.md", "---\nname: r\n---\nbody"),
         deleted, ""},
        {"claude command, its folder moved into dotfiles, linked back and the copy deleted there", ToolId::Claude,
         library_item(CapabilityKind::Command, "group/deploy.md", "Deploy it."),
         [](const fs::path& target) {
             fs::create_directories(home() / "dotfiles");
             fs::rename(target.parent_path(), home() / "dotfiles/claude-group");
             fs::create_symlink(home() / "dotfiles/claude-group", target.parent_path());
             fs::remove(home() / "dotfiles/claude-group/deploy.md");
         },
         ""},
        {"claude command eleven components deep", ToolId::Claude,
         library_item(CapabilityKind::Command, "a/b/c/d/e/f/g/h/i/j/deploy.md"), deleted, ""},
        {"claude command twenty components deep", ToolId::Claude,
         library_item(CapabilityKind::Command, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/deploy.md"), deleted, ""},
    };
    for (std::size_t i = 1; i < cases.size(); ++i) items.push_back(cases[i].item);
    using Round = std::function<void()>;
    const std::vector<std::pair<const char*, Round>> rounds{
        {"reconcile", [&] { reconcile::reconcile_all(items, settings, ids()); }},
        {"suite apply",
         [&] {
             SuiteDefinition suite;
             suite.id = "s";
             for (ToolId t : {ToolId::Claude, ToolId::Codex}) (void)api::apply_suite(items, settings, t, suite, {});
         }},
    };
    for (const auto& [round_name, round] : rounds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(round_name) + ": " + c.name);
            ResolvedAdapter adapter = adapter_registry::resolve(settings, c.tool);
            const fs::path target = *adapter.target_path_for(c.item);
            const fs::path& root = *adapter.folder_for(c.item.kind);
            apply_for(c.tool, {{c.item.id, true}});
            ASSERT_TRUE(fs::exists(target));
            ASSERT_TRUE(managed_copy::read_entry(root, target));
            c.away(target);

            round();
            EXPECT_FALSE(fs::exists(target));
            EXPECT_FALSE(managed_copy::read_entry(root, target));

            const fs::path own = *c.own_file ? target / c.own_file : target;
            write_file(own, "the user's own");
            EXPECT_EQ(planner::inspect_item(c.item, adapter, vdeck_test::owners())->state, LinkState::ForeignFile);
            reconcile::reconcile_all(items, settings, ids());
            for (bool on : {true, false}) {
                auto done = applier::apply(api::plan(items, settings, c.tool, {{c.item.id, on}}, false));
                EXPECT_TRUE(done.notes.empty());
            }
            EXPECT_EQ(read_file(own), "the user's own");
            EXPECT_FALSE(fs::exists(home() / ".velmont-deck/backups"));
            for (const fs::path& left : {root, home() / "dotfiles", home() / ".velmont-deck/backups"})
                fs::remove_all(left);
        }
    }
}

// A round forgets only a copy that is really gone. A skill whose name holds
// a backslash is there, whatever its key spells; a command below a folder
// that is for the moment a link to nowhere (a drive not mounted) is out of
// reach, and when the link leads back it is the program's as before.
TEST_F(Reconcile, ARoundKeepsTheCopiesThatAreThereOrOutOfReach) {
    struct Case {
        const char* name;
        CapabilityItem item;
        // Puts the copy out of reach before the round, and brings it back.
        std::function<void(const fs::path& target)> away, back;
    };
    settings.tools.get(ToolId::Claude).enabled = true;
    auto nothing = [](const fs::path&) {};
    const std::vector<Case> cases{
        {"a skill whose name holds a backslash", library_item(CapabilityKind::Skill, "a\\b"), nothing, nothing},
        {"a command below a folder made a link to nowhere", library_item(CapabilityKind::Command, "group/deploy.md"),
         [](const fs::path& target) {
             fs::rename(target.parent_path(), home() / "parked");
             fs::create_symlink(home() / "drive/group", target.parent_path());
         },
         [](const fs::path&) {
             fs::create_directories(home() / "drive");
             fs::rename(home() / "parked", home() / "drive/group");
         }},
    };
    for (const Case& c : cases) items.push_back(c.item);
    const ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    using Round = std::function<void(const CapabilityItem&)>;
    const std::vector<std::pair<const char*, Round>> rounds{
        {"reconcile", [&](const CapabilityItem&) { reconcile::reconcile_all(items, settings, ids()); }},
        {"suite apply",
         [&](const CapabilityItem& item) {
             // A suite of what the tool shows on: a command out of reach reads as off.
             SuiteDefinition suite;
             suite.id = "s";
             if (planner::inspect_item(item, claude, vdeck_test::owners())->state == LinkState::Enabled)
                 suite.capabilities.push_back(SuiteCapabilityRef{item.id, std::nullopt});
             (void)api::apply_suite(items, settings, ToolId::Claude, suite, {});
         }},
    };
    for (const auto& [round_name, round] : rounds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(round_name) + ": " + c.name);
            const fs::path target = *claude.target_path_for(c.item);
            const fs::path& root = *claude.folder_for(c.item.kind);
            apply_for(ToolId::Claude, {{c.item.id, true}});
            ASSERT_TRUE(managed_copy::read_entry(root, target));
            c.away(target);

            round(c.item);
            EXPECT_TRUE(managed_copy::read_entry(root, target));
            c.back(target);
            EXPECT_EQ(planner::inspect_item(c.item, claude, vdeck_test::owners())->state, LinkState::Enabled);
            apply_for(ToolId::Claude, {{c.item.id, false}});
            EXPECT_FALSE(fs::exists(target));
            EXPECT_FALSE(managed_copy::read_entry(root, target));
            for (const char* left : {"parked", "drive"}) fs::remove_all(home() / left);
            fs::remove_all(root);
        }
    }
}

// A record that does not parse claims nothing in its folder, so nothing is
// planned there and the record stays as it is; the round says so, as the
// Apply would, rather than leave the copies there silently undone.
TEST_F(Reconcile, AnUnreadableRecordStopsNothingElseAndIsNamed) {
    settings.tools.get(ToolId::Claude).enabled = true;
    apply_for(ToolId::Claude, {{"skill:writing/tone", true}, {"skill:writing/edit", true}});
    ResolvedAdapter claude = adapter_registry::resolve(settings, ToolId::Claude);
    const fs::path tone = *claude.target_path_for(items[0]);
    const fs::path edit = *claude.target_path_for(items[1]);
    fs::remove_all(tone);

    const fs::path record = managed_copy::record_path(claude.skills);
    write_file(record, "{\"version\": 1, \"entries\": {");
    auto outcomes = reconcile::reconcile_all(items, settings, ids());
    ASSERT_EQ(outcomes[0].tool, ToolId::Claude);
    EXPECT_EQ(outcomes[0].apply, ApplyResult{});
    const std::vector<SyncError> undone = reconcile::failures(outcomes);
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0].path, record);
    EXPECT_EQ(undone[0].code, "managed_record_unreadable");
    EXPECT_NE(undone[0].message.find(record.string()), std::string::npos) << undone[0].message;
    EXPECT_EQ(read_file(record), "{\"version\": 1, \"entries\": {");
    EXPECT_TRUE(fs::is_directory(edit));
    EXPECT_FALSE(fs::exists(tone));
    EXPECT_EQ(planner::inspect_item(items[1], claude, vdeck_test::owners())->state, LinkState::ForeignFile);
}

TEST_F(Reconcile, NoEnabledToolMeansNoOutcome) {
    for (ToolId t : all_tools) settings.tools.get(t).enabled = false;
    EXPECT_TRUE(reconcile::reconcile_all(items, settings, {}).empty());
    EXPECT_FALSE(fs::exists(home() / ".cursor"));
}

}  // namespace
