// Small, valid wire values for tests; each takes the fields a test cares about.

import {
  TOOL_IDS,
  type CapabilityItem,
  type Settings,
  type SessionSummary,
  type SkillFavorite,
  type SuiteDefinition,
  type ToolId,
  type ToolSettings,
} from "../types/model";

export function toolSettings(enabled: boolean): ToolSettings {
  return {
    enabled,
    skillsPath: "~/.tool/skills",
    agentsPath: "~/.tool/agents",
    rulesPath: "~/.tool/rules",
    instructionsPath: null,
    hooksEnabled: false,
    hooksFile: null,
    hooksDir: null,
    commandsPath: null,
  };
}

/** Default-like settings with only the given tools enabled. */
export function settingsWith(enabled: readonly ToolId[], over: Partial<Settings> = {}): Settings {
  const tools = Object.fromEntries(TOOL_IDS.map((t) => [t, toolSettings(enabled.includes(t))])) as Settings["tools"];
  return {
    sources: [{ id: "shared", label: "Shared", path: "/home/u/.velmont" }],
    sharedRoot: "/home/u/.velmont",
    suitesPath: null,
    cliToolsPath: null,
    watcherEnabled: true,
    watcherForceMigrated: true,
    codexAgentsPathMigrated: true,
    antigravitySkillsPathMigrated: true,
    kiroRulesAgentsMdMigrated: true,
    editor: { kind: "default", customApp: null },
    colorScheme: "system",
    paletteShortcut: "Cmd+Alt+A",
    paletteQuickSearchShortcuts: { allResources: "Cmd+Alt+Ctrl+A", skills: "Cmd+Alt+Ctrl+S", commands: "Cmd+Alt+Ctrl+C" },
    pasteIntoFocused: false,
    skills: { enabled: true, favoritesPath: null },
    telemetry: { enabled: false },
    usageTracing: { enabled: false, captureTools: [], retentionDays: 30, collectorPort: 0, collectorToken: "" },
    mainWindow: null,
    tools,
    ...over,
  };
}

const KIND_FOLDERS = { skill: "skills", agent: "agents", rule: "rules", hook: "hooks", command: "commands", mcp: "mcp" };

/** A capability of the shared source: `item("skill", "review")` is "skill:review". */
export function item(kind: CapabilityItem["kind"], rel: string, over: Partial<CapabilityItem> = {}): CapabilityItem {
  return {
    id: `${kind}:${rel}`,
    kind,
    name: rel.replace(/\.md$/, "").split("/").pop() ?? rel,
    sourcePath: `/home/u/.velmont/${KIND_FOLDERS[kind]}/${rel}`,
    relativePath: rel,
    sourceId: "shared",
    sourceLabel: "Shared",
    source: { relHome: ".velmont", folder: ".velmont" },
    valid: true,
    validationErrors: [],
    ...over,
  };
}

/** A starred skill whose id, slug and name are `id`. */
export function favorite(id: string, over: Partial<SkillFavorite> = {}): SkillFavorite {
  return {
    provider: "quillery",
    id,
    slug: id,
    name: id,
    source: `acme/${id}`,
    installRef: `acme/skills@${id}`,
    githubUrl: null,
    pageUrl: null,
    starredAt: "2025-01-01T00:00:00Z",
    ...over,
  };
}

/** A stored suite named by its id, without references. */
export function suite(id: string, over: Partial<SuiteDefinition> = {}): SuiteDefinition {
  return {
    id,
    name: id,
    description: null,
    capabilities: [],
    isBase: false,
    createdAt: "2024-05-01T00:00:00Z",
    updatedAt: "2024-05-01T00:00:00Z",
    ...over,
  };
}

/** A listed Claude session titled by its key, with nothing else known. */
export function session(key: string, over: Partial<SessionSummary> = {}): SessionSummary {
  return {
    sessionKey: key,
    tool: "claude",
    title: key,
    workspace: null,
    gitBranch: null,
    model: null,
    startedAt: null,
    updatedAt: null,
    messageCount: 0,
    sourcePath: `/home/u/.claude/projects/${key}.jsonl`,
    ...over,
  };
}
