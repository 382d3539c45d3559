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

// ---- the library and its projection ----

export interface ScanError {
  path: string;
  message: string;
}

/** A library skill that its source's skills lock file records. */
export interface LibraryLockedSkill {
  itemId: string;
  name: string;
  source: string;
  sourceType: string;
  sourceId: string;
  destSubpath: string;
}

export interface ScanResult {
  items: CapabilityItem[];
  errors: ScanError[];
  lockedSkills: LibraryLockedSkill[];
}

/** The projection state of one item in one tool. */
export interface ToolCapabilityState {
  tool: ToolId;
  itemId: string;
  targetPath: string;
  state: LinkState;
  currentLinkTarget: string | null;
  /**
   * Where the item's source, followed through its links, meets the target: the tool reads the
   * library's own item there ("enabled"), or the two overlap ("foreign_file"); nothing is written
   * there. Sent only where it is met, so thousands of states carry no key for it.
   */
  sourceLeadsTo?: string;
}

export interface AdapterStatus {
  tool: ToolId;
  available: boolean;
  unavailableReason: string | null;
}

export interface InspectResult {
  states: ToolCapabilityState[];
  adapterStatuses: AdapterStatus[];
}

/** What the tools' own user-level folders hold. */
export interface InstalledToolInventory {
  items: CapabilityItem[];
  states: ToolCapabilityState[];
  errors: ScanError[];
}

/** One entry of a project's skills lock file. */
export interface LockedSkill {
  itemId: string;
  name: string;
  source: string;
  sourceType: string;
}

export interface WorkspaceInventory {
  items: CapabilityItem[];
  states: ToolCapabilityState[];
  errors: ScanError[];
  lockedSkills: LockedSkill[];
}

export type OperationKind =
  | "create_link"
  | "remove_link"
  | "replace_link"
  | "create_managed_copy"
  | "remove_managed_copy"
  | "replace_managed_copy"
  | "sync_json_section"
  | "clear_json_section"
  | "skip_conflict";

/** Sent back to `cmd_apply` exactly as the planner wrote it. */
export interface PlannedOperation {
  tool: ToolId;
  itemId: string;
  targetRoot: string;
  targetPath: string;
  sourcePath: string | null;
  kind: OperationKind;
  reason: string;
  force: boolean;
  contentTransform: string | null;
}

export interface ApplyError {
  operation: PlannedOperation;
  message: string;
  code: string;
}

export interface ApplyResult {
  created: number;
  removed: number;
  replaced: number;
  refreshed: number;
  skipped: number;
  errors: ApplyError[];
  /** What the user should know of what was done, such as where an edited copy was kept. */
  notes?: string[];
}

/** The payload of "apply-progress", sent after each operation of one apply. */
export interface ApplyProgressEvent {
  applyId: string;
  operationIndex: number;
  totalOperations: number;
  operation: PlannedOperation;
  success: boolean;
  error: ApplyError | null;
}

export type HookSyncOutcome = "wrote" | "removed" | "no_op";

export interface SyncError {
  path: string;
  code: string;
  message: string;
}

/** What a resync or a watcher round left undone: its answer, and a round's "sources-changed". */
export interface RoundReport {
  failures: SyncError[];
}

export interface SyncRulesResult {
  outcome: HookSyncOutcome;
  errors: SyncError[];
}

export interface SyncHooksResult {
  outcome: HookSyncOutcome;
  notes: string[];
  errors: SyncError[];
}

export interface ScaffoldResult {
  written: number;
  skipped: number;
  replaced: number;
  errors: string[];
  destinationRoot: string;
}

// ---- suites ----

export interface SuiteCapabilityRef {
  cap: string;
  source: SourceRef | null;
}

export interface AgentSpec {
  emoji: string | null;
  instructions: string | null;
  requiredClis: string[];
}

export interface SuiteDefinition {
  id: string;
  name: string;
  description: string | null;
  capabilities: SuiteCapabilityRef[];
  isBase: boolean;
  // Left out, not null, when the suite has none.
  agent?: AgentSpec;
  createdAt: string;
  updatedAt: string;
}

/** One item of one tool that a bound suite (or the base suite) owns. */
export interface SuiteOwnership {
  tool: ToolId;
  itemId: string;
  suiteId: string;
  suiteName: string;
  fromBase: boolean;
}

export interface ApplySuiteResult {
  applyResult: ApplyResult;
  ruleSync: SyncRulesResult;
  hookSync: SyncHooksResult;
  skippedStale: number;
  skippedAbsentSource: number;
  suite: SuiteDefinition;
  manualItemIds: string[];
}

// ---- workspaces and usage ----

export interface WorkspaceTarget {
  id: string;
  label: string;
  dir: string;
  lastUsedAt: string;
}

export interface WorkspaceTargetsState {
  workspaceTargets: WorkspaceTarget[];
  workspaceActiveId: string | null;
}

export interface UsageToolBucket {
  sourceTool: string;
  executionCount: number;
  successCount: number;
  failureCount: number;
  lastUsedAt: string | null;
}

