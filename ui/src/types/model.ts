// Wire shapes shared by every view. Keys and enumeration strings are exactly what the native
// side reads and writes; optional paths travel as null, never as a missing key.

export const TOOL_IDS = [
  "codex",
  "claude",
  "cursor",
  "openclaw",
  "openstandard",
  "kiro",
  "copilot",
  "antigravity",
  "grok",
] as const;
export type ToolId = (typeof TOOL_IDS)[number];

export const CAPABILITY_KINDS = ["skill", "agent", "rule", "hook", "command", "mcp"] as const;
export type CapabilityKind = (typeof CAPABILITY_KINDS)[number];

export type LinkState =
  | "enabled"
  | "disabled"
  | "broken"
  | "stale"
  | "foreign_file"
  | "foreign_link";

export const COLOR_SCHEMES = ["system", "light", "dark"] as const;
export type ColorScheme = (typeof COLOR_SCHEMES)[number];

export interface SourceRef {
  relHome: string;
  folder: string;
}

export interface CapabilityItem {
  id: string;
  kind: CapabilityKind;
  name: string;
  sourcePath: string;
  relativePath: string;
  sourceId: string;
  sourceLabel: string;
  source: SourceRef;
  valid: boolean;
  validationErrors: string[];
}

export interface SourceConfig {
  id: string;
  label: string;
  path: string;
}

export interface EditorPref {
  // The UI writes "default", "vscode", "cursor" or "custom"; the native side keeps any text.
  kind: string;
  customApp: string | null;
}

export interface PaletteQuickSearchShortcuts {
  allResources: string;
  skills: string;
  commands: string;
}

export interface SkillsConfig {
  enabled: boolean;
  favoritesPath: string | null;
}

export interface TelemetryConfig {
  enabled: boolean;
}

export interface UsageTracingConfig {
  enabled: boolean;
  captureTools: ToolId[];
  retentionDays: number;
  collectorPort: number;
  collectorToken: string;
}

export interface MainWindowState {
  width: number;
  height: number;
  x: number | null;
  y: number | null;
}

export interface ToolSettings {
  enabled: boolean;
  skillsPath: string;
  agentsPath: string;
  rulesPath: string;
  instructionsPath: string | null;
  hooksEnabled: boolean;
  hooksFile: string | null;
  hooksDir: string | null;
  commandsPath: string | null;
}

export type ToolsSettings = Record<ToolId, ToolSettings>;

export interface Settings {
  sources: SourceConfig[];
  sharedRoot: string;
  suitesPath: string | null;
  cliToolsPath: string | null;
  watcherEnabled: boolean;
  watcherForceMigrated: boolean;
  codexAgentsPathMigrated: boolean;
  antigravitySkillsPathMigrated: boolean;
  kiroRulesAgentsMdMigrated: boolean;
  editor: EditorPref;
  colorScheme: ColorScheme;
  paletteShortcut: string;
  paletteQuickSearchShortcuts: PaletteQuickSearchShortcuts;
  pasteIntoFocused: boolean;
  skills: SkillsConfig;
  telemetry: TelemetryConfig;
  usageTracing: UsageTracingConfig;
  mainWindow: MainWindowState | null;
  tools: ToolsSettings;
}

// The rejection of a failed command.
export interface IpcError {
  code: string;
  message: string;
  details: unknown;
}
