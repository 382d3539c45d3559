// Words, colours and keys that every view uses for the same things.

import {
  TOOL_IDS,
  type CapabilityItem,
  type CapabilityKind,
  type EditorPref,
  type LinkState,
  type Settings,
  type ToolId,
} from "../types/model";

export const TOOL_LABELS: Record<ToolId, string> = {
  codex: "Codex",
  claude: "Claude",
  cursor: "Cursor",
  openclaw: "OpenClaw",
  openstandard: "OpenStandard",
  kiro: "Kiro",
  copilot: "Copilot",
  antigravity: "Antigravity",
  grok: "Grok",
};

/** Every tool list and every Manager column follows this order. */
export const TOOL_ORDER: readonly ToolId[] = TOOL_IDS;

/** The columns of every workspace view, whatever the settings say. */
export const WORKSPACE_TOOLS: readonly ToolId[] = TOOL_IDS.filter(
  (t) => t !== "openclaw" && t !== "openstandard",
);

export function isToolId(value: string): value is ToolId {
  return (TOOL_IDS as readonly string[]).includes(value);
}

export function enabledTools(settings: Pick<Settings, "tools">): ToolId[] {
  return TOOL_ORDER.filter((t) => settings.tools[t]?.enabled === true);
}

export const KIND_LABELS: Record<CapabilityKind, string> = {
  skill: "Skills",
  agent: "Agents",
  rule: "Rules",
  hook: "Hooks",
  command: "Commands",
  mcp: "MCP · bundle only",
};

export const KIND_SINGULAR: Record<CapabilityKind, string> = {
  skill: "Skill",
  agent: "Agent",
  rule: "Rule",
  hook: "Hook",
  command: "Command",
  mcp: "MCP",
};

/** mcp items are listed and filtered but never toggled. */
export const PROJECTABLE_KINDS: readonly CapabilityKind[] = ["skill", "agent", "rule", "hook", "command"];

/** What a tool's cell of a kind that is never projected says, in its tooltip. */
export const NOT_PROJECTED_NOTE: Partial<Record<CapabilityKind, string>> = {
  mcp: "MCP servers are not written into the tools: they travel only in agent bundles",
};

export const KIND_COLORS: Record<CapabilityKind, string> = {
  skill: "var(--primary)",
  agent: "var(--kind-agent)",
  rule: "var(--success)",
  hook: "var(--warning)",
  command: "var(--kind-command)",
  mcp: "var(--muted-foreground)",
};

const STATE_NOTES: Partial<Record<LinkState, string>> = {
  broken: "Broken link",
  stale: "Stale copy",
  foreign_file: "A real file blocks this target",
  foreign_link: "Owned by another source",
};

export function stateNote(state: LinkState): string | null {
  return STATE_NOTES[state] ?? null;
}

/** The palette records its own uses under this tool name. */
export const PALETTE_USAGE_SOURCE = "velmont-deck";

export function usageSourceLabel(tool: string): string {
  if (tool === PALETTE_USAGE_SOURCE) return "Palette";
  return isToolId(tool) ? TOOL_LABELS[tool] : tool;
}

const CELL_SEPARATOR = "::";

/** Ids of capabilities found in a workspace carry this prefix inside the UI. */
export const WORKSPACE_ID_PREFIX = "ws::";

/** Names one capability in one tool in every map of the Manager. */
export function cellKey(tool: ToolId, itemId: string): string {
  return `${tool}${CELL_SEPARATOR}${itemId}`;
}

/** The tool of a cell key: item ids may themselves hold "::", so only the first one counts. */
export function cellTool(key: string): string {
  const at = key.indexOf(CELL_SEPARATOR);
  return at < 0 ? key : key.slice(0, at);
}

/** The source id of the built-in usage-tracer hooks. */
export const SETTINGS_MANAGED_SOURCE_ID = "velmont-deck";

/** The built-in usage-tracer hooks: never toggled, never put into a suite. */
export function isSettingsManaged(item: Pick<CapabilityItem, "sourceId">): boolean {
  return item.sourceId === SETTINGS_MANAGED_SOURCE_ID;
}

export function fileToOpen(item: Pick<CapabilityItem, "kind" | "sourcePath">): string {
  switch (item.kind) {
    case "skill":
      return `${item.sourcePath}/SKILL.md`;
    case "hook":
      return item.sourcePath.endsWith(".json") ? item.sourcePath : `${item.sourcePath}/hook.json`;
    default:
      return item.sourcePath;
  }
}

/** The application to open files with; null lets the system's file association choose. */
export function editorToOpenWith(editor: EditorPref): string | null {
  switch (editor.kind) {
    case "vscode":
      return "Visual Studio Code";
    case "cursor":
      return "Cursor";
    case "custom": {
      const app = editor.customApp?.trim() ?? "";
      return app === "" ? null : app;
    }
    default:
      return null;
  }
}

const dateTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });

export function formatDateTime(stamp: string): string {
  const ms = Date.parse(stamp);
  return Number.isNaN(ms) ? stamp : dateTimeFormat.format(ms);
}

/** "1 source", "2 sources": the word with "s" appended unless n is 1. */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}
