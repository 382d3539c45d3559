/*
 * Two scans are tested here by laying out files under the test home and comparing the lists that
 * come back. The project scan merges what several tools see into one item per id, with a separate
 * state for each tool that sees it. The scan of installed tools puts the tool into the id, so
 * equal skills stay apart, and it looks only at tools enabled in the settings. Both fixtures start
 * from nothing found, so each test creates just the files its result depends on. Most of the cases
 * are about which names each tool's folders accept and how an item's name is derived.
 */
#include "library/workspace_inventory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "json/write.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace velmont_core;
using workspace_inventory::InstalledToolInventory;
using workspace_inventory::WorkspaceInventory;
namespace fs = std::filesystem;
using vdeck_test::home;
using vdeck_test::write_file;

namespace {

// The order matters: states come back grouped by tool in this order, and the first tool to find an
// id decides the item's source path.
constexpr ToolId project_tools[] = {ToolId::Codex,   ToolId::Claude,      ToolId::Cursor, ToolId::Kiro,
                                    ToolId::Copilot, ToolId::Antigravity, ToolId::Grok};

// "tool id -> target" per state, the target relative to `base`.
std::vector<std::string> states_of(const std::vector<ToolCapabilityState>& states, const fs::path& base) {
    std::vector<std::string> out;
    // The relative path is worked out from the text alone, so a state that points at a link shows
    // the link and not what it leads to.
    for (const auto& s : states)
        out.push_back(std::string(wire_name(s.tool)) + " " + s.item_id + " -> " +
                      s.target_path.lexically_relative(base).generic_string());
    return out;
}

// "id (name)" per item.
std::vector<std::string> items_of(const std::vector<CapabilityItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id + " (" + i.name + ")");
    return out;
}

// Scans one project folder with all the tools above unless a test passes its own list. The folder
// comes into being with the first call to file().
class ProjectInventory : public testing::Test {
protected:
    WorkspaceInventory scan(std::span<const ToolId> tools = project_tools) {
        return workspace_inventory::scan_workspace(project, tools);
    }
    void file(const std::string& rel, const std::string& content = "x") { write_file(project / rel, content); }

    fs::path project = home() / "proj";
};

TEST_F(ProjectInventory, AMissingProjectGivesAnEmptyInventory) {
    // No file was written, so the project folder does not exist. That counts as nothing found, not
    // as an error.
    EXPECT_EQ(scan(), WorkspaceInventory{});
}

TEST_F(ProjectInventory, ASharedSkillIsOneItemWithAStatePerToolThatSeesIt) {
    file(".agents/skills/pdf/SKILL.md");
    file(".claude/skills/pdf/SKILL.md");
    file(".cursor/skills/pdf/SKILL.md");
    auto inv = scan();
    // Three folders hold the skill, but the id skill:pdf is the same in each, so they fold into
    // one item.
    ASSERT_EQ(items_of(inv.items), std::vector<std::string>{"skill:pdf (pdf)"});
    const CapabilityItem& item = inv.items[0];
    // Codex is scanned first and reads .agents/skills, so its copy supplies the item's path.
    EXPECT_EQ(item.source_path, project / ".agents/skills/pdf");
    EXPECT_EQ(item.relative_path, fs::path("pdf"));
    EXPECT_EQ(item.source_id, "workspace");
    EXPECT_EQ(item.source_label, "Workspace");
    EXPECT_EQ(item.source, (SourceRef{"~/proj", "proj"}));
    EXPECT_TRUE(item.valid);
    // Codex, Copilot, Antigravity and Grok all point at the shared folder, while Claude and Cursor
    // point at their own. Kiro has no state because none of the three folders is one it reads.
    EXPECT_EQ(states_of(inv.states, project), (std::vector<std::string>{
        "codex skill:pdf -> .agents/skills/pdf",
        "claude skill:pdf -> .claude/skills/pdf",
        "cursor skill:pdf -> .cursor/skills/pdf",
        "copilot skill:pdf -> .agents/skills/pdf",
        "antigravity skill:pdf -> .agents/skills/pdf",
        "grok skill:pdf -> .agents/skills/pdf",
    }));
    // These are plain folders rather than links, so each state is enabled without a link target.
    for (const auto& s : inv.states) {
        EXPECT_EQ(s.state, LinkState::Enabled);
        EXPECT_EQ(s.current_link_target, std::nullopt);
    }
}

