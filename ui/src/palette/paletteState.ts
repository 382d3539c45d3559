// The palette window's state: the library it searches, the view and query, the listed entries and
// what running one does. Loads are numbered so that only the newest may store its result.

import { emit, errorText, hideWindow, invoke, writeClipboardText } from "../ipc/bridge";
import { EVENTS } from "../ipc/events";
import { notice, noticeError } from "../shared/notices";
import { stagedOperations, standsOn } from "../shared/stagedPlan";
import { createStore, type Store } from "../shared/store";
import { createSuiteApplyState, type SuiteApplyState } from "../shared/suiteApply";
import { cellKey, editorToOpenWith, enabledTools, fileToOpen, isSettingsManaged } from "../shared/vocabulary";
import type {
  CapabilityItem,
  InspectResult,
  PasteOutcome,
  PlannedOperation,
  ScanResult,
  Settings,
  SuiteDefinition,
  SuiteOwnership,
  ToolCapabilityState,
  ToolId,
  WorkspaceInventory,
  WorkspaceTargetsState,
} from "../types/model";
import { launchModeView, type SearchMode } from "./paletteModes";
import {
  buildResults,
  parentView,
  type PaletteActions,
  type PaletteData,
  type PaletteEntry,
  type PaletteView,
  type PaletteWorkspace,
} from "./paletteResults";

export interface PaletteSnapshot extends PaletteData {
  status: "loading" | "ready" | "error";
  error: string | null;
  view: PaletteView;
  query: string;
  selectedIndex: number;
  results: PaletteEntry[];
}

export interface PaletteState {
  store: Store<PaletteSnapshot>;
  suiteApply: SuiteApplyState;
  load(launchMode?: string): Promise<void>;
  setQuery(query: string): void;
  move(step: 1 | -1): void;
  setSelected(index: number): void;
  runSelected(): Promise<void>;
  runSelectedAlt(): Promise<void>;
  enterMode(mode: SearchMode): void;
  enterSuite(suiteId: string, suiteName: string): void;
  enterCapabilityTools(item: CapabilityItem, fromMode: SearchMode): void;
  toggleCapability(tool: ToolId, itemId: string): Promise<void>;
  toggleCapabilityAll(itemId: string, on: boolean): Promise<void>;
  back(): void;
  reset(): void;
}

export const ACCESSIBILITY_HINT =
  "Grant Accessibility access to Velmont Deck in System Settings to paste directly.";

