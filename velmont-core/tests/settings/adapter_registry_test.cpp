/*
 * Pins down how a tool's settings become an adapter: its folders and files, the projection mode
 * for a kind, and the target path of a library item. User-wide adapters come from resolve, which
 * reads Settings and puts the default folders under HOME. Workspace adapters come from
 * create_workspace_adapter, which takes a tool and a project folder and follows a different table.
 * Both give a ResolvedAdapter, so the same fields and the same folder and target questions apply
 * to either. The tests compare paths without creating the folders they name, and the expected
 * tables have to change together with the registry.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "settings/adapter_registry.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::adapter_registry;
namespace fs = std::filesystem;

namespace {

// Fills just the kind and the relative path, so an expected target has to follow from these two
// and the adapter's folders; the id, name and source path keep their defaults.
CapabilityItem item(CapabilityKind kind, fs::path relative) {
    CapabilityItem it;
    it.kind = kind;
    it.relative_path = std::move(relative);
    return it;
}

// The library paths every row of the tool × kind table projects.
const std::array<fs::path, 6> kRelative{"group/pdf", "team/reviewer.md", "team/style.mdc", "guard",
                                        "ops/deploy.md", "github"};

}  // namespace

// Mode and target are checked apart because one does not imply the other: a Codex hook has the
// mode JsonHooks but no target path. Grouping folders are also treated per tool: group/pdf stays
// group/pdf under .codex/skills but becomes pdf under .claude/skills.
TEST(AdapterRegistry, ModeAndTargetForEveryToolAndKind) {
    using M = ProjectionMode;
    // Marks a kind the tool has no mode for; projection_mode_for must then return an empty
    // optional.
    constexpr std::optional<M> none;
    using T = std::optional<std::string>;  // relative to HOME
    // The columns stand in the numeric order of CapabilityKind, the same order as kRelative,
    // because one index picks the mode, the target and the library path. A new or moved kind means
    // changing all three together.
    struct Row {
        ToolId tool;
        // skill, agent, rule, hook, command, mcp
        std::array<std::optional<M>, 6> modes;
        // An empty entry demands that there is no target at all. Hooks and MCP entries are empty
        // in every row, whatever their mode.
        std::array<T, 6> targets;
    } rows[] = {
        {ToolId::Codex,
         {M::Link, M::CodexAgentToml, M::InstructionBlock, M::JsonHooks, M::Link, none},
         {".codex/skills/group/pdf", ".codex/agents/reviewer.toml", ".codex/velmont-rules/team/style.mdc", {},
          ".codex/prompts/ops/deploy.md", {}}},
        {ToolId::Claude,
         {M::ManagedCopy, M::ManagedCopy, M::InstructionBlock, M::JsonHooks, M::ManagedCopy, none},
         {".claude/skills/pdf", ".claude/agents/team/reviewer.md", ".claude/rules/team/style.mdc", {},
          ".claude/commands/ops/deploy.md", {}}},
        {ToolId::Cursor,
         {M::Link, M::ManagedCopy, M::Link, M::JsonHooks, M::Link, none},
         {".cursor/skills/group/pdf", ".cursor/agents/reviewer.md", ".cursor/rules/team/style.mdc", {},
          ".cursor/commands/ops/deploy.md", {}}},
        {ToolId::Openclaw,
         {M::Link, M::Link, M::InstructionBlock, none, none, none},
         {".openclaw/skills/group/pdf", ".openclaw/agents/team/reviewer.md", ".openclaw/velmont-rules/team/style.mdc",
          {}, {}, {}}},
        {ToolId::Openstandard,
         {M::Link, M::Link, M::InstructionBlock, M::JsonHooks, M::Link, none},
         {".agents/skills/group/pdf", ".agents/agents/team/reviewer.md", ".agents/rules/team/style.mdc", {},
          ".agents/commands/ops/deploy.md", {}}},
        {ToolId::Kiro,
         {M::ManagedCopy, M::ManagedCopy, M::InstructionBlock, M::KiroHookFiles, none, none},
         {".kiro/skills/pdf", ".kiro/agents/reviewer.md", ".kiro/steering/team/style.mdc", {}, {}, {}}},
        {ToolId::Copilot,
         {M::Link, M::Link, M::Link, M::CopilotHookFiles, none, none},
         {".copilot/skills/pdf", ".copilot/agents/reviewer.agent.md", ".copilot/instructions/team/style.instructions.md",
          {}, {}, {}}},
        // Antigravity places agents nowhere, but the target is still defined.
        {ToolId::Antigravity,
         {M::ManagedCopy, none, M::InstructionBlock, M::JsonHooks, none, none},
         {".gemini/config/skills/pdf", ".gemini/antigravity/agents/team/reviewer.md",
          ".gemini/antigravity/rules/team/style.mdc", {}, {}, {}}},
        {ToolId::Grok,
         {M::Link, M::Link, M::Link, M::GrokHookFiles, M::Link, none},
         {".grok/skills/group/pdf", ".grok/agents/reviewer.md", ".grok/rules/team/style.md", {},
          ".grok/commands/deploy.md", {}}},
    };
    Settings settings = Settings::defaults();
    const fs::path home = vdeck_test::home();
    for (const Row& row : rows) {
        ResolvedAdapter a = resolve(settings, row.tool);
        for (CapabilityKind kind : all_kinds) {
            // For Grok and a command this is 4: the mode is Link, the library path is
            // ops/deploy.md and the target is .grok/commands/deploy.md, without the ops folder.
            auto k = static_cast<std::size_t>(kind);
            SCOPED_TRACE(std::string(wire_name(row.tool)) + " / " + std::string(wire_name(kind)));
            EXPECT_EQ(ResolvedAdapter::projection_mode_for(row.tool, kind), row.modes[k]);
            // Stays empty when the row has no target, so the comparison below fails if the adapter
            // returns a path where none is expected.
            std::optional<fs::path> expected;
            if (row.targets[k]) expected = home / *row.targets[k];
            EXPECT_EQ(a.target_path_for(item(kind, kRelative[k])), expected);
        }
    }
}

TEST(AdapterRegistry, NameTransformsAtTheirEdges) {
    Settings settings = Settings::defaults();
    ResolvedAdapter codex = resolve(settings, ToolId::Codex);
    ResolvedAdapter copilot = resolve(settings, ToolId::Copilot);
    ResolvedAdapter grok = resolve(settings, ToolId::Grok);
    struct Case {
        // Points at one of the three adapters above, which have to outlive the table.
        const ResolvedAdapter* adapter;
        CapabilityKind kind;
        fs::path relative;
        fs::path target;  // relative to HOME
    } cases[] = {
        {&codex, CapabilityKind::Agent, "reviewer", ".codex/agents/reviewer.toml"},
        {&codex, CapabilityKind::Agent, "a/b.agent.md", ".codex/agents/b.agent.toml"},
        {&copilot, CapabilityKind::Agent, "x.agent.md", ".copilot/agents/x.agent.agent.md"},
        {&copilot, CapabilityKind::Rule, "style", ".copilot/instructions/style.instructions.md"},
        {&copilot, CapabilityKind::Skill, "group/pdf.v2", ".copilot/skills/pdf.v2"},
        {&grok, CapabilityKind::Rule, "a/b.mdc.txt", ".grok/rules/a/b.mdc.txt"},
        {&grok, CapabilityKind::Rule, "a/b.MDC", ".grok/rules/a/b.MDC"},
        {&grok, CapabilityKind::Agent, "x.mdc", ".grok/agents/x.mdc"},
    };
    for (const auto& c : cases) {
        auto t = c.adapter->target_path_for(item(c.kind, c.relative));
        // The optional is compared with a plain path, so a missing target fails the case instead
        // of being dereferenced.
        EXPECT_EQ(t, vdeck_test::home() / c.target) << c.relative;
    }
}

// Joining an absolute path to a folder replaces the folder, and an empty one names the folder
// itself, so neither may pass. The rule looks at the components and not at where the path ends up:
// a/.. and ./a would stay inside the folder but are refused like a/../../x, which climbs one level
// out of it.
TEST(AdapterRegistry, UnsafeRelativePathsNeverGetATarget) {
    Settings settings = Settings::defaults();
    for (ToolId tool : all_tools) {
        ResolvedAdapter a = resolve(settings, tool);
        // Hooks and MCP entries are left out because they get no target even for a good path, so
        // they would prove nothing here.
        for (CapabilityKind kind : {CapabilityKind::Skill, CapabilityKind::Agent, CapabilityKind::Rule,
                                    CapabilityKind::Command}) {
            for (const char* rel : {"", "/etc/passwd", "..", "../x", "a/../../x", "./a", "a/.", "a/.."})
                EXPECT_FALSE(a.target_path_for(item(kind, rel)))
                    << wire_name(tool) << " " << wire_name(kind) << " [" << rel << "]";
        }
    }
}

// An optional path that is reset falls back for some tools and stays empty for others. A
// configured path replaces the default, with a leading ~/ expanded to HOME.
TEST(AdapterRegistry, ResolveExpandsConfiguredPathsAndTheFallbacks) {
    fs::path home = vdeck_test::home();
    Settings s = Settings::defaults();
    // A reference, so the resets below change the settings that are resolved later.
    ToolSettings& kiro = s.tools.kiro;
    kiro.hooks_dir.reset();
    kiro.commands_path.reset();
    s.tools.cursor.instructions_path.reset();
    s.tools.codex.instructions_path.reset();
    s.tools.codex.skills_path = "~/codex-skills";
    s.tools.grok.hooks_dir = "~/grok-hooks";
    s.tools.openclaw.enabled = true;

    ResolvedAdapter k = resolve(s, ToolId::Kiro);
    EXPECT_EQ(k.hooks_dir, home / ".kiro/hooks");
    // Kiro's hook folder has a fallback but its commands folder has none; in the same way Cursor's
    // instructions stay empty below while Codex's return to AGENTS.md.
    EXPECT_FALSE(k.commands);
    EXPECT_FALSE(resolve(s, ToolId::Cursor).instructions);
    ResolvedAdapter c = resolve(s, ToolId::Codex);
    EXPECT_EQ(c.instructions, home / ".codex/AGENTS.md");
    // Codex keeps its hooks in a single file, so a hook folder is absent unless it is configured.
    EXPECT_FALSE(c.hooks_dir);
    EXPECT_EQ(c.hooks_file, home / ".codex/hooks.json");
    EXPECT_EQ(c.skills, home / "codex-skills");
    EXPECT_EQ(resolve(s, ToolId::Grok).hooks_dir, home / "grok-hooks");

    ResolvedAdapter o = resolve(s, ToolId::Openclaw);
    EXPECT_EQ(o.tool, ToolId::Openclaw);
    EXPECT_TRUE(o.enabled);
    // Enabling the tool does not enable hooks for it: Openclaw has no hook file or folder to write
    // them to.
    EXPECT_FALSE(o.hooks_enabled);
    EXPECT_FALSE(o.hooks_file || o.hooks_dir || o.commands);
    EXPECT_EQ(o.instructions, home / ".openclaw/workspace/SOUL.md");
}

// The workspace layout cannot be derived from the user-wide one. Claude's rules go to
// .claude/velmont-rules here but to .claude/rules under HOME, and Copilot uses .github instead of
// .copilot. Codex, Openstandard and Antigravity share .agents/skills.
TEST(AdapterRegistry, WorkspaceAdapterFollowsItsOwnTable) {
    // The test does not create this folder, so the adapter must be worked out from the path's
    // text.
    fs::path project = "/work/proj";
    struct Row {
        ToolId tool;
        const char* skills;
        const char* agents;
        const char* rules;
        // Empty means the adapter must hold no such path. No row has both a hooks file and a hooks
        // folder.
        std::optional<fs::path> instructions, hooks_file, hooks_dir, commands;
        // Expected for both enabled and hooks_enabled. Openclaw and Openstandard are off in a
        // workspace, yet their skills, agents and rules folders are still filled in.
        bool on;
    } rows[] = {
        {ToolId::Codex, ".agents/skills", ".codex/agents", ".codex/velmont-rules", "AGENTS.md", ".codex/hooks.json", {},
         ".codex/prompts", true},
        {ToolId::Claude, ".claude/skills", ".claude/agents", ".claude/velmont-rules", "CLAUDE.md",
         ".claude/settings.json", {}, ".claude/commands", true},
        {ToolId::Cursor, ".cursor/skills", ".cursor/agents", ".cursor/rules", "AGENTS.md", ".cursor/hooks.json", {},
         ".cursor/commands", true},
        {ToolId::Openclaw, ".openclaw/skills", ".openclaw/agents", ".openclaw/velmont-rules", {}, {}, {}, {}, false},
        {ToolId::Openstandard, ".agents/skills", ".agents/agents", ".agents/rules", {}, {}, {}, {}, false},
        {ToolId::Kiro, ".kiro/skills", ".kiro/agents", ".kiro/steering", "AGENTS.md", {}, ".kiro/hooks", {}, true},
        {ToolId::Copilot, ".github/skills", ".github/agents", ".github/instructions", ".github/copilot-instructions.md",
         {}, ".github/hooks", ".github/prompts", true},
        {ToolId::Antigravity, ".agents/skills", ".agents/agents", ".agents/rules", "AGENTS.md", ".agents/hooks.json",
         {}, {}, true},
        {ToolId::Grok, ".grok/skills", ".grok/agents", ".grok/rules", "AGENTS.md", {}, ".grok/hooks", ".grok/commands",
         true},
    };
    // Keeps an empty entry empty; joining it to the project would mean dereferencing an optional
    // without a value.
    auto under = [&](const std::optional<fs::path>& rel) -> std::optional<fs::path> {
        if (!rel) return std::nullopt;
        return project / *rel;
    };
    for (const Row& r : rows) {
        ResolvedAdapter a = create_workspace_adapter(r.tool, project);
        SCOPED_TRACE(std::string(wire_name(r.tool)));
        EXPECT_EQ(a.tool, r.tool);
        EXPECT_EQ(a.skills, project / r.skills);
        EXPECT_EQ(a.agents, project / r.agents);
        EXPECT_EQ(a.rules, project / r.rules);
        EXPECT_EQ(a.instructions, under(r.instructions));
        EXPECT_EQ(a.hooks_file, under(r.hooks_file));
        EXPECT_EQ(a.hooks_dir, under(r.hooks_dir));
        EXPECT_EQ(a.commands, under(r.commands));
        EXPECT_EQ(a.enabled, r.on);
        EXPECT_EQ(a.hooks_enabled, r.on);
    }
}

// A tool's folders are taken in one spelling: a trailing separator or a "."
// component gives the folder of the plain spelling.
TEST(AdapterRegistry, ConfiguredFoldersAreTakenInTheirPlainSpelling) {
    const fs::path home = vdeck_test::home();
    Settings s = Settings::defaults();
    s.tools.claude.skills_path = "~/.claude/skills/";
    // Combines a "." in the middle, a doubled separator and a "." at the end, which must all
    // vanish.
    s.tools.claude.agents_path = home.string() + "/./.claude//agents/.";
    s.tools.claude.hooks_file = home.string() + "/.claude/./settings.json";
    ResolvedAdapter a = resolve(s, ToolId::Claude);
    // Compares the text because path equality goes component by component and would accept a
    // doubled separator as equal to a single one.
    EXPECT_EQ(a.skills.native(), (home / ".claude/skills").native());
    EXPECT_EQ(a.agents.native(), (home / ".claude/agents").native());
    EXPECT_EQ(a.hooks_file->native(), (home / ".claude/settings.json").native());
    // The project folder is brought to its plain spelling too, before the tool's folders are
    // joined to it.
    EXPECT_EQ(create_workspace_adapter(ToolId::Claude, "/work/proj/.").skills.native(), "/work/proj/.claude/skills");
    EXPECT_EQ(create_workspace_adapter(ToolId::Claude, "/work/proj/").skills.native(), "/work/proj/.claude/skills");
}

// A folder that is not absolute would be read from wherever the program was
// started: the tool then has no folder or file at all, and says why.
TEST(AdapterRegistry, APathThatIsNotAbsoluteLeavesTheToolWithNothing) {
    // The key is the name the message must give for the setting, and the text is the configured
    // value it must quote unchanged.
    struct Case {
        const char* key;
        std::function<void(ToolSettings&)> set;
        const char* text;
    };
    // An empty text is not the same as a reset optional: it counts as a path that is not absolute
    // and gets no fallback. "~rules" stays relative because the tilde is not followed by a slash.
    // Even the hooks folder, which Codex does without by default, disables the tool when it is set
    // wrongly.
    const Case cases[] = {
        {"skillsPath", [](ToolSettings& t) { t.skills_path = "rel-skills"; }, "rel-skills"},
        {"skillsPath", [](ToolSettings& t) { t.skills_path = ""; }, ""},
        {"agentsPath", [](ToolSettings& t) { t.agents_path = "./agents"; }, "./agents"},
        {"rulesPath", [](ToolSettings& t) { t.rules_path = "~rules"; }, "~rules"},
        {"instructionsPath", [](ToolSettings& t) { t.instructions_path = "AGENTS.md"; }, "AGENTS.md"},
        {"hooksFile", [](ToolSettings& t) { t.hooks_file = "hooks.json"; }, "hooks.json"},
        {"hooksDir", [](ToolSettings& t) { t.hooks_dir = "hooks"; }, "hooks"},
        {"commandsPath", [](ToolSettings& t) { t.commands_path = ""; }, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh defaults, so exactly one path is wrong.
        Settings s = Settings::defaults();
        c.set(s.tools.codex);
        ResolvedAdapter a = resolve(s, ToolId::Codex);
        SCOPED_TRACE(std::string(c.key) + " \"" + c.text + "\"");
        // Has to stop the test here, since the next line dereferences the reason.
        ASSERT_TRUE(a.unusable);
        EXPECT_EQ(*a.unusable, std::string("Codex ") + c.key + " \"" + c.text + "\" is not an absolute path");
        EXPECT_FALSE(a.enabled || a.hooks_enabled);
        // One wrong path empties the folders of all kinds, including those whose own setting is
        // fine.
        for (CapabilityKind kind : all_kinds) EXPECT_FALSE(a.folder_for(kind) || a.target_path_for(item(kind, "x")));
        EXPECT_FALSE(a.instructions || a.hooks_file || a.hooks_dir || a.commands);
        // The fault stays with its tool: Claude resolves from the same settings without a
        // complaint.
        EXPECT_FALSE(resolve(s, ToolId::Claude).unusable);
    }
    // A workspace adapter follows the same rule when the project folder itself is relative.
    EXPECT_TRUE(create_workspace_adapter(ToolId::Codex, "proj").unusable);
    EXPECT_FALSE(create_workspace_adapter(ToolId::Codex, "proj").folder_for(CapabilityKind::Skill));
}
