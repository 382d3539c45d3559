// The Manager's rail: the global library, the suites and the remembered workspaces. Choosing one sets
// the scope; a change of scope first clears the filters that belong to the old one.

import { FolderPlus, Globe, X } from "lucide-react";
import { useSelector } from "../../shared/store";
import { IconButton } from "../../shared/ui/Button";
import { SuiteRail } from "../suites/SuiteRail";
import type { SuiteState } from "../suites/suiteState";
import type { ViewFilterState } from "../table/viewFilterState";
import type { ManagerScope, ManagerState } from "./managerState";
import type { WorkspaceListState } from "./workspaceListState";

export interface RailProps {
  manager: ManagerState;
  workspaces: WorkspaceListState;
  filter: ViewFilterState;
  suites: SuiteState;
}

export function Rail({ manager, workspaces, filter, suites }: RailProps) {
  const scope = useSelector(manager.store, (s) => s.scope);
  const list = useSelector(workspaces.store, (w) => w);

  const enter = (next: ManagerScope) => {
    if (manager.get().scope === next) return;
    filter.resetScopedFilters();
    manager.setScope(next);
  };
  const add = async () => {
    if (await workspaces.pick()) enter("workspace");
  };
  const choose = (id: string) => {
    enter("workspace");
    void workspaces.activate(id);
  };

  return (
    <nav className="rail" aria-label="Scope">
      <h2 className="rail-heading">Manager</h2>
      <button
        type="button"
        className="rail-entry"
        aria-current={scope === "global" ? "true" : undefined}
        onClick={() => enter("global")}
      >
        <Globe size={16} aria-hidden />
        <span className="rail-entry-text">
          <span className="rail-entry-title">Global</span>
          <span className="rail-entry-sub">Shared sources</span>
        </span>
      </button>

      <SuiteRail manager={manager} suites={suites} filter={filter} />

      <div className="rail-heading-row">
        <h2 className="rail-heading">Workspaces</h2>
        <IconButton
          label="Add workspace…"
          icon={<FolderPlus size={14} aria-hidden />}
          disabled={list.busy}
          onClick={() => void add()}
        />
      </div>
      {list.targets.length === 0 && <p className="rail-empty">No workspaces yet.</p>}
      {list.targets.map((t) => (
        <div key={t.id} className="rail-item">
          <button
            type="button"
            className="rail-entry"
            aria-current={scope === "workspace" && list.activeId === t.id ? "true" : undefined}
            onClick={() => choose(t.id)}
          >
            <span className="rail-entry-text">
              <span className="rail-entry-title">{t.label}</span>
              <span className="rail-entry-sub mono">{t.dir}</span>
            </span>
          </button>
          <IconButton
            label={`Remove ${t.label}`}
            tooltip="Remove workspace"
            className="rail-remove"
            icon={<X size={14} aria-hidden />}
            onClick={() => void workspaces.remove(t.id)}
          />
        </div>
      ))}
    </nav>
  );
}
