// The Manager's state: the library against the tools, the on/off changes the user stages per
// cell, the take-over question for real files, and Apply, tool by tool. Every load replaces
// the whole picture and drops what was staged; the matrix draws from it.

import { errorText, invoke as bridgeInvoke, JsonText } from "../../ipc/bridge";
import { startupMark } from "../../ipc/startupTiming";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { stagedOperations, standsOn } from "../../shared/stagedPlan";
import { createStore, type Store } from "../../shared/store";
import {
  TOOL_LABELS,
  WORKSPACE_ID_PREFIX,
  WORKSPACE_TOOLS,
  cellKey,
  cellTool,
  enabledTools,
  isSettingsManaged,
} from "../../shared/vocabulary";
import type {
  AdapterStatus,
  ApplyResult,
  ApplySuiteResult,
  CapabilityItem,
  InspectResult,
  InstalledToolInventory,
  PlannedOperation,
  ScanError,
  ScanResult,
  Settings,
  SuiteOwnership,
  SyncHooksResult,
  SyncRulesResult,
  ToolCapabilityState,
  ToolId,
  UsageStats,
  WorkspaceInventory,
} from "../../types/model";
import { countFailures, managerApplyNotice, type ApplyTotals } from "./applyNotice";

export type ManagerScope = "global" | "workspace" | "suite";

export interface ManagerColumn {
  id: ToolId;
  label: string;
}

export interface ManagerData {
  settings: Settings;
  items: CapabilityItem[];
  scanErrors: ScanError[];
  result: { states: ToolCapabilityState[]; adapterStatuses: AdapterStatus[] };
}

export interface CellOwner {
  suiteId: string;
  suiteName: string;
  fromBase: boolean;
}

/** A skill installed through the skills directory; library skills also name their source. */
export interface LockEntry {
  name: string;
  source: string;
  sourceId?: string;
  destSubpath?: string;
}

export interface Conflict {
  toolLabel: string;
  name: string;
  targetPath: string;
}

export interface ManagerSnapshot {
  status: "loading" | "ready" | "error";
  error: string;
  data: ManagerData | null;
  /** The workspace whose inventory `data` holds; null for the global library. */
  workspaceId: string | null;
  currentMap: ReadonlyMap<string, ToolCapabilityState>;
  /**
   * The wanted flag of each cell the user changed, and of no other: a cell not in it is
   * wanted as it stands (see `wantedOf`). A toggle then costs the size of this, not of the
   * library.
   */
  staged: ReadonlyMap<string, boolean>;
  /** The staged cells in the order of the states. */
  pendingKeys: readonly string[];
  scope: ManagerScope;
  readOnly: boolean;
  tools: readonly ManagerColumn[];
  readOnlyItemIds: ReadonlySet<string>;
  settingsManagedItemIds: ReadonlySet<string>;
  ownership: ReadonlyMap<string, CellOwner>;
  lockedSkills: ReadonlyMap<string, LockEntry>;
  usageStats: ReadonlyMap<string, UsageStats>;
  watching: boolean;
  applying: boolean;
  progress: { done: number; total: number } | null;
  conflicts: Conflict[] | null;
}

export interface ManagerDeps {
  invoke: typeof bridgeInvoke;
  notices: Notices;
}

export interface ManagerState {
  store: Store<ManagerSnapshot>;
  /** Where the Manager's views raise their notices too. */
  notices: Notices;
  get(): ManagerSnapshot;
  refresh(): Promise<void>;
  /** The first global load, begun unless a load has already begun. */
  loadOnce(): Promise<void>;
  /** Settles once the latest load of the library has sent its inspection (or failed before). */
  inspectionSent(): Promise<void>;
  loadWorkspace(workspaceId: string): Promise<void>;
  setScope(scope: ManagerScope): void;
  /** Switches to suite scope when global data is at hand; reports whether it did. */
  enterSuiteScope(): Promise<boolean>;
  toggleWatching(flag: boolean): Promise<void>;
  setWatching(flag: boolean): void;
  /** Re-reads the settings held with the data, so a later whole-document save is current. */
  reloadSettings(): Promise<void>;
  toggle(tool: ToolId, itemId: string): void;
  toggleMany(tool: ToolId, itemIds: readonly string[], flag: boolean): void;
  stageStaleRefresh(tool: ToolId, itemId: string): void;
  resyncStaleBinding(tool: ToolId): Promise<void>;
  resetDesired(): void;
  setProgress(done: number, total: number): void;
  requestApply(): Promise<void>;
  resolveConflicts(force: boolean): Promise<void>;
  cancelConflicts(): void;
}