TEST_F(ProjectInventory, EachToolFolderTakesItsOwnKindsOfEntry) {
    // "tools" is a skill and also the parent of another one: the walk goes on below a folder that
    // has a SKILL.md. The __archived__ folder is left out, and so is a loose file, since a skill
    // is a folder.
    file(".claude/skills/tools/pdf/SKILL.md");
    file(".claude/skills/tools/SKILL.md");
    file(".claude/skills/__archived__/old/SKILL.md");
    file(".claude/skills/loose.md");
    // The extension is matched without regard to case, and the id keeps the spelling on disk.
    file(".claude/agents/Reviewer.MD");
    // Codex agents are .toml files, so this one is passed over and only the next is listed.
    file(".codex/agents/reviewer.md");
    file(".codex/agents/reviewer.toml");
    // This folder yields nothing for Codex, though its file has an ordinary rule name.
    file(".codex/velmont-rules/ignored.md");
    file(".github/instructions/style.instructions.md");
    // Copilot rules need the whole .instructions.md ending, so notes.md is not one. The next file
    // consists of that ending alone; it is accepted and gets an empty name.
    file(".github/instructions/notes.md");
    file(".github/instructions/.instructions.md");
    file(".github/agents/review.agent.md");
    // Not listed: the double ending .agent.md is matched with its exact case, unlike the plain .MD
    // above.
    file(".github/agents/review.Agent.md");
    // Only the last extension comes off a command, giving the name "fix.prompt". For agents and
    // instructions the whole double ending is removed, as in "review" and "style".
    file(".github/prompts/fix.prompt.md");
    // The content isn't JSON and the hook is listed all the same, because its name comes from the
    // file name.
    file(".github/hooks/guard.json", "not read");
    // A Kiro hook is named after the first entry of its "hooks" array. When the file can't be
    // parsed, or "hooks" is an object as in the two files below, the file name without .json is
    // used: "broken" and "object".
    file(".kiro/hooks/lint.json", R"({"hooks": [{"name": "Lint on save"}]})");
    file(".kiro/hooks/broken.json", "{");
    file(".kiro/hooks/object.json", R"({"hooks": {"name": "Grok form"}})");
    // Hooks are taken from the top of the folder only, so this nested file is not found. CAPS.JSON
    // is passed over too, since the .json ending must match in case.
    file(".kiro/hooks/sub/deeper.json", R"({"hooks": [{"name": "deeper"}]})");
    file(".kiro/hooks/CAPS.JSON", "{}");
    file(".kiro/steering/style.MDC");
    file(".agent/rules/extra.md");
    // Antigravity reads skills and rules from .agent as well as from .agents.
    file(".agent/skills/legacy/SKILL.md");
    file(".grok/commands/ship.md");
    file(".grok/commands/ship.txt");
    auto inv = scan();
    // Within a folder the listing order is the file system's.
    std::vector<std::string> states = states_of(inv.states, project);
    std::sort(states.begin(), states.end());
    std::vector<std::string> expected{
        "codex agent:reviewer.toml -> .codex/agents/reviewer.toml",
        "claude skill:tools -> .claude/skills/tools",
        "claude skill:tools/pdf -> .claude/skills/tools/pdf",
        "claude agent:Reviewer.MD -> .claude/agents/Reviewer.MD",
        "kiro rule:style.MDC -> .kiro/steering/style.MDC",
        "kiro hook:lint.json -> .kiro/hooks/lint.json",
        "kiro hook:broken.json -> .kiro/hooks/broken.json",
        "kiro hook:object.json -> .kiro/hooks/object.json",
        "copilot agent:review.agent.md -> .github/agents/review.agent.md",
        "copilot rule:style.instructions.md -> .github/instructions/style.instructions.md",
        "copilot rule:.instructions.md -> .github/instructions/.instructions.md",
        "copilot hook:guard.json -> .github/hooks/guard.json",
        "copilot command:fix.prompt.md -> .github/prompts/fix.prompt.md",
        "antigravity skill:legacy -> .agent/skills/legacy",
        "antigravity rule:extra.md -> .agent/rules/extra.md",
        "grok command:ship.md -> .grok/commands/ship.md",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(states, expected);
    // Items are compared unsorted because the scan itself orders them by id. The comparison is by
    // byte, so "Reviewer" with a capital comes before "review".
    EXPECT_EQ(items_of(inv.items), (std::vector<std::string>{
                                       "agent:Reviewer.MD (Reviewer)",
                                       "agent:review.agent.md (review)",
                                       "agent:reviewer.toml (reviewer)",
                                       "command:fix.prompt.md (fix.prompt)",
                                       "command:ship.md (ship)",
                                       "hook:broken.json (broken)",
                                       "hook:guard.json (guard)",
                                       "hook:lint.json (Lint on save)",
                                       "hook:object.json (object)",
                                       "rule:.instructions.md ()",
                                       "rule:extra.md (extra)",
                                       "rule:style.MDC (style)",
                                       "rule:style.instructions.md (style)",
                                       "skill:legacy (legacy)",
                                       "skill:tools (tools)",
                                       "skill:tools/pdf (pdf)",
    }));
}

TEST_F(ProjectInventory, InstructionFilesAreRulesNamedByTheirFileName) {
    file("AGENTS.md");
    file(".agents/AGENTS.md");
    file(".cursor/rules/AGENTS.md");
    file(".github/copilot-instructions.md");
    auto inv = scan();
    // Cursor reads the copy in its own rules folder and not the one at the top. Copilot gets two
    // states, one for its own file and one for AGENTS.md, and Claude gets none.
    EXPECT_EQ(states_of(inv.states, project), (std::vector<std::string>{
        "codex rule:AGENTS.md -> AGENTS.md",
        "cursor rule:AGENTS.md -> .cursor/rules/AGENTS.md",
        "kiro rule:AGENTS.md -> AGENTS.md",
        "copilot rule:copilot-instructions.md -> .github/copilot-instructions.md",
        "copilot rule:AGENTS.md -> AGENTS.md",
        "antigravity rule:AGENTS.md -> AGENTS.md",
        "grok rule:AGENTS.md -> AGENTS.md",
    }));
    // Found first for codex: the top-level file, named with its extension.
    ASSERT_EQ(inv.items.size(), 2u);
    EXPECT_EQ(inv.items[0].name, "AGENTS.md");
    EXPECT_EQ(inv.items[0].source_path, project / "AGENTS.md");

    // While both files existed, Antigravity reported only the top-level one. With that removed, it
    // falls back to .agents/AGENTS.md.
    fs::remove(project / "AGENTS.md");
    constexpr ToolId antigravity[] = {ToolId::Antigravity};
    EXPECT_EQ(states_of(scan(antigravity).states, project),
              std::vector<std::string>{"antigravity rule:AGENTS.md -> .agents/AGENTS.md"});
}

TEST_F(ProjectInventory, WalksStopSeventeenLevelsBelowTheKindFolder) {
    std::string deep = ".cursor/rules";
    // d1 to d16 are sixteen folders below the rules folder, so seventeen.md sits on level 17 and
    // is still found. The other file is one folder deeper, on level 18, and is not.
    for (int i = 1; i <= 16; ++i) deep += "/d" + std::to_string(i);
    file(deep + "/seventeen.md");
    file(deep + "/d17/eighteen.md");
    constexpr ToolId cursor[] = {ToolId::Cursor};
    auto inv = scan(cursor);
    ASSERT_EQ(inv.items.size(), 1u);
    EXPECT_EQ(inv.items[0].name, "seventeen");
}

TEST_F(ProjectInventory, LinkLoopsEndAndDanglingLinksArePassedOver) {
    file(".claude/skills/a/SKILL.md");
    // The link leads back to the folder that contains "a". A walk that kept following it would go
    // on to a/loop/a and further, adding an item each time round.
    fs::create_directory_symlink(project / ".claude/skills", project / ".claude/skills/a/loop");
    fs::create_symlink(project / "nowhere", project / ".claude/skills/dangling");
    constexpr ToolId claude[] = {ToolId::Claude};
    EXPECT_EQ(items_of(scan(claude).items), std::vector<std::string>{"skill:a (a)"});
}

TEST_F(ProjectInventory, AnUnlistableFolderIsOneErrorAndTheRestIsListed) {
    file(".kiro/skills/x/SKILL.md");
    file(".kiro/agents/helper.md");
    vdeck_test::hand_over(project);
    ::chmod((project / ".kiro/skills").c_str(), 0);
    constexpr ToolId kiro[] = {ToolId::Kiro};
    // Permission bits don't stop root, so the scan has to run as an ordinary user. Its result is
    // flattened into one string, with the errors first and then the items.
    auto got = vdeck_test::run_unprivileged([&] {
        auto inv = scan(kiro);
        std::string out;
        for (const auto& e : inv.errors) out += e.path.string() + "|" + e.message + "\n";
        for (const auto& item : items_of(inv.items)) out += item + "\n";
        return out;
    });
    ::chmod((project / ".kiro/skills").c_str(), 0755);
    // The folder's mode is restored before this check, so a skipped run leaves it readable as
    // well.
    if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user";
    // Error 13 is EACCES. The locked skills folder costs only its own entries: the agent in the
    // folder next to it is still listed.
    EXPECT_EQ(*got, (project / ".kiro/skills").string() + "|Permission denied (os error 13)\nagent:helper.md (helper)\n");
}

TEST_F(ProjectInventory, TheProjectLockMarksSkillsByName) {
    // Two skills in different groups share the name pdf, so one lock entry marks both. The agent
    // of that name is not marked.
    file(".claude/skills/pdf/SKILL.md");
    file(".claude/skills/group/pdf/SKILL.md");
    file(".claude/agents/pdf.md");
    file("skills-lock.json", R"({"version": 1, "skills": {"pdf": {"source": "o/r@pdf", "sourceType": "github"}}})");
    auto inv = scan();
    std::vector<std::string> locked;
    for (const auto& l : inv.locked_skills) locked.push_back(l.item_id + " " + l.name + " " + l.source + " " + l.source_type);
    EXPECT_EQ(locked, (std::vector<std::string>{"skill:group/pdf pdf o/r@pdf github", "skill:pdf pdf o/r@pdf github"}));
    // The written form has camelCase keys and just these four fields.
    EXPECT_EQ(json::write(json::to_value(inv.locked_skills[0])).value(),
              R"({"itemId":"skill:group/pdf","name":"pdf","source":"o/r@pdf","sourceType":"github"})");

    // A lock that can't be parsed marks nothing, the same as having no lock.
    file("skills-lock.json", "{broken");
    EXPECT_TRUE(scan().locked_skills.empty());
}

// The project folder is taken in its plain spelling; one that is not
// absolute is not looked at, and the scan says why.
TEST_F(ProjectInventory, AProjectIsTheSameFolderHoweverItsPathEnds) {
    file(".agents/skills/pdf/SKILL.md");
    file(".claude/agents/review.md");
    file("AGENTS.md");
    const WorkspaceInventory plain = scan();
    ASSERT_EQ(plain.items.size(), 3u);
    // The whole inventory is compared, so the item paths and the source label must also come out
    // free of the extra ending.
    for (const char* ending : {"/", "/.", "//./"})
        EXPECT_EQ(workspace_inventory::scan_workspace(project.string() + ending, project_tools), plain) << ending;

    // A relative path would depend on the current directory. It yields one error that carries the
    // path as given, and no items.
    WorkspaceInventory relative = workspace_inventory::scan_workspace("proj", project_tools);
    EXPECT_TRUE(relative.items.empty() && relative.states.empty());
    EXPECT_EQ(relative.errors, (std::vector<ScanError>{{"proj", "Workspace folder \"proj\" is not an absolute path"}}));
}

// Each tool starts disabled, so a test sees only the tools it enables. The settings are
// initialised before the constructor body runs, which is what lets the loop change them.
class InstalledInventory : public testing::Test {
protected:
    InstalledInventory() {
        for (ToolId t : all_tools) settings.tools.get(t).enabled = false;
    }
    void enable(ToolId t) { settings.tools.get(t).enabled = true; }
    InstalledToolInventory scan() { return workspace_inventory::scan_installed_tools(settings); }

    Settings settings = Settings::defaults();
};

TEST_F(InstalledInventory, NothingEnabledGivesNothing) {
    // The skill is really there, so the empty result comes from Claude being disabled.
    write_file(home() / ".claude/skills/pdf/SKILL.md", "x");
    EXPECT_EQ(scan(), InstalledToolInventory{});
}

TEST_F(InstalledInventory, EachToolKeepsItsOwnItems) {
    write_file(home() / ".claude/skills/pdf/SKILL.md", "x");
    write_file(home() / ".cursor/skills/pdf/SKILL.md", "x");
    enable(ToolId::Claude);
    enable(ToolId::Cursor);
    auto inv = scan();
    // Both tools hold a skill called pdf. In a project scan they would merge, but here the tool is
    // part of the id and each keeps its own item.
    ASSERT_EQ(inv.items.size(), 2u);
    EXPECT_EQ(inv.items[0].id, "installed::claude::skill:pdf");
    EXPECT_EQ(inv.items[0].source_id, "installed:claude");
    EXPECT_EQ(inv.items[0].source_label, "Claude");
    EXPECT_EQ(inv.items[0].source, (SourceRef{"~/.claude", ".claude"}));
    EXPECT_EQ(inv.items[1].id, "installed::cursor::skill:pdf");
    EXPECT_EQ(inv.items[1].source_label, "Cursor");
    EXPECT_EQ(states_of(inv.states, home()), (std::vector<std::string>{
                                                 "claude installed::claude::skill:pdf -> .claude/skills/pdf",
                                                 "cursor installed::cursor::skill:pdf -> .cursor/skills/pdf",
    }));
}

TEST_F(InstalledInventory, FoldersAreWalkedByTheToolsTable) {
    for (ToolId t : {ToolId::Codex, ToolId::Openclaw, ToolId::Kiro, ToolId::Antigravity, ToolId::Grok}) enable(t);
    settings.tools.get(ToolId::Kiro).hooks_dir.reset();  // the fallback ~/.kiro/hooks still counts
    // The paths are read from the settings rather than spelled out, so the files land in the
    // configured folders. The "never" files show which of those are not walked: rules for Codex
    // and OpenClaw, agents for Antigravity.
    const ToolSettings& codex = settings.tools.get(ToolId::Codex);
    const ToolSettings& openclaw = settings.tools.get(ToolId::Openclaw);
    const ToolSettings& antigravity = settings.tools.get(ToolId::Antigravity);
    // As Codex's instruction file this keeps its extension in the name. The AGENTS.md in Kiro's
    // steering folder is an ordinary rule and is named "AGENTS".
    write_file(home() / ".codex/AGENTS.md", "x");
    write_file(codex.agents_path / "a.md", "x");
    write_file(codex.agents_path / "b.toml", "x");
    write_file(codex.rules_path / "never.md", "x");
    write_file(openclaw.rules_path / "never.md", "x");
    write_file(antigravity.agents_path / "never.md", "x");
    write_file(home() / ".kiro/steering/AGENTS.md", "x");
    write_file(home() / ".kiro/hooks/save.json", R"({"hooks": [{"name": "On save"}]})");
    // Here "hooks" is an object with no name to take, so the item is called "guard" after its
    // file.
    write_file(home() / ".grok/hooks/guard.json", R"({"hooks": {"PreToolUse": []}})");
    auto inv = scan();
    // Kiro was enabled before Grok but is listed after it: items are ordered by id.
    EXPECT_EQ(items_of(inv.items), (std::vector<std::string>{
                                       "installed::codex::agent:b.toml (b)",
                                       "installed::codex::rule:AGENTS.md (AGENTS.md)",
                                       "installed::grok::hook:guard.json (guard)",
                                       "installed::kiro::hook:save.json (On save)",
                                       "installed::kiro::rule:AGENTS.md (AGENTS)",
    }));
    // Folders of enabled tools that the test never creates are not reported as errors.
    EXPECT_TRUE(inv.errors.empty());
}

}  // namespace

namespace {

TEST_F(InstalledInventory, AToolFolderIsTheSameFolderHoweverItsPathEnds) {
    write_file(home() / ".claude/skills/pdf/SKILL.md", "x");
    enable(ToolId::Claude);
    const InstalledToolInventory plain = scan();
    ASSERT_EQ(plain.items.size(), 1u);
    EXPECT_EQ(plain.items[0].source, (SourceRef{"~/.claude", ".claude"}));
    // The tilde stands for the home folder, so both spellings must lead to the same items, ids and
    // source label as the default setting.
    for (const char* spelling : {"~/.claude/skills", "~/.claude/skills/"}) {
        settings.tools.claude.skills_path = spelling;
        EXPECT_EQ(scan(), plain) << spelling;
    }
    for (const char* ending : {"/", "/.", "/./"}) {
        // The same folder again as an absolute path, with endings that add nothing to it.
        settings.tools.claude.skills_path = home().string() + "/.claude/skills" + ending;
        EXPECT_EQ(scan(), plain) << ending;
    }
}

}  // namespace
