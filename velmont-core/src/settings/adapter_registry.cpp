/*
 * Works out where a tool's capabilities are placed and in which form. Two constant tables, indexed
 * by tool, give the projection mode of each kind and the project-scope paths. resolve fills an
 * adapter from the user's settings, create_workspace_adapter from a project folder and its table
 * row; either one returns early with a text in unusable and no folders set when it cannot accept
 * the paths. Target paths then come from the adapter: target_path_for wraps target_text_for, which
 * joins the folder from folder_for with a name shaped by tool and kind.
 */
#include "settings/adapter_registry.hpp"

#include <array>

#include "base/path_compare.hpp"
#include "base/paths.hpp"

namespace velmont_core::adapter_registry {

namespace {

using M = ProjectionMode;

// Rows in ToolId order; columns skill, agent, rule, hook, command. MCP
// servers have no column: they are never projected.
constexpr std::optional<M> none = std::nullopt;
// Indexed by the raw enum values, so a change to the order of ToolId or CapabilityKind has to be
// made here too, and for ToolId also in workspace_table.
constexpr std::array<std::array<std::optional<M>, 5>, 9> mode_table{{
    {M::Link, M::CodexAgentToml, M::InstructionBlock, M::JsonHooks, M::Link},
    {M::ManagedCopy, M::ManagedCopy, M::InstructionBlock, M::JsonHooks, M::ManagedCopy},
    {M::Link, M::ManagedCopy, M::Link, M::JsonHooks, M::Link},
    {M::Link, M::Link, M::InstructionBlock, none, none},
    {M::Link, M::Link, M::InstructionBlock, M::JsonHooks, M::Link},
    {M::ManagedCopy, M::ManagedCopy, M::InstructionBlock, M::KiroHookFiles, none},
    {M::Link, M::Link, M::Link, M::CopilotHookFiles, none},
    {M::ManagedCopy, none, M::InstructionBlock, M::JsonHooks, none},
    {M::Link, M::Link, M::Link, M::GrokHookFiles, M::Link},
}};

// Project-scope folders, relative to the project; null is absent.
struct WorkspaceRow {
    // Skills, agents and rules must be set in every row: create_workspace_adapter joins them to
    // the project with no null check, unlike the fields after them.
    const char* skills;
    const char* agents;
    const char* rules;
    const char* instructions;
    // A row sets at most one of hooks_file and hooks_dir, and neither where the tool has no
    // project-scope hooks.
    const char* hooks_file;
    const char* hooks_dir;
    const char* commands;
    bool switched_on;
};

// Rows may share a place: three name .agents/skills and five name AGENTS.md, so adapters of
// different tools can lead to the same path in one project.
constexpr std::array<WorkspaceRow, 9> workspace_table{{
    {".agents/skills", ".codex/agents", ".codex/velmont-rules", "AGENTS.md", ".codex/hooks.json", nullptr,
     ".codex/prompts", true},
    {".claude/skills", ".claude/agents", ".claude/velmont-rules", "CLAUDE.md", ".claude/settings.json", nullptr,
     ".claude/commands", true},
    {".cursor/skills", ".cursor/agents", ".cursor/rules", "AGENTS.md", ".cursor/hooks.json", nullptr,
     ".cursor/commands", true},
    {".openclaw/skills", ".openclaw/agents", ".openclaw/velmont-rules", nullptr, nullptr, nullptr, nullptr, false},
    {".agents/skills", ".agents/agents", ".agents/rules", nullptr, nullptr, nullptr, nullptr, false},
    {".kiro/skills", ".kiro/agents", ".kiro/steering", "AGENTS.md", nullptr, ".kiro/hooks", nullptr, true},
    {".github/skills", ".github/agents", ".github/instructions", ".github/copilot-instructions.md", nullptr,
     ".github/hooks", ".github/prompts", true},
    {".agents/skills", ".agents/agents", ".agents/rules", "AGENTS.md", ".agents/hooks.json", nullptr, nullptr, true},
    {".grok/skills", ".grok/agents", ".grok/rules", "AGENTS.md", nullptr, ".grok/hooks", ".grok/commands", true},
}};

// Whether only the last component of the relative path names the target
// (so "group/pdf" lands as "pdf"), rather than the whole relative path.
bool uses_leaf_name(ToolId tool, CapabilityKind kind) {
    // Where the leaf name is used, "a/pdf" and "b/pdf" get the same target path; elsewhere the
    // subfolders keep them apart.
    switch (kind) {
        case CapabilityKind::Skill:
            return tool == ToolId::Claude || tool == ToolId::Kiro || tool == ToolId::Copilot ||
                   tool == ToolId::Antigravity;
        case CapabilityKind::Agent:
            return tool == ToolId::Codex || tool == ToolId::Cursor || tool == ToolId::Kiro ||
                   tool == ToolId::Copilot || tool == ToolId::Grok;
        case CapabilityKind::Command: return tool == ToolId::Grok;
        default: return false;
    }
}

}  // namespace

std::optional<ProjectionMode> ResolvedAdapter::projection_mode_for(ToolId tool, CapabilityKind kind) {
    // Has to be answered before the lookup, as the table has no column for this kind.
    if (kind == CapabilityKind::Mcp) return std::nullopt;
    return mode_table[static_cast<std::size_t>(tool)][static_cast<std::size_t>(kind)];
}

// The pointer leads into this adapter, so it holds only while the adapter lives and its paths are
// unchanged. Hooks get null even for a tool with a hook mode, since their places are hooks_file
// and hooks_dir; target_path_for therefore gives nothing for a hook.
const fs::path* ResolvedAdapter::folder_for(CapabilityKind kind) const {
    // An adapter without folders (one that is unusable) places nothing.
    auto folder = [](const fs::path& p) { return p.empty() ? nullptr : &p; };
    switch (kind) {
        case CapabilityKind::Skill: return folder(skills);
        case CapabilityKind::Agent: return folder(agents);
        case CapabilityKind::Rule: return folder(rules);
        case CapabilityKind::Command: return commands ? &*commands : nullptr;
        case CapabilityKind::Hook:
        case CapabilityKind::Mcp: return nullptr;
    }
    return nullptr;
}

std::optional<fs::path> ResolvedAdapter::target_path_for(const CapabilityItem& item) const {
    auto text = target_text_for(item.kind, item.relative_path.native());
    if (!text) return std::nullopt;
    return fs::path(std::move(*text));
}

std::optional<std::string> ResolvedAdapter::target_text_for(CapabilityKind kind, std::string_view rel) const {
    const fs::path* folder = folder_for(kind);
    if (!folder) return std::nullopt;
    // Relative paths come back from the UI: one that is absolute or climbs
    // would otherwise join to a path outside the tool's folder.
    if (!paths::is_safe_relative(rel)) return std::nullopt;

    const bool leaf = uses_leaf_name(tool, kind);
    const bool renamed = projection_mode_for(tool, kind) == ProjectionMode::CodexAgentToml ||
                         (tool == ToolId::Grok && kind == CapabilityKind::Rule) ||
                         (tool == ToolId::Copilot && (kind == CapabilityKind::Agent || kind == CapabilityKind::Rule));
    // Declared outside the branch because text may view its characters, and they must last until
    // the join below.
    fs::path name;
    std::string_view text;
    if (!renamed) {
        // The relative text itself, or its last component.
        text = rel;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "pdf" stays whole; for
        // "group/pdf" the slash is at 5 and the text from 6 on is "pdf".
        if (leaf) text = text.substr(text.rfind('/') + 1);
    } else {
        const fs::path relative(rel);
        name = leaf ? relative.filename() : relative;
        // Swaps the last extension or adds one: "review.md" becomes "review.toml".
        if (projection_mode_for(tool, kind) == ProjectionMode::CodexAgentToml) name.replace_extension(".toml");
        // Only .mdc is changed, and the subfolder stays because this case uses no leaf name:
        // "web/css.mdc" becomes "web/css.md".
        if (tool == ToolId::Grok && kind == CapabilityKind::Rule && name.extension() == ".mdc")
            name.replace_extension(".md");
        if (tool == ToolId::Copilot && kind == CapabilityKind::Agent) {
            // The name is already a leaf here, so "team/review.md" ends as "review.agent.md".
            name = name.stem().string() + ".agent.md";
        } else if (tool == ToolId::Copilot && kind == CapabilityKind::Rule) {
            // Rules keep their subfolder, so the parent is put back before the new name:
            // "web/css.md" becomes "web/css.instructions.md". With no parent, the empty path adds
            // nothing.
            name = name.parent_path() / (name.stem().string() + ".instructions.md");
        }
        text = name.native();
    }
    // The folder joined with the name as `/` joins them, built as one text:
    // every item of every inspection and plan comes this way.
    const std::string& base = folder->native();
    std::string joined;
    joined.reserve(base.size() + 1 + text.size());
    joined = base;
    // A folder configured with a trailing slash gets no second one, so the same item has the same
    // text either way.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined += text;
    return joined;
}

// One relative path among the tool's settings makes the whole adapter unusable, and only the first
// one's message is kept. The early return leaves the folders empty, which is what makes folder_for
// answer null for each kind.
ResolvedAdapter resolve(const Settings& settings, ToolId tool) {
    const ToolSettings& t = settings.tools.get(tool);
    ResolvedAdapter a;
    a.tool = tool;
    if (auto relative = settings::relative_tool_paths(tool, t); !relative.empty()) {
        a.unusable = relative.front().message();
        return a;
    }
    auto configured = [](const std::optional<fs::path>& p) -> std::optional<fs::path> {
        if (!p) return std::nullopt;
        return settings::configured_path(*p);
    };
    a.skills = settings::configured_path(t.skills_path);
    a.agents = settings::configured_path(t.agents_path);
    a.rules = settings::configured_path(t.rules_path);
    a.instructions = t.instructions_path ? configured(t.instructions_path) : settings::default_instructions_path(tool);
    // The one optional path with no fallback: left unset in the settings, it stays unset in the
    // adapter.
    a.hooks_file = configured(t.hooks_file);
    // The fresh-install hooks folder doubles as the fallback: only Kiro,
    // Copilot and Grok have one.
    a.hooks_dir = t.hooks_dir ? configured(t.hooks_dir) : ToolSettings::defaults_for(tool).hooks_dir;
    a.commands = t.commands_path ? configured(t.commands_path) : settings::default_commands_path(tool);
    a.enabled = t.enabled;
    a.hooks_enabled = t.hooks_enabled;
    return a;
}

// Takes nothing from the user's settings: the project folder and the tool's row decide everything.
// The path is normalised before it is judged, while the message shows it as it was given.
ResolvedAdapter create_workspace_adapter(ToolId tool, const fs::path& given) {
    const fs::path project(path_compare::normal_text(given));
    if (!project.is_absolute()) {
        ResolvedAdapter a;
        a.tool = tool;
        a.unusable = "Workspace folder \"" + paths::display(given) + "\" is not an absolute path";
        return a;
    }
    const WorkspaceRow& r = workspace_table[static_cast<std::size_t>(tool)];
    // Keeps a null column as an absent path; joining it would otherwise build a path from a null
    // pointer.
    auto under = [&](const char* rel) -> std::optional<fs::path> {
        if (!rel) return std::nullopt;
        return project / rel;
    };
    ResolvedAdapter a;
    a.skills = project / r.skills;
    a.agents = project / r.agents;
    a.rules = project / r.rules;
    a.instructions = under(r.instructions);
    a.hooks_file = under(r.hooks_file);
    a.hooks_dir = under(r.hooks_dir);
    a.commands = under(r.commands);
    // A row that is switched off still has its folders filled in, so target paths can be asked
    // for; only the two flags tell callers that the tool is off in projects.
    a.enabled = r.switched_on;
    a.hooks_enabled = r.switched_on;
    a.tool = tool;
    return a;
}

}  // namespace velmont_core::adapter_registry