// Shared empty values, so an unchanged empty part keeps its identity between loads.
const EMPTY_MAP: ReadonlyMap<string, never> = new Map<string, never>();
const EMPTY_SET: ReadonlySet<string> = new Set();

function initialSnapshot(): ManagerSnapshot {
  return {
    status: "loading",
    error: "",
    data: null,
    workspaceId: null,
    currentMap: EMPTY_MAP,
    staged: EMPTY_MAP,
    pendingKeys: [],
    scope: "global",
    readOnly: false,
    tools: [],
    readOnlyItemIds: EMPTY_SET,
    settingsManagedItemIds: EMPTY_SET,
    ownership: EMPTY_MAP,
    lockedSkills: EMPTY_MAP,
    usageStats: EMPTY_MAP,
    watching: true,
    applying: false,
    progress: null,
    conflicts: null,
  };
}

const isOn = (state: ToolCapabilityState | undefined) => state?.state === "enabled";

/** The wanted flag of a cell: staged, or else as it stands; off for a cell with no state. */
export function wantedOf(s: Pick<ManagerSnapshot, "currentMap" | "staged">, key: string): boolean {
  return s.staged.get(key) ?? isOn(s.currentMap.get(key));
}

function currentMapOf(states: readonly ToolCapabilityState[]) {
  return new Map(states.map((st) => [cellKey(st.tool, st.itemId), st]));
}

// Each state's place among the states, per load: pending keys are listed in that order.
const statePlaces = new WeakMap<ReadonlyMap<string, ToolCapabilityState>, Map<string, number>>();
function placesOf(currentMap: ReadonlyMap<string, ToolCapabilityState>) {
  let places = statePlaces.get(currentMap);
  if (!places) {
    places = new Map([...currentMap.keys()].map((key, i) => [key, i]));
    statePlaces.set(currentMap, places);
  }
  return places;
}

/**
 * Whether a toggle may change this cell: a stale copy changes only through its own menu, since
 * it may hold the user's edits.
 */
export function changeable(s: ManagerSnapshot, tool: ToolId, itemId: string): boolean {
  if (s.readOnlyItemIds.has(itemId) || s.settingsManagedItemIds.has(itemId)) return false;
  const key = cellKey(tool, itemId);
  const current = s.currentMap.get(key);
  // Where the library's own item stands, any change would write or remove the library's files.
  return (
    current !== undefined && current.state !== "stale" && current.sourceLeadsTo === undefined && !s.ownership.has(key)
  );
}

const columns = (tools: readonly ToolId[]): ManagerColumn[] => tools.map((id) => ({ id, label: TOOL_LABELS[id] }));

