// A native side that answers the Manager's commands from a small library (made of the values
// in ./fixtures), for the Manager's state and views. Each answer can be replaced per test.

import type {
  InspectResult,
  InstalledToolInventory,
  LinkState,
  PlannedOperation,
  ScanResult,
  Settings,
  ToolCapabilityState,
  ToolId,
  WorkspaceInventory,
} from "../types/model";
import type { Notices } from "../shared/notices";
import { byCommand, installFakeDeck, type FakeDeck, type PostedMessage } from "./fakeDeck";
import { settingsWith } from "./fixtures";

export function state(tool: ToolId, itemId: string, linkState: LinkState = "disabled"): ToolCapabilityState {
  return { tool, itemId, targetPath: `/home/${tool}/${itemId}`, state: linkState, currentLinkTarget: null };
}

export function operation(tool: ToolId, itemId: string): PlannedOperation {
  return {
    tool,
    itemId,
    targetRoot: `/home/${tool}`,
    targetPath: `/home/${tool}/${itemId}`,
    sourcePath: `/lib/${itemId}`,
    kind: "create_link",
    reason: "Enable",
    force: false,
    contentTransform: null,
  };
}

// What the native planner does with each state, not wanted and wanted (links and copies alike).
const PLANNED: Record<LinkState, [PlannedOperation["kind"] | null, PlannedOperation["kind"] | null]> = {
  enabled: ["remove_link", null],
  disabled: [null, "create_link"],
  broken: ["remove_link", "replace_link"],
  stale: ["remove_managed_copy", "replace_managed_copy"],
  foreign_file: [null, "skip_conflict"],
  foreign_link: ["skip_conflict", "replace_link"],
};

/** A `cmd_plan` that plans the states `lib` inspects as the native planner does: an item missing from the map is off. */
export function planner(lib: Pick<Native, "inspect">) {
  return (args: unknown): PlannedOperation[] => {
    const { toolId, desiredEnabledByItemId } = (
      args as { input: { toolId: ToolId; desiredEnabledByItemId: Record<string, boolean> } }
    ).input;
    return lib.inspect.states.flatMap((s) => {
      const kind = s.tool === toolId && PLANNED[s.state][desiredEnabledByItemId[s.itemId] ? 1 : 0];
      return kind ? [{ ...operation(toolId, s.itemId), kind }] : [];
    });
  };
}

export interface Native {
  settings: Settings;
  scan: ScanResult;
  inspect: InspectResult;
  installed: InstalledToolInventory;
  workspace: WorkspaceInventory;
}

export function native(parts: Partial<Native> = {}): Native {
  return {
    settings: settingsWith(["codex", "claude"]),
    scan: { items: [], errors: [], lockedSkills: [] },
    inspect: { states: [], adapterStatuses: [] },
    installed: { items: [], states: [], errors: [] },
    workspace: { items: [], states: [], errors: [], lockedSkills: [] },
    ...parts,
  };
}

export type Answers = Record<string, (args: unknown) => unknown>;

/**
 * Installs a native side that answers from `lib` (read at each call, so a test may change
 * it between calls) with `overrides` taking precedence. Every other command gets null.
 */
export function installNative(lib: Native, overrides: Answers = {}): FakeDeck & { args(cmd: string): unknown[] } {
  const answers: Answers = {
    cmd_load_settings: () => lib.settings,
    cmd_scan: () => lib.scan,
    cmd_inspect: () => lib.inspect,
    cmd_scan_installed_tools: () => lib.installed,
    cmd_scan_workspace: () => lib.workspace,
    cmd_suite_ownership: () => [],
    cmd_list_suites: () => [],
    cmd_list_tool_catalog: () => [],
    cmd_query_usage_stats: () => [],
    cmd_plan: () => [],
    cmd_apply: () => ({ created: 0, removed: 0, replaced: 0, refreshed: 0, skipped: 0, errors: [] }),
    cmd_sync_rules: () => ({ outcome: "no_op", errors: [] }),
    cmd_sync_hooks: () => ({ outcome: "no_op", notes: [], errors: [] }),
    ...overrides,
  };
  const deck = installFakeDeck({ handle: byCommand(answers) });
  const invocations = () => deck.posted.filter((m): m is PostedMessage => m.kind === "invoke");
  return { ...deck, args: (cmd) => invocations().filter((m) => m.cmd === cmd).map((m) => m.args) };
}

export interface RecordedNotices extends Notices {
  seen: ([kind: keyof Notices, text: string] | [kind: keyof Notices, text: string, description: string])[];
}

export function recordNotices(): RecordedNotices {
  const seen: RecordedNotices["seen"] = [];
  return {
    seen,
    success: (t) => seen.push(["success", t]),
    info: (t) => seen.push(["info", t]),
    message: (t) => seen.push(["message", t]),
    warning: (t) => seen.push(["warning", t]),
    error: (t, d) => seen.push(d === undefined ? ["error", t] : ["error", t, d]),
  };
}
