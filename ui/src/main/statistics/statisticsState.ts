// The Statistics view's state: an inventory of the library as the Manager holds it, and, while
// local usage tracing is on, the usage dashboard of the chosen range.

import { errorText, invoke as bridgeInvoke } from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { loadFavorites } from "../../shared/starredSkills";
import { createStore, type Store } from "../../shared/store";
import { TOOL_ORDER, enabledTools } from "../../shared/vocabulary";
import {
  CAPABILITY_KINDS,
  type CapabilityItem,
  type CapabilityKind,
  type ScanResult,
  type Settings,
  type UsageDashboard,
  type UsageDateRange,
  type UsageTracingStatus,
} from "../../types/model";
import { manager as defaultManager, type ManagerState } from "../manager/managerState";

export type TableSort = "lastUsed" | "usageCount";

export interface Inventory {
  total: number;
  /** Configured sources; 0 when none is configured. */
  sourceCount: number;
  enabledTools: number;
  totalTools: number;
  favoritesCount: number;
  byKind: Record<CapabilityKind, number>;
}

export interface StatisticsSnapshot {
  inventory: Inventory | null;
  dashboard: UsageDashboard | null;
  range: UsageDateRange;
  tableSort: TableSort;
  tracingStatus: UsageTracingStatus | null;
  loading: boolean;
  error: string | null;
}

export interface StatisticsState {
  store: Store<StatisticsSnapshot>;
  setRange(range: UsageDateRange): Promise<void>;
  setTableSort(sort: TableSort): void;
  reload(): Promise<void>;
}

export function inventoryOf(items: readonly CapabilityItem[], settings: Settings, favorites: number): Inventory {
  const byKind = Object.fromEntries(CAPABILITY_KINDS.map((k) => [k, 0])) as Record<CapabilityKind, number>;
  for (const i of items) byKind[i.kind]++;
  return {
    total: items.length,
    sourceCount: settings.sources.length,
    enabledTools: enabledTools(settings).length,
    totalTools: TOOL_ORDER.length,
    favoritesCount: favorites,
    byKind,
  };
}

export function createStatisticsState({
  invoke,
  notices,
  manager,
}: {
  invoke: typeof bridgeInvoke;
  notices: Notices;
  manager: Pick<ManagerState, "get" | "refresh">;
}): StatisticsState {
  const store = createStore<StatisticsSnapshot>({
    inventory: null,
    dashboard: null,
    range: "last30Days",
    tableSort: "lastUsed",
    tracingStatus: null,
    loading: false,
    error: null,
  });
  let generation = 0;

  /**
   * What the Manager holds, so that a workspace's scope counts that workspace's capabilities;
   * read afresh only when the Manager holds nothing after a load of its own.
   */
  async function library(): Promise<{ items: CapabilityItem[]; settings: Settings }> {
    if (!manager.get().data) await manager.refresh();
    const data = manager.get().data;
    if (data) return { items: data.items, settings: data.settings };
    const settings = await invoke<Settings>("cmd_load_settings");
    const scan = await invoke<ScanResult>("cmd_scan", { input: { sources: settings.sources } });
    return { items: scan.items, settings };
  }

  async function reload() {
    const mine = ++generation;
    const range = store.get().range;
    store.set({ loading: true, error: null });
    try {
      const [lib, tracingStatus, favorites] = await Promise.all([
        library(),
        invoke<UsageTracingStatus>("cmd_usage_tracing_status"),
        loadFavorites(),
      ]);
      const dashboard = tracingStatus.enabled
        ? await invoke<UsageDashboard>("cmd_query_usage_dashboard", { items: lib.items, range })
        : null;
      if (mine !== generation) return;
      store.set({ inventory: inventoryOf(lib.items, lib.settings, favorites.length), dashboard, tracingStatus, loading: false });
    } catch (e) {
      if (mine !== generation) return;
      const text = errorText(e);
      store.set({ error: text, loading: false });
      notices.error(text);
    }
  }

  return {
    store,
    reload,
    async setRange(range) {
      store.set({ range });
      await reload();
    },
    setTableSort: (tableSort) => store.set({ tableSort }),
  };
}

/** The main window's statistics, over the main window's Manager. */
export const statistics = createStatisticsState({ invoke: bridgeInvoke, notices: defaultNotices, manager: defaultManager });