export function createManagerState(deps: ManagerDeps): ManagerState {
  const { invoke, notices } = deps;
  const store = createStore<ManagerSnapshot>(initialSnapshot());
  const get = store.get;
  // Only the load started last may store its result: a slow global load must not land on
  // top of the workspace the user switched to meanwhile.
  let loadGeneration = 0;

  async function usageStatsOf(items: CapabilityItem[] | JsonText): Promise<Map<string, UsageStats>> {
    try {
      const stats = await invoke<UsageStats[]>("cmd_query_usage_stats", { items });
      return new Map(stats.map((s) => [s.capabilityId, s]));
    } catch {
      return new Map();
    }
  }

  async function ownershipOf(): Promise<Map<string, CellOwner>> {
    try {
      const rows = await invoke<SuiteOwnership[]>("cmd_suite_ownership");
      return new Map(
        rows.map((r) => [cellKey(r.tool, r.itemId), { suiteId: r.suiteId, suiteName: r.suiteName, fromBase: r.fromBase }]),
      );
    } catch {
      return new Map();
    }
  }

  const scan = (settings: Settings) => invoke<ScanResult>("cmd_scan", { input: { sources: settings.sources } });
  const inspect = (items: CapabilityItem[] | JsonText, settings: Settings) =>
    invoke<InspectResult>("cmd_inspect", { items, tools: settings.tools });

  // Settles once the latest global load has sent its inspection, or has failed before that.
  let inspectionSent: Promise<void> = Promise.resolve();

  async function refresh() {
    const generation = ++loadGeneration;
    let sent = () => {};
    inspectionSent = new Promise<void>((resolve) => (sent = resolve));
    try {
      await loadGlobal(generation, () => sent());
    } finally {
      sent();
    }
  }

  async function loadGlobal(generation: number, inspectionAsked: () => void) {
    store.set({ status: "loading", error: "" });
    let loaded;
    // Suite ownership and usage are asked for alongside the inspection, not after it, and the
    // tools' own folders, which need no scan, alongside the scan: the first look at a large
    // library waits for the slowest of them only.
    let extras: Promise<[Map<string, CellOwner>, Map<string, UsageStats>]>;
    try {
      const settings = await invoke<Settings>("cmd_load_settings");
      const ownership = ownershipOf();
      const installing = invoke<InstalledToolInventory>("cmd_scan_installed_tools", { input: { tools: settings.tools } });
      // A scan that fails is the load's failure; the inventory is then not waited for.
      installing.catch(() => {});
      const scanned = await scan(settings);
      // Both calls below carry the library's items: they are written once.
      const scannedText = JsonText.of(scanned.items);
      // Usage of the tools' own capabilities too; those that turn out to be projections stay unused.
      // Whatever goes wrong here is the load's to report: usage alone is then none.
      const usage = installing
        .then((installed) => usageStatsOf(JsonText.joinArrays([scannedText, JsonText.of(installed.items)])))
        .catch(() => new Map<string, UsageStats>());
      extras = Promise.all([ownership, usage]);
      const inspecting = inspect(scannedText, settings);
      inspectionAsked();
      const [inspected, installed] = await Promise.all([inspecting, installing]);
      // What the tools' folders hold at a target the library projects to is that projection,
      // not a capability of its own.
      const projected = new Set(inspected.states.filter((s) => s.state !== "disabled").map((s) => s.targetPath));
      const installedStates = installed.states.filter((s) => !projected.has(s.targetPath));
      const installedIds = new Set(installedStates.map((s) => s.itemId));
      const installedItems = installed.items.filter((i) => installedIds.has(i.id));
      const states = [...inspected.states, ...installedStates];
      loaded = {
        settings,
        data: {
          settings,
          items: [...scanned.items, ...installedItems],
          scanErrors: [...scanned.errors, ...installed.errors],
          result: { states, adapterStatuses: inspected.adapterStatuses },
        },
        readOnlyItemIds: new Set(installedItems.map((i) => i.id)),
        lockedSkills: new Map<string, LockEntry>(
          scanned.lockedSkills.map((l) => [
            l.itemId,
            { name: l.name, source: l.source, sourceId: l.sourceId, destSubpath: l.destSubpath },
          ]),
        ),
        currentMap: currentMapOf(states),
      };
    } catch (e) {
      if (generation === loadGeneration) store.set({ status: "error", error: errorText(e) });
      return;
    }
    const [ownership, usageStats] = await extras;
    if (generation !== loadGeneration) return;
    store.set({
      data: loaded.data,
      workspaceId: null,
      currentMap: loaded.currentMap,
      staged: EMPTY_MAP,
      pendingKeys: [],
      tools: columns(enabledTools(loaded.settings)),
      readOnlyItemIds: loaded.readOnlyItemIds,
      settingsManagedItemIds: new Set(loaded.data.items.filter(isSettingsManaged).map((i) => i.id)),
      ownership,
      lockedSkills: loaded.lockedSkills,
      usageStats,
      watching: loaded.settings.watcherEnabled,
      readOnly: false,
      status: "ready",
    });
    startupMark("manager-stored");
  }

  async function loadWorkspace(workspaceId: string) {
    const generation = ++loadGeneration;
    store.set({ status: "loading", error: "" });
    let loaded;
    try {
      const settings = await invoke<Settings>("cmd_load_settings");
      const workspaceTools = new Set<ToolId>(WORKSPACE_TOOLS);
      const globalPart = async () => {
        const scanned = await scan(settings);
        const inspected = await inspect(scanned.items, settings);
        const states = inspected.states.filter((s) => s.state === "enabled" && workspaceTools.has(s.tool));
        const kept = new Set(states.map((s) => s.itemId));
        return { items: scanned.items.filter((i) => kept.has(i.id)), states, errors: scanned.errors };
      };
      const [global, inventory] = await Promise.all([
        globalPart(),
        invoke<WorkspaceInventory>("cmd_scan_workspace", { workspaceId }),
      ]);
      const prefixed = (id: string) => `${WORKSPACE_ID_PREFIX}${id}`;
      const items = [...global.items, ...inventory.items.map((i) => ({ ...i, id: prefixed(i.id) }))];
      const states = [...global.states, ...inventory.states.map((s) => ({ ...s, itemId: prefixed(s.itemId) }))];
      loaded = {
        data: {
          settings,
          items,
          scanErrors: [...global.errors, ...inventory.errors],
          result: { states, adapterStatuses: [] },
        },
        lockedSkills: new Map<string, LockEntry>(
          inventory.lockedSkills.map((l) => [prefixed(l.itemId), { name: l.name, source: l.source }]),
        ),
        currentMap: currentMapOf(states),
      };
    } catch (e) {
      if (generation === loadGeneration) store.set({ status: "error", error: errorText(e) });
      return;
    }
    const usageStats = await usageStatsOf(loaded.data.items);
    if (generation !== loadGeneration) return;
    store.set({
      data: loaded.data,
      workspaceId,
      currentMap: loaded.currentMap,
      staged: EMPTY_MAP,
      pendingKeys: [],
      tools: columns(WORKSPACE_TOOLS),
      readOnlyItemIds: EMPTY_SET,
      settingsManagedItemIds: new Set(loaded.data.items.filter(isSettingsManaged).map((i) => i.id)),
      ownership: EMPTY_MAP,
      lockedSkills: loaded.lockedSkills,
      usageStats,
      readOnly: true,
      status: "ready",
    });
  }

  // ---- staging ----

  /** Stages these wanted flags over what is staged; a flag that matches the cell as it stands unstages it. */
  function stage(changes: Iterable<readonly [string, boolean]>) {
    const s = get();
    const staged = new Map(s.staged);
    for (const [key, wanted] of changes) {
      if (wanted === isOn(s.currentMap.get(key))) staged.delete(key);
      else staged.set(key, wanted);
    }
    const places = placesOf(s.currentMap);
    const pendingKeys = [...staged.keys()].sort((a, b) => places.get(a)! - places.get(b)!);
    store.set({ staged, pendingKeys });
  }

  function toggle(tool: ToolId, itemId: string) {
    const s = get();
    if (s.readOnly || !changeable(s, tool, itemId)) return;
    const key = cellKey(tool, itemId);
    stage([[key, !wantedOf(s, key)]]);
  }

  function toggleMany(tool: ToolId, itemIds: readonly string[], flag: boolean) {
    const s = get();
    if (s.readOnly) return;
    stage(itemIds.filter((id) => changeable(s, tool, id)).map((id) => [cellKey(tool, id), flag] as const));
  }

  function stageStaleRefresh(tool: ToolId, itemId: string) {
    const s = get();
    const key = cellKey(tool, itemId);
    if (s.readOnly || s.readOnlyItemIds.has(itemId) || s.ownership.has(key)) return;
    if (s.currentMap.get(key)?.state !== "stale") return;
    stage([[key, true]]);
  }

  function resetDesired() {
    store.set({ staged: EMPTY_MAP, pendingKeys: [] });
  }

  // ---- watcher switch ----

  async function reloadSettings() {
    try {
      const settings = await invoke<Settings>("cmd_load_settings");
      const data = get().data;
      if (data) store.set({ data: { ...data, settings } });
    } catch {
      // The next load reads them again; a save in between reports the unreadable file itself.
    }
  }

  async function toggleWatching(flag: boolean) {
    const before = get().watching;
    store.set({ watching: flag });
    try {
      await invoke<null>("cmd_set_watcher_enabled", { enabled: flag });
    } catch (e) {
      store.set({ watching: before });
      notices.error(errorText(e));
      return;
    }
    await reloadSettings();
  }

  // ---- apply ----

  async function requestApply() {
    const s = get();
    if (!s.data || s.readOnly) return;
    const byId = new Map(s.data.items.map((i) => [i.id, i]));
    const conflicts: Conflict[] = [];
    for (const key of s.pendingKeys) {
      const state = s.currentMap.get(key);
      if (!s.staged.get(key) || state?.state !== "foreign_file") continue;
      const item = byId.get(state.itemId);
      conflicts.push({
        toolLabel: s.tools.find((t) => t.id === state.tool)?.label ?? state.tool,
        name: item?.name || state.itemId,
        targetPath: state.targetPath,
      });
    }
    if (conflicts.length > 0) store.set({ conflicts });
    else await apply(false);
  }

  async function resolveConflicts(force: boolean) {
    store.set({ conflicts: null });
    await apply(force);
  }

  function cancelConflicts() {
    store.set({ conflicts: null });
  }

  // An apply sends one progress event per operation, thousands of them: the bar takes the
  // latest once per frame, so the page's time goes to the replies rather than to redraws.
  let latestProgress: { done: number; total: number } | null = null;
  function setProgress(done: number, total: number) {
    const frameDue = latestProgress !== null;
    latestProgress = { done, total };
    if (frameDue) return;
    requestAnimationFrame(() => {
      const progress = latestProgress;
      latestProgress = null;
      // A late event of an apply that is over must not bring a stale bar back.
      if (get().applying) store.set({ progress });
    });
  }

  async function apply(force: boolean) {
    const s = get();
    const data = s.data;
    if (!data) return;
    store.set({ applying: true, progress: null });
    const { staged } = s;
    const touched = new Set(s.pendingKeys.map(cellTool));
    const totals: ApplyTotals = { created: 0, removed: 0, replaced: 0, errors: 0, firstError: null, notes: [] };
    // The texts this Apply's calls carry, let go of when it ends.
    const texts: JsonText[] = [];
    const written = (value: unknown) => {
      const text = JsonText.of(value);
      texts.push(text);
      return text;
    };
    try {
      const items = data.items.filter((i) => !s.readOnlyItemIds.has(i.id));
      // Each tool's wanted state is what is on disk now with the staged changes laid over
      // it: what the palette, a suite or the watcher changed since the load stays changed.
      // Only the touched tools are looked at again.
      const tools = Object.fromEntries(
        Object.entries(data.settings.tools).map(([id, t]) => [id, touched.has(id) ? t : { ...t, enabled: false }]),
      );
      // Every call carries the same item list: it is written once.
      const itemsText = written(items);
      const fresh = await invoke<InspectResult>("cmd_inspect", { items: itemsText, tools });
      const freshMap = new Map(fresh.states.map((st) => [cellKey(st.tool, st.itemId), standsOn(st.state)]));
      const planOf = (tool: ToolId) => {
        const desiredEnabledByItemId: Record<string, boolean> = {};
        for (const item of items) {
          const key = cellKey(tool, item.id);
          const wanted = staged.get(key) ?? freshMap.get(key);
          if (wanted !== undefined) desiredEnabledByItemId[item.id] = wanted;
        }
        const desired = written(desiredEnabledByItemId);
        const input = { toolId: tool, items: itemsText, desiredEnabledByItemId: desired };
        const plan = invoke<PlannedOperation[]>("cmd_plan", { input: { ...input, force } });
        // A plan asked for ahead is not awaited when the tool before it fails.
        plan.catch(() => {});
        return { tool, input, desired, plan };
      };
      const order = s.tools.map((c) => c.id).filter((id) => touched.has(id));
      let next = order.length > 0 ? planOf(order[0]!) : null;
      for (let i = 0; next; i++) {
        const { tool, input, desired, plan } = next;
        next = null;
        const operations = stagedOperations(await plan, (id) => staged.has(cellKey(tool, id)));
        // The rules block and the hooks do not depend on the tool's links and copies: they are
        // asked for alongside the plan's operations, sent after them so that the operations go
        // first, and the next tool's operations, or the report of a failure, wait for all three.
        const applying = operations.length > 0 ? invoke<ApplyResult>("cmd_apply", { operations }) : null;
        const rules = invoke<SyncRulesResult>("cmd_sync_rules", { input });
        const hooks = invoke<SyncHooksResult>("cmd_sync_hooks", { input });
        const applied = (async () => {
          const result = await applying;
          if (result) {
            totals.created += result.created;
            totals.removed += result.removed;
            // A managed copy written over what stood at its target (a real folder taken over
            // among them) counts as replaced: the notice must not read "0 … 0 … 0" after a take-over.
            totals.replaced += result.replaced + result.refreshed;
            countFailures(totals, result.errors.map((e) => ({ path: e.operation.targetPath, message: e.message })));
            totals.notes.push(...(result.notes ?? []));
          }
          // Plans only read, and what the next tool's plan reads is on disk once this tool's
          // links and copies are: it is asked for now, while this tool's rules and hooks run.
          if (i + 1 < order.length) next = planOf(order[i + 1]!);
        })();
        const outcomes = await Promise.allSettled([applied, rules, hooks]);
        // No later call carries this tool's map: the native side keeps a few texts only, and
        // maps held on for every tool would push out the item list that every call refers to.
        desired.release();
        const failed = outcomes.find((o) => o.status === "rejected");
        if (failed) throw failed.reason;
        // A rules block or hook file refused is written no more than a failed operation.
        countFailures(totals, (await rules).errors);
        countFailures(totals, (await hooks).errors);
      }
      const { text, warning } = managerApplyNotice(totals);
      if (warning) notices.warning(text);
      else notices.success(text);
      // Told as soon as the tools are done, in a frame of its own; the matrix follows with the
      // reload. A hidden window draws no frames: the reload then goes on without one.
      await new Promise<void>((shown) => {
        requestAnimationFrame(() => shown());
        setTimeout(shown, 100);
      });
      await refresh();
    } catch (e) {
      notices.error(errorText(e));
    } finally {
      for (const text of texts) text.release();
      store.set({ applying: false, progress: null });
    }
  }

  // ---- suite binding ----

  async function resyncStaleBinding(tool: ToolId) {
    const before = get();
    const remembered = [...before.staged];
    try {
      const result = await invoke<ApplySuiteResult>("cmd_resync_suite_binding", { toolId: tool });
      await refresh();
      const after = get();
      stage(remembered.filter(([key]) => after.currentMap.has(key)));

      const label = TOOL_LABELS[tool];
      const { applyResult: a } = result;
      const errors = a.errors.length + result.ruleSync.errors.length + result.hookSync.errors.length;
      const changes = a.created + a.removed + a.replaced + a.refreshed;
      const skipped = result.skippedStale + result.skippedAbsentSource;
      const errorWord = errors === 1 ? "error" : "errors";
      if (errors > 0 && changes === 0)
        notices.error(`Suite binding re-sync failed for ${label} with ${errors} ${errorWord}.`);
      else if (errors > 0) notices.warning(`Suite binding partially re-synced for ${label} with ${errors} ${errorWord}.`);
      else if (skipped > 0)
        notices.warning(
          `Suite binding re-synced for ${label} with ${skipped} skipped ${skipped === 1 ? "reference" : "references"}.`,
        );
      else notices.success(`Suite binding re-synced for ${label}.`);
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  // ---- scope ----

  function setScope(scope: ManagerScope) {
    if (get().scope !== scope) store.set({ scope });
  }

  async function enterSuiteScope() {
    const holdsGlobal = () => get().data !== null && !get().readOnly;
    if (!holdsGlobal()) await refresh();
    if (!holdsGlobal()) return false;
    store.set({ scope: "suite" });
    return true;
  }

  return {
    store,
    notices,
    get,
    refresh,
    loadOnce: () => (loadGeneration === 0 ? refresh() : Promise.resolve()),
    inspectionSent: () => inspectionSent,
    loadWorkspace,
    setScope,
    enterSuiteScope,
    toggleWatching,
    setWatching: (flag) => store.set({ watching: flag }),
    reloadSettings,
    toggle,
    toggleMany,
    stageStaleRefresh,
    resyncStaleBinding,
    resetDesired,
    setProgress,
    requestApply,
    resolveConflicts,
    cancelConflicts,
  };
}

/** The main window's Manager. */
export const manager = createManagerState({ invoke: bridgeInvoke, notices: defaultNotices });