export interface UsageStats {
  capabilityId: string;
  executionCount: number;
  successCount: number;
  failureCount: number;
  lastUsedAt: string | null;
  toolBuckets: UsageToolBucket[];
}

// ---- the palette ----

/** The mode the palette opens in, set by the hot key that opened it. */
export type PaletteLaunchMode = "deck" | "allResources" | "skills" | "commands";

/** Exactly one of the two is true. */
export interface PasteOutcome {
  pasted: boolean;
  needsPermission: boolean;
}

// ---- starred skills and installs ----

export interface SkillFavorite {
  provider: string;
  id: string;
  slug: string;
  name: string;
  source: string;
  installRef: string;
  githubUrl: string | null;
  pageUrl: string | null;
  starredAt: string;
}

export interface SkillFavoritesState {
  favorites: SkillFavorite[];
}

export type InstallScope = "workspace" | "library";

/** What the install window was opened for; with `update` it updates one installed skill. */
export interface InstallContext {
  workspaceId?: string | null;
  workspaceLabel?: string | null;
  update?: {
    provider: string;
    installRef: string;
    name: string;
    scope: InstallScope;
    sourceId?: string | null;
    destSubpath?: string | null;
    slug?: string | null;
  } | null;
}

/** One message of an install or update call's channel; "done" comes once, last. */
export type SkillInstallEvent =
  | { kind: "line"; stream: string; text: string }
  | { kind: "done"; ok: boolean; cancelled: boolean };

// ---- command-line tools ----

export interface CliCommand {
  program: string;
  args: string[];
}

/** One tool of the catalog agents may require. */
export interface CliTool {
  id: string;
  name: string;
  category: string;
  installUrl: string;
  check: CliCommand;
  auth?: CliCommand | null;
}

export type CliAuthState = "authed" | "notAuthed" | "unknown" | "notApplicable";

export interface CliToolStatus {
  id: string;
  installed: boolean;
  /** The first line of the tool's output. */
  version: string | null;
  auth: CliAuthState;
  message: string | null;
}

// ---- the skills directory ----

export interface SkillSearchHit {
  id: string;
  skillId: string;
  name: string;
  source: string;
  installs: number;
  installRef: string;
  githubUrl: string | null;
  pageUrl: string | null;
}

export interface SkillCliStatus {
  available: boolean;
  version: string | null;
  message: string | null;
}

// ---- sessions ----

export type UsageDateRange = "today" | "last7Days" | "last30Days" | "last90Days" | "allTime";

export interface SessionSummary {
  sessionKey: string;
  tool: ToolId;
  title: string;
  workspace: string | null;
  gitBranch: string | null;
  model: string | null;
  startedAt: string | null;
  updatedAt: string | null;
  messageCount: number;
  sourcePath: string;
}

export interface SessionMessage {
  role: "user" | "assistant" | "tool" | "system";
  text: string;
  toolName: string | null;
  timestamp: string | null;
}

// ---- usage statistics and tracing ----

export interface UsageDashboardOverview {
  totalEvents: number;
  terminalEvents: number;
  resolvedEvents: number;
  unresolvedEvents: number;
  tracedCapabilities: number;
  installedCountable: number;
  unusedCountable: number;
}

export interface UsageTopRow {
  capabilityId: string;
  name: string;
  kind: CapabilityKind;
  sourceLabel: string;
  relativePath: string;
  capabilityScope: "global" | "workspace";
  workspaceRoot: string | null;
  executionCount: number;
  lastUsedAt: string | null;
  toolBuckets: UsageToolBucket[];
}

export interface UsageUnusedRow {
  capabilityId: string;
  name: string;
  kind: CapabilityKind;
  sourceLabel: string;
  relativePath: string;
}

export interface UsageDashboard {
  overview: UsageDashboardOverview;
  byKind: { kind: string; executionCount: number }[];
  bySourceTool: { sourceTool: string; executionCount: number }[];
  byDay: { day: string; executionCount: number }[];
  topCapabilities: UsageTopRow[];
  todayTopCapabilities: UsageTopRow[];
  unusedCapabilities: UsageUnusedRow[];
  byWorkspace: { workspace: string; executionCount: number }[];
}

export interface UsageToolTracingDiagnostic {
  tool: ToolId;
  hookInstalled: boolean;
  lastCapturedAt: string | null;
  resolvedEventCount: number;
  unresolvedEventCount: number;
}

export interface UsageTracingStatus {
  enabled: boolean;
  collectorRunning: boolean;
  collectorPort: number;
  dbPath: string | null;
  supportedTools: ToolId[];
  storedEventCount: number;
  resolvedEventCount: number;
  unresolvedEventCount: number;
  toolDiagnostics: UsageToolTracingDiagnostic[];
  /** What holds the collector's port while this home's collector does not answer there; null when nothing else does. */
  portHeldBy: "anotherProgram" | "anotherVelmontDeck" | null;
}

export interface UsageTracerHooksSyncResult {
  status: UsageTracingStatus;
  syncedTools: ToolId[];
}