export function createPaletteState(suiteApply: SuiteApplyState = createSuiteApplyState()): PaletteState {
  const store = createStore<PaletteSnapshot>({
    status: "loading",
    error: null,
    settings: null,
    items: [],
    suites: [],
    workspaces: [],
    currentMap: {},
    ownership: {},
    inspected: false,
    view: { kind: "root" },
    query: "",
    selectedIndex: 0,
    results: [],
  });

  let loadNumber = 0;
  // The inspection of the current load, shared by everything that waits for tool states.
  let inspection: Promise<void> | null = null;
  // Toggles run one after another, each tool in turn.
  let toggles: Promise<void> = Promise.resolve();

  /** Every change of view, query or data lists anew and selects the first entry. */
  function update(next: Partial<PaletteSnapshot>) {
    const merged = { ...store.get(), ...next };
    store.set({ ...next, results: buildResults(merged, merged.view, merged.query, actions), selectedIndex: 0 });
  }

  function enterView(view: PaletteView) {
    update({ view, query: "" });
  }

  function inspect(): Promise<void> {
    const forLoad = loadNumber;
    const { items, settings } = store.get();
    const run = (async () => {
      try {
        const [inspected, owned] = await Promise.all([
          invoke<InspectResult>("cmd_inspect", { items, tools: settings?.tools }),
          invoke<SuiteOwnership[]>("cmd_suite_ownership"),
        ]);
        if (forLoad !== loadNumber) return;
        const currentMap: Record<string, ToolCapabilityState> = {};
        for (const s of inspected.states) currentMap[cellKey(s.tool, s.itemId)] = s;
        const ownership: Record<string, { suiteName: string }> = {};
        for (const o of owned) ownership[cellKey(o.tool, o.itemId)] = { suiteName: o.suiteName };
        update({ currentMap, ownership, inspected: true });
      } catch {
        // The tool lists keep showing that they are loading.
      }
    })();
    inspection = run;
    return run;
  }

  async function load(launchMode = "deck") {
    const mine = ++loadNumber;
    inspection = null;
    update({ status: "loading", error: null, inspected: false });
    try {
      const settings = await invoke<Settings>("cmd_load_settings");
      const [scan, suites, workspaces] = await Promise.all([
        invoke<ScanResult>("cmd_scan", { input: { sources: settings.sources } }),
        invoke<SuiteDefinition[]>("cmd_list_suites"),
        loadWorkspaces(),
      ]);
      if (mine !== loadNumber) return;
      const mode = launchModeView(launchMode);
      update({
        status: "ready",
        settings,
        items: scan.items,
        suites,
        workspaces,
        query: "",
        view: mode ? { kind: "search", mode } : { kind: "root" },
      });
      void inspect();
    } catch (e) {
      if (mine !== loadNumber) return;
      update({ status: "error", error: errorText(e) });
    }
  }

  async function loadWorkspaces(): Promise<PaletteWorkspace[]> {
    const { workspaceTargets } = await invoke<WorkspaceTargetsState>("cmd_list_workspace_targets");
    const scanned = await Promise.all(
      workspaceTargets.map((target) =>
        invoke<WorkspaceInventory>("cmd_scan_workspace", { workspaceId: target.id }).then(
          (inventory) => ({ target, items: inventory.items }),
          () => null,
        ),
      ),
    );
    return scanned.filter((w): w is PaletteWorkspace => w !== null);
  }

  /**
   * Plans, applies and syncs one tool to the wanted state of one item, every other item as it
   * stands; then reloads the tool states.
   */
  async function projectOne(tool: ToolId, itemId: string, on: boolean) {
    const { items, currentMap } = store.get();
    const desiredEnabledByItemId: Record<string, boolean> = {};
    for (const item of items) desiredEnabledByItemId[item.id] = standsOn(currentMap[cellKey(tool, item.id)]?.state);
    desiredEnabledByItemId[itemId] = on;
    try {
      const plan = await invoke<PlannedOperation[]>("cmd_plan", {
        input: { toolId: tool, items, desiredEnabledByItemId, force: false },
      });
      const operations = stagedOperations(plan, (id) => id === itemId);
      if (operations.length > 0) await invoke("cmd_apply", { operations });
      await invoke("cmd_sync_rules", { input: { toolId: tool, items, desiredEnabledByItemId } });
      await invoke("cmd_sync_hooks", { input: { toolId: tool, items, desiredEnabledByItemId } });
    } catch (e) {
      noticeError(e);
    } finally {
      await inspect();
      await emit(EVENTS.sourcesChanged).catch(() => {});
    }
  }

  /** Waits for the tool states, then runs `step` after every toggle asked for before it. */
  function queueToggle(itemId: string, step: () => Promise<void>): Promise<void> {
    const next = toggles.then(async () => {
      await (inspection ?? inspect());
      const item = store.get().items.find((i) => i.id === itemId);
      if (!item || isSettingsManaged(item) || !store.get().inspected) return;
      await step();
    });
    toggles = next.catch(() => {});
    return next;
  }

  const locked = (tool: ToolId, itemId: string) => store.get().ownership[cellKey(tool, itemId)] !== undefined;
  const cell = (tool: ToolId, itemId: string) => store.get().currentMap[cellKey(tool, itemId)];

  function toggleCapability(tool: ToolId, itemId: string) {
    return queueToggle(itemId, async () => {
      if (locked(tool, itemId)) return;
      await projectOne(tool, itemId, cell(tool, itemId)?.state !== "enabled");
    });
  }

  function toggleCapabilityAll(itemId: string, on: boolean) {
    return queueToggle(itemId, async () => {
      const settings = store.get().settings;
      for (const tool of settings ? enabledTools(settings) : []) {
        if (!cell(tool, itemId) || locked(tool, itemId)) continue;
        await projectOne(tool, itemId, on);
      }
    });
  }

  async function openInEditor(path: string) {
    const editor = store.get().settings?.editor;
    await invoke("cmd_open_path", { input: { path, openWith: editor ? editorToOpenWith(editor) : null } });
  }

  async function runCommand(item: CapabilityItem) {
    const settings = store.get().settings;
    const body = await invoke<string>("cmd_read_capability_body", { input: { path: fileToOpen(item) } });
    await writeClipboardText(body);
    let pasted = false;
    if (settings?.pasteIntoFocused) {
      const outcome = await invoke<PasteOutcome>("cmd_paste_to_frontmost");
      pasted = outcome.pasted;
      if (outcome.needsPermission) notice.message(ACCESSIBILITY_HINT);
    }
    void invoke("cmd_record_command_palette_usage", { capabilityId: item.id, pasted }).catch(() => {});
  }

  const actions: PaletteActions = {
    enterMode: (mode) => enterView({ kind: "search", mode }),
    enterSuite: (suiteId, suiteName) => enterView({ kind: "suite-tools", suiteId, suiteName }),
    enterCapabilityTools(item, fromMode) {
      enterView({ kind: "capability-tools", itemId: item.id, itemName: item.name, itemKind: item.kind, fromMode });
      if (!inspection) void inspect();
    },
    toggleCapability,
    toggleCapabilityAll,
    async navigate(route) {
      await emit(EVENTS.deckNavigate, route);
      await invoke("cmd_show_main");
    },
    async locate(target) {
      await emit(EVENTS.deckLocate, target);
      await invoke("cmd_show_main");
    },
    async setWatcher(enabled) {
      await invoke("cmd_set_watcher_enabled", { enabled });
      await emit(EVENTS.deckWatcherChanged, enabled);
    },
    runCommand,
    openInEditor,
    async reveal(path) {
      await invoke("cmd_reveal_path", { input: { path } });
    },
    applySuite: (tool, suiteId, suiteName) => suiteApply.request(tool, suiteId, suiteName),
  };

  /** Runs an entry; the palette then hides unless the entry stays open or the suite question is open. */
  async function runEntry(entry: PaletteEntry | undefined, alt: boolean) {
    if (!entry) return;
    try {
      await (alt && entry.altRun ? entry.altRun() : entry.run());
    } catch (e) {
      noticeError(e);
    }
    if (entry.dismissOnRun && suiteApply.store.get().pending === null) await hideWindow().catch(() => {});
  }

  const selected = () => {
    const { results, selectedIndex } = store.get();
    return results[selectedIndex];
  };

  return {
    store,
    suiteApply,
    load,
    setQuery: (query) => update({ query }),
    move(step) {
      const { results, selectedIndex } = store.get();
      if (results.length === 0) return;
      store.set({ selectedIndex: (selectedIndex + step + results.length) % results.length });
    },
    setSelected(index) {
      const { results } = store.get();
      store.set({ selectedIndex: Math.max(0, Math.min(index, results.length - 1)) });
    },
    runSelected: () => runEntry(selected(), false),
    runSelectedAlt: () => runEntry(selected(), true),
    enterMode: actions.enterMode,
    enterSuite: actions.enterSuite,
    enterCapabilityTools: actions.enterCapabilityTools,
    toggleCapability,
    toggleCapabilityAll,
    back: () => enterView(parentView(store.get().view)),
    reset: () => update({ view: { kind: "root" }, query: "" }),
  };
}
