// The command-line tools that agents rely on: the catalog, which also names a suite's
// required tools, and the result of probing each one on this machine.

import { errorText, invoke as bridgeInvoke } from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { createStore, type Store } from "../../shared/store";
import type { CliTool, CliToolStatus } from "../../types/model";

export interface ToolCheckSnapshot {
  catalog: CliTool[];
  statusById: ReadonlyMap<string, CliToolStatus>;
  checking: ReadonlySet<string>;
  loading: boolean;
  loaded: boolean;
}

export interface ToolCheckState {
  store: Store<ToolCheckSnapshot>;
  /** Reports whether the catalog could be read. */
  loadCatalog(): Promise<boolean>;
  checkOne(id: string): Promise<void>;
  checkAll(): Promise<void>;
  /** The Tools pane's first look: the catalog, then one check of every tool, once per window. */
  checkAllOnce(): Promise<void>;
}

export function createToolCheckState({
  invoke,
  notices,
}: {
  invoke: typeof bridgeInvoke;
  notices: Notices;
}): ToolCheckState {
  const store = createStore<ToolCheckSnapshot>({
    catalog: [],
    statusById: new Map(),
    checking: new Set(),
    loading: false,
    loaded: false,
  });

  // Whoever asks while a load runs (the suite editor, the Tools pane) waits for that one.
  let catalogLoad: Promise<boolean> | null = null;
  function loadCatalog() {
    catalogLoad ??= (async () => {
      store.set({ loading: true });
      try {
        store.set({ catalog: await invoke<CliTool[]>("cmd_list_tool_catalog"), loaded: true });
        return true;
      } catch (e) {
        notices.error(errorText(e));
        return false;
      } finally {
        store.set({ loading: false });
        catalogLoad = null;
      }
    })();
    return catalogLoad;
  }

  async function checkOne(id: string) {
    store.set({ checking: new Set([...store.get().checking, id]) });
    try {
      const status = await invoke<CliToolStatus>("cmd_check_tool", { input: { id } });
      store.set({ statusById: new Map(store.get().statusById).set(id, status) });
    } catch (e) {
      notices.error(errorText(e));
    } finally {
      const checking = new Set(store.get().checking);
      checking.delete(id);
      store.set({ checking });
    }
  }

  async function checkAll() {
    await Promise.all(store.get().catalog.map((t) => checkOne(t.id)));
  }

  let checkedOnce = false;
  async function checkAllOnce() {
    if (checkedOnce) return;
    checkedOnce = true;
    if (!store.get().loaded && !(await loadCatalog())) return;
    await checkAll();
  }

  return { store, loadCatalog, checkOne, checkAll, checkAllOnce };
}

/** The main window's tool checks. */
export const toolChecks = createToolCheckState({ invoke: bridgeInvoke, notices: defaultNotices });
