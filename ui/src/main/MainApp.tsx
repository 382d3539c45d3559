// The main window's frame: the header with its tabs, the current route's view, the apply
// bar, the take-over question and the notices; and the main window's reactions to events
// and its update check.

import * as Tabs from "@radix-ui/react-tabs";
import { lazy, Suspense, useEffect, useRef, type ReactNode } from "react";
import logo from "../assets/logo.svg";
import { NoticeArea, notice } from "../shared/notices";
import { useSelector } from "../shared/store";
import { Alert } from "../shared/ui/Alert";
import { TooltipProvider } from "../shared/ui/Tooltip";
import { plural } from "../shared/vocabulary";
import { SuiteApplyQuestion } from "../shared/SuiteApplyQuestion";
import { ApplyBar } from "./manager/ApplyBar";
import { manager as defaultManager, type ManagerState } from "./manager/managerState";
import { ManagerView, type ManagerViewProps } from "./manager/ManagerView";
import { TakeOverDialog } from "./manager/TakeOverDialog";
import { workspaces as defaultWorkspaces } from "./manager/workspaceListState";
import { ResourcesView } from "./resources/ResourcesView";
import { toolChecks as defaultToolChecks } from "./resources/toolCheckState";
import { ConfigView } from "./config/ConfigView";
import { TABS, type ViewRoute } from "./shell/routes";
import { statistics as defaultStatistics, type StatisticsState } from "./statistics/statisticsState";
import { UPDATE_INTERVAL_MS, updates as defaultUpdates, type UpdateState } from "./shell/updateState";
import { useNavigation } from "./shell/useNavigation";
import { useShellEvents } from "./shell/useShellEvents";
import { suiteApply as defaultSuiteApply } from "./suites/suiteApplyState";
import { suites as defaultSuites } from "./suites/suiteState";
import { viewFilter as defaultFilter } from "./table/viewFilterState";
import "../shared/ui/ui.css";
import "./main.css";

// The charts are close to half of the page's script: every window would read them at its
// start. They load when the view is first opened.
const StatisticsView = lazy(() => import("./statistics/StatisticsView").then((m) => ({ default: m.StatisticsView })));

export interface MainAppProps extends ManagerViewProps {
  statistics?: StatisticsState;
  updates?: UpdateState;
}

export function MainApp({
  manager = defaultManager,
  workspaces = defaultWorkspaces,
  filter = defaultFilter,
  suites = defaultSuites,
  suiteApply = defaultSuiteApply,
  toolChecks = defaultToolChecks,
  statistics = defaultStatistics,
  updates = defaultUpdates,
}: MainAppProps) {
  const { route, navigate } = useNavigation(manager);
  useShellEvents({ manager, workspaces, filter, suites, updates, navigate });
  useReloadOnGlobalScope(manager);
  useUpdateCheck(updates);

  const s = useSelector(manager.store, (s) => ({
    status: s.status,
    error: s.error,
    hasData: s.data !== null,
    showApplyBar: s.scope === "global" && s.pendingKeys.length > 0,
  }));
  const views: Record<ViewRoute, () => ReactNode> = {
    manager: () => (
      <ManagerView
        manager={manager}
        workspaces={workspaces}
        filter={filter}
        suites={suites}
        suiteApply={suiteApply}
        toolChecks={toolChecks}
      />
    ),
    skills: () => <ResourcesView manager={manager} toolChecks={toolChecks} />,
    statistics: () =>
      s.hasData ? (
        <Suspense fallback={null}>
          <StatisticsView statistics={statistics} />
        </Suspense>
      ) : null,
    config: () => (s.hasData ? <ConfigView manager={manager} /> : null),
  };

  return (
    <TooltipProvider>
      <Tabs.Root
        className="main-window"
        value={route}
        onValueChange={(v) => navigate(v as ViewRoute)}
        activationMode="manual"
      >
        <Header manager={manager} />
        <main className="main-content">
          {s.status === "error" && <Alert variant="destructive">{s.error}</Alert>}
          {s.status === "loading" && !s.hasData && <Alert>Scanning sources…</Alert>}
          <Tabs.Content value={route} className="route-view">
            {views[route]()}
          </Tabs.Content>
        </main>
        {route === "manager" && s.showApplyBar && <ApplyBar manager={manager} />}
        <TakeOverDialog manager={manager} />
        <SuiteApplyQuestion state={suiteApply} nameOf={(id) => capabilityName(manager, id)} />
        <NoticeArea />
      </Tabs.Root>
    </TooltipProvider>
  );
}

/** The logo, the library's size and the tabs of the four views. */
function Header({ manager }: { manager: ManagerState }) {
  const counts = useSelector(manager.store, (s) => ({
    items: s.data?.items.length ?? 0,
    // With none configured the default source applies.
    sources: Math.max(s.data?.settings.sources.length ?? 0, 1),
  }));
  return (
    <header className="main-header">
      <img className="main-logo" src={logo} alt="" width={32} height={32} />
      <div className="main-heading">
        <div className="main-title">Velmont Deck</div>
        <div className="main-subtitle">
          {counts.items} capabilities · {plural(counts.sources, "source")}
        </div>
      </div>
      <Tabs.List className="ui-tabs main-tabs" aria-label="Views">
        {TABS.map((t) => (
          <Tabs.Trigger key={t.route} value={t.route} className="ui-tab main-tab">
            {t.label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
    </header>
  );
}

/** A capability's name among those the Manager holds; the id itself when it holds none by that id. */
function capabilityName(manager: ManagerState, id: string): string {
  return manager.get().data?.items.find((i) => i.id === id)?.name ?? id;
}

/**
 * Whenever the scope becomes global the Manager reloads; at mount it loads unless the start
 * already began that load.
 */
function useReloadOnGlobalScope(manager: ManagerState) {
  const scope = useSelector(manager.store, (s) => s.scope);
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (scope === "global" && last.current !== "global")
      void (last.current === null ? manager.loadOnce() : manager.refresh());
    last.current = scope;
  }, [scope, manager]);
}

/** A silent check when one is due, weekly while the window lives, and the offered update's notice. */
function useUpdateCheck(updates: UpdateState) {
  useEffect(() => {
    void updates.maybeCheck();
    const timer = setInterval(() => void updates.maybeCheck(), UPDATE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [updates]);

  const u = useSelector(updates.store, (u) => ({ phase: u.phase, version: u.available?.version }));
  useEffect(() => {
    if (u.phase !== "available") {
      notice.dismiss("app-update");
      return;
    }
    notice("Update available", {
      id: "app-update",
      description: `Velmont Deck ${u.version} is ready to install.`,
      duration: Infinity,
      action: { label: "Install & Relaunch", onClick: () => void updates.install() },
      onDismiss: updates.dismiss,
    });
  }, [u.phase, u.version, updates]);
}
