// How the main window reacts to the native side and to the palette.

import { useEffect } from "react";
import { listen, restartApp } from "../../ipc/bridge";
import { EVENTS } from "../../ipc/events";
import { notifyDesktop } from "../../shared/desktopNotification";
import { notice } from "../../shared/notices";
import { WORKSPACE_ID_PREFIX } from "../../shared/vocabulary";
import type { ApplyProgressEvent, RoundReport } from "../../types/model";
import { roundLeftText } from "../manager/applyNotice";
import type { ManagerState } from "../manager/managerState";
import type { WorkspaceListState } from "../manager/workspaceListState";
import type { SuiteState } from "../suites/suiteState";
import type { ViewFilterState } from "../table/viewFilterState";
import type { Route } from "./routes";
import type { UpdateState } from "./updateState";

export interface ShellParts {
  manager: ManagerState;
  workspaces: WorkspaceListState;
  filter: ViewFilterState;
  suites: Pick<SuiteState, "reload">;
  updates: UpdateState;
  navigate(route: Route): void;
}

interface LocatePayload {
  scope: "global" | "workspace";
  itemId: string;
  workspaceId?: string;
}

const TRACING_PAUSED = "Local usage tracing is paused";

export function useShellEvents({ manager, workspaces, filter, suites, updates, navigate }: ShellParts) {
  useEffect(() => {
    const reloadActiveWorkspace = () => {
      const { activeId } = workspaces.store.get();
      if (activeId) void manager.loadWorkspace(activeId);
    };
    const reactions: Record<string, (payload: unknown) => void> = {
      [EVENTS.appReopened]: () => void updates.maybeCheck(),
      [EVENTS.menuCheckUpdates]: () => void updates.check(false),
      [EVENTS.menuOpenConfig]: () => navigate("config"),
      [EVENTS.deckNavigate]: (route) => {
        if (typeof route === "string") navigate(route as Route);
      },
      [EVENTS.deckLocate]: (payload) => {
        const at = payload as LocatePayload | null;
        if (!at || typeof at.itemId !== "string") return;
        navigate("manager");
        if (at.scope === "workspace" && at.workspaceId) {
          manager.setScope("workspace");
          void workspaces.activate(at.workspaceId).then(() => filter.setLocate(`${WORKSPACE_ID_PREFIX}${at.itemId}`));
        } else if (at.scope === "global") {
          manager.setScope("global");
          filter.setLocate(at.itemId);
        }
      },
      [EVENTS.deckWatcherChanged]: (flag) => {
        manager.setWatching(flag === true);
        void manager.reloadSettings();
      },
      [EVENTS.sourcesChanged]: (payload) => {
        // A watcher round that left anything undone says what; the cells it left read stale.
        const left = roundLeftText((payload as RoundReport | null)?.failures ?? []);
        if (left) notice.warning(`Source watcher — ${left}`, { id: "watcher-round" });
        const s = manager.get();
        if (s.scope === "workspace") reloadActiveWorkspace();
        // Staged toggles are never thrown away by a change from outside.
        else if (s.pendingKeys.length === 0) void manager.refresh();
      },
      [EVENTS.workspaceChanged]: () => {
        if (manager.get().scope === "workspace") reloadActiveWorkspace();
      },
      // Whatever its kind: a suite command sends it once the suites file is written, and may
      // still fail after that, when the editor's own reload never comes.
      [EVENTS.suiteStoreChanged]: () => void suites.reload(),
      [EVENTS.applyProgress]: (payload) => {
        const p = payload as ApplyProgressEvent;
        manager.setProgress(p.operationIndex + 1, p.totalOperations);
      },
      [EVENTS.usageTracingHealthFailed]: (payload) => {
        const message = String((payload as { message?: unknown } | null)?.message ?? "");
        void notifyDesktop(TRACING_PAUSED, message);
        notice.error(TRACING_PAUSED, {
          id: "usage-tracing-health",
          description: message,
          duration: Infinity,
          action: { label: "Restart app", onClick: () => void restartApp() },
        });
      },
    };
    const unlisten = Object.entries(reactions).map(([name, react]) => listen(name, react));
    return () => unlisten.forEach((u) => u());
  }, [manager, workspaces, filter, suites, updates, navigate]);
}
