#pragma once
// Where each kind of capability goes in one tool and in which form: the
// user-scope adapter from the settings and the project-scope adapter from a
// project folder. Every tool is the same plain record; all per-tool
// behaviour lives in fixed tables.

#include <filesystem>
#include <optional>

#include "model/capability.hpp"
#include "model/ids.hpp"
#include "settings/settings.hpp"

namespace velmont_core::adapter_registry {

namespace fs = std::filesystem;

enum class ProjectionMode {
    Link,
    ManagedCopy,
    // A managed copy converted from the agent's Markdown to Codex TOML.
    CodexAgentToml,
    // Listed in the managed rules block of the instruction file.
    InstructionBlock,
    JsonHooks,
    KiroHookFiles,
    CopilotHookFiles,
    GrokHookFiles,
};

struct ResolvedAdapter {
    fs::path skills;
    fs::path agents;
    fs::path rules;
    std::optional<fs::path> instructions;
    std::optional<fs::path> hooks_file;
    std::optional<fs::path> hooks_dir;
    // None: the tool takes no commands in this scope.
    std::optional<fs::path> commands;
    bool enabled = false;
    bool hooks_enabled = false;
    ToolId tool = ToolId::Codex;
    // Why the tool takes nothing in this scope: a configured path that is
    // not absolute, so that its folder would be read from wherever the
    // program runs. The adapter then has no folder or file and is off.
    std::optional<std::string> unusable;

    // None: the kind is not projected into the tool at all (MCP servers
    // never are). Depends on the tool and kind only.
    static std::optional<ProjectionMode> projection_mode_for(ToolId tool, CapabilityKind kind);

    // The folder that receives placed items of a kind: skills, agents,
    // rules, commands (when the adapter has one); null for hooks and MCP,
    // and for every kind of an unusable adapter.
    const fs::path* folder_for(CapabilityKind kind) const;

    // Where the item lands in this adapter's folders. None for hooks and
    // MCP servers, for commands without a commands folder, and for a
    // relative path that is empty, absolute or has an empty, "." or ".."
    // component, so nothing can climb out of a tool's folder.
    std::optional<fs::path> target_path_for(const CapabilityItem& item) const;
    // The same place as text, for an item of `kind` whose relative path is
    // `relative`: for checks that only compare it.
    std::optional<std::string> target_text_for(CapabilityKind kind, std::string_view relative) const;

    bool operator==(const ResolvedAdapter&) const = default;
};

// From the tool's record in the settings, each path as configured_path
// takes it ("~/" expanded, in normal form). A tool with a path that is not
// absolute gets an unusable adapter.
ResolvedAdapter resolve(const Settings& settings, ToolId tool);

// The fixed per-tool folders inside a project folder (which need not
// exist); the switches are fixed per tool, not taken from the settings. A
// project folder that is not absolute gives an unusable adapter.
ResolvedAdapter create_workspace_adapter(ToolId tool, const fs::path& project);

}  // namespace velmont_core::adapter_registry

namespace velmont_core {
using adapter_registry::ProjectionMode;
using adapter_registry::ResolvedAdapter;
}  // namespace velmont_core
