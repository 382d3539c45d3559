// The remembered project folders of the Manager's rail and which one is active.

import { errorText, invoke as bridgeInvoke } from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { createStore, type Store } from "../../shared/store";
import type { WorkspaceTarget, WorkspaceTargetsState } from "../../types/model";
import { manager as defaultManager, type ManagerState } from "./managerState";

export interface WorkspaceListSnapshot {
  targets: WorkspaceTarget[];
  /** Empty when none is active. */
  activeId: string;
  busy: boolean;
}

export interface WorkspaceListState {
  store: Store<WorkspaceListSnapshot>;
  reload(): Promise<void>;
  /** Asks for a folder and remembers it; reports whether a workspace was added. */
  pick(): Promise<boolean>;
  activate(id: string): Promise<void>;
  remove(id: string): Promise<void>;
}

export interface WorkspaceListDeps {
  invoke: typeof bridgeInvoke;
  notices: Notices;
  manager: Pick<ManagerState, "get" | "loadWorkspace">;
}

// The native picker's answer when the user closes it without choosing.
const CANCELLED = "No folder selected";

export function createWorkspaceListState(deps: WorkspaceListDeps): WorkspaceListState {
  const { invoke, notices, manager } = deps;
  const store = createStore<WorkspaceListSnapshot>({ targets: [], activeId: "", busy: false });

  async function reload() {
    try {
      const state = await invoke<WorkspaceTargetsState>("cmd_list_workspace_targets");
      const targets = state.workspaceTargets;
      store.set({ targets, activeId: state.workspaceActiveId ?? targets[0]?.id ?? "" });
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  async function pick() {
    store.set({ busy: true });
    try {
      const target = await invoke<WorkspaceTarget>("cmd_pick_workspace_dir");
      await reload();
      store.set({ activeId: target.id });
      await manager.loadWorkspace(target.id);
      return true;
    } catch (e) {
      const text = errorText(e);
      if (!text.includes(CANCELLED)) notices.error(text);
      return false;
    } finally {
      store.set({ busy: false });
    }
  }

  async function activate(id: string) {
    store.set({ activeId: id });
    try {
      await invoke<null>("cmd_set_active_workspace_target", { id });
      await manager.loadWorkspace(id);
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  async function remove(id: string) {
    try {
      await invoke<null>("cmd_remove_workspace_target", { id });
      await reload();
      // Only a Manager that shows a workspace follows the new active one; the global
      // library on screen stays as it is.
      const { activeId } = store.get();
      if (activeId && manager.get().scope === "workspace") await manager.loadWorkspace(activeId);
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  return { store, reload, pick, activate, remove };
}

/** The main window's workspace list. */
export const workspaces = createWorkspaceListState({
  invoke: bridgeInvoke,
  notices: defaultNotices,
  manager: defaultManager,
});
