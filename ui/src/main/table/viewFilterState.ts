// How the capability table is filtered, grouped and sorted. One per main window: the Manager
// and the suite editor share it, so a search survives a change of scope.

import { createStore, type Store } from "../../shared/store";
import type { CapabilityKind } from "../../types/model";

export type TableView = "tree" | "flat";
export type UsageSort = "lastUsed" | "usageCount";

export interface ViewFilterSnapshot {
  view: TableView;
  query: string;
  kind: "all" | CapabilityKind;
  /** A source id; empty for every source. */
  source: string;
  enabledOnly: boolean;
  usageSort: UsageSort;
  /** Folder paths closed in the tree view. */
  collapsed: ReadonlySet<string>;
  /** The capability to highlight; empty when none. */
  locateId: string;
}

export interface ViewFilterState {
  store: Store<ViewFilterSnapshot>;
  setView(view: TableView): void;
  setQuery(query: string): void;
  setSource(source: string): void;
  setKind(kind: ViewFilterSnapshot["kind"]): void;
  setEnabledOnly(flag: boolean): void;
  setUsageSort(sort: UsageSort): void;
  setCollapsed(paths: ReadonlySet<string>): void;
  toggleCollapsed(path: string): void;
  setLocate(id: string): void;
  clearLocate(): void;
  /** Clears what belongs to one scope, keeping the view, query, kind and sort. */
  resetScopedFilters(): void;
}

export function createViewFilterState(): ViewFilterState {
  const store = createStore<ViewFilterSnapshot>({
    view: "tree",
    query: "",
    kind: "all",
    source: "",
    enabledOnly: false,
    usageSort: "lastUsed",
    collapsed: new Set(),
    locateId: "",
  });
  return {
    store,
    setView: (view) => store.set({ view }),
    setQuery: (query) => store.set({ query }),
    setSource: (source) => store.set({ source }),
    setKind: (kind) => store.set({ kind }),
    setEnabledOnly: (enabledOnly) => store.set({ enabledOnly }),
    setUsageSort: (usageSort) => store.set({ usageSort }),
    setCollapsed: (collapsed) => store.set({ collapsed }),
    toggleCollapsed(path) {
      const collapsed = new Set(store.get().collapsed);
      if (!collapsed.delete(path)) collapsed.add(path);
      store.set({ collapsed });
    },
    setLocate: (locateId) => store.set({ locateId }),
    clearLocate: () => store.set({ locateId: "" }),
    resetScopedFilters: () => store.set({ source: "", enabledOnly: false, collapsed: new Set(), locateId: "" }),
  };
}

export const viewFilter = createViewFilterState();
