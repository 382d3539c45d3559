#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "settings/adapter_registry.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::adapter_registry;
namespace fs = std::filesystem;

namespace {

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

TEST(AdapterRegistry, ModeAndTargetForEveryToolAndKind) {
    using M = ProjectionMode;
    constexpr std::optional<M> none;
    using T = std::optional<std::string>;  // relative to the kind's folder
    struct Row {
        ToolId tool;
        // skill, agent, rule, hook, command, mcp
        std::array<std::optional<M>, 6> modes;
        std::array<T, 6> targets;
    } rows[] = {
        {ToolId::Codex,
         {M::Link, M::CodexAgentToml, M::InstructionBlock, M::JsonHooks, M::Link, none},
         {"group/pdf", "reviewer.toml", "team/style.mdc", {}, "ops/deploy.md", {}}},
        {ToolId::Claude,
         {M::ManagedCopy, M::ManagedCopy, M::InstructionBlock, M::JsonHooks, M::ManagedCopy, none},
         {"pdf", "team/reviewer.md", "team/style.mdc", {}, "ops/deploy.md", {}}},
        {ToolId::Cursor,
         {M::Link, M::ManagedCopy, M::Link, M::JsonHooks, M::Link, none},
         {"group/pdf", "reviewer.md", "team/style.mdc", {}, "ops/deploy.md", {}}},
        {ToolId::Openclaw,
         {M::Link, M::Link, M::InstructionBlock, none, none, none},
         {"group/pdf", "team/reviewer.md", "team/style.mdc", {}, {}, {}}},
        {ToolId::Openstandard,
         {M::Link, M::Link, M::InstructionBlock, M::JsonHooks, M::Link, none},
         {"group/pdf", "team/reviewer.md", "team/style.mdc", {}, "ops/deploy.md", {}}},
        {ToolId::Kiro,
         {M::ManagedCopy, M::ManagedCopy, M::InstructionBlock, M::KiroHookFiles, none, none},
         {"pdf", "reviewer.md", "team/style.mdc", {}, {}, {}}},
        {ToolId::Copilot,
         {M::Link, M::Link, M::Link, M::CopilotHookFiles, none, none},
         {"pdf", "reviewer.agent.md", "team/style.instructions.md", {}, {}, {}}},
        // Antigravity places agents nowhere, but the target is still defined.
        {ToolId::Antigravity,
         {M::ManagedCopy, none, M::InstructionBlock, M::JsonHooks, none, none},
         {"pdf", "team/reviewer.md", "team/style.mdc", {}, {}, {}}},
        {ToolId::Grok,
         {M::Link, M::Link, M::Link, M::GrokHookFiles, M::Link, none},
         {"group/pdf", "reviewer.md", "team/style.md", {}, "deploy.md", {}}},
    };
    Settings settings = Settings::defaults();
    for (const Row& row : rows) {
        ResolvedAdapter a = resolve(settings, row.tool);
        for (CapabilityKind kind : all_kinds) {
            auto k = static_cast<std::size_t>(kind);
            SCOPED_TRACE(std::string(wire_name(row.tool)) + " / " + std::string(wire_name(kind)));
            EXPECT_EQ(ResolvedAdapter::projection_mode_for(row.tool, kind), row.modes[k]);
            std::optional<fs::path> expected;
            if (row.targets[k]) expected = *a.folder_for(kind) / *row.targets[k];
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
        const ResolvedAdapter* adapter;
        CapabilityKind kind;
        fs::path relative;
        fs::path target;  // relative to the kind's folder
    } cases[] = {
        {&codex, CapabilityKind::Agent, "reviewer", "reviewer.toml"},
        {&codex, CapabilityKind::Agent, "a/b.agent.md", "b.agent.toml"},
        {&copilot, CapabilityKind::Agent, "x.agent.md", "x.agent.agent.md"},
        {&copilot, CapabilityKind::Rule, "style", "style.instructions.md"},
        {&copilot, CapabilityKind::Skill, "group/pdf.v2", "pdf.v2"},
        {&grok, CapabilityKind::Rule, "a/b.mdc.txt", "a/b.mdc.txt"},
        {&grok, CapabilityKind::Rule, "a/b.MDC", "a/b.MDC"},
        {&grok, CapabilityKind::Agent, "x.mdc", "x.mdc"},
    };
    for (const auto& c : cases) {
        auto t = c.adapter->target_path_for(item(c.kind, c.relative));
        EXPECT_EQ(t, *c.adapter->folder_for(c.kind) / c.target) << c.relative;
    }
}

TEST(AdapterRegistry, UnsafeRelativePathsNeverGetATarget) {
    Settings settings = Settings::defaults();
    for (ToolId tool : all_tools) {
        ResolvedAdapter a = resolve(settings, tool);
        for (CapabilityKind kind : {CapabilityKind::Skill, CapabilityKind::Agent, CapabilityKind::Rule,
                                    CapabilityKind::Command}) {
            for (const char* rel : {"", "/etc/passwd", "..", "../x", "a/../../x", "./a", "a/.", "a/.."})
                EXPECT_FALSE(a.target_path_for(item(kind, rel)))
                    << wire_name(tool) << " " << wire_name(kind) << " [" << rel << "]";
        }
    }
}

TEST(AdapterRegistry, ResolveUsesConfiguredPathsAsStoredAndExpandsOnlyFallbacks) {
    fs::path home = vdeck_test::home();
    Settings s = Settings::defaults();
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
    EXPECT_FALSE(k.commands);
    EXPECT_FALSE(resolve(s, ToolId::Cursor).instructions);
    ResolvedAdapter c = resolve(s, ToolId::Codex);
    EXPECT_EQ(c.instructions, home / ".codex/AGENTS.md");
    EXPECT_FALSE(c.hooks_dir);
    EXPECT_EQ(c.hooks_file, home / ".codex/hooks.json");
    EXPECT_EQ(c.skills, fs::path("~/codex-skills"));
    EXPECT_EQ(resolve(s, ToolId::Grok).hooks_dir, fs::path("~/grok-hooks"));

    ResolvedAdapter o = resolve(s, ToolId::Openclaw);
    EXPECT_EQ(o.tool, ToolId::Openclaw);
    EXPECT_TRUE(o.enabled);
    EXPECT_FALSE(o.hooks_enabled);
    EXPECT_FALSE(o.hooks_file || o.hooks_dir || o.commands);
    EXPECT_EQ(o.instructions, home / ".openclaw/workspace/SOUL.md");
}

TEST(AdapterRegistry, WorkspaceAdapterFollowsItsOwnTable) {
    fs::path project = "/work/proj";
    for (ToolId tool : all_tools) {
        ResolvedAdapter a = create_workspace_adapter(tool, project);
        SCOPED_TRACE(std::string(wire_name(tool)));
        EXPECT_EQ(a.tool, tool);
        bool off = tool == ToolId::Openclaw || tool == ToolId::Openstandard;
        EXPECT_EQ(a.enabled, !off);
        EXPECT_EQ(a.hooks_enabled, !off);
        for (auto p : {a.skills, a.agents, a.rules}) EXPECT_TRUE(paths::is_strictly_within(project, p)) << p;
        // Exactly one hook target for every tool that takes hooks here.
        EXPECT_EQ(!a.hooks_file && !a.hooks_dir, off);
        EXPECT_FALSE(a.hooks_file && a.hooks_dir);
    }
    ResolvedAdapter std_ = create_workspace_adapter(ToolId::Openstandard, project);
    EXPECT_FALSE(std_.instructions || std_.commands);

    // Shared project folders and files, and where the project differs from the user scope.
    for (ToolId tool : {ToolId::Codex, ToolId::Openstandard, ToolId::Antigravity})
        EXPECT_EQ(create_workspace_adapter(tool, project).skills, project / ".agents/skills");
    for (ToolId tool : {ToolId::Codex, ToolId::Cursor, ToolId::Kiro, ToolId::Antigravity, ToolId::Grok})
        EXPECT_EQ(create_workspace_adapter(tool, project).instructions, project / "AGENTS.md");
    EXPECT_EQ(create_workspace_adapter(ToolId::Claude, project).rules, project / ".claude/velmont-rules");
    ResolvedAdapter gh = create_workspace_adapter(ToolId::Copilot, project);
    EXPECT_EQ(gh.instructions, project / ".github/copilot-instructions.md");
    EXPECT_EQ(gh.hooks_dir, project / ".github/hooks");
    EXPECT_EQ(gh.commands, project / ".github/prompts");
    EXPECT_FALSE(create_workspace_adapter(ToolId::Kiro, project).commands);
}
