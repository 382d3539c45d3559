// The Manager route: the rail that chooses the scope, and beside it what the scope shows —
// the matrix, the starter panel of an empty library, a workspace's inventory or the suite
// editor.

import * as Collapsible from "@radix-ui/react-collapsible";
import { ChevronRight, Download } from "lucide-react";
import { useEffect } from "react";
import { errorText, invoke } from "../../ipc/bridge";
import { useSelector } from "../../shared/store";
import { Alert } from "../../shared/ui/Alert";
import { Button, IconButton } from "../../shared/ui/Button";
import { isSettingsManaged } from "../../shared/vocabulary";
import { suiteApply as defaultSuiteApply } from "../suites/suiteApplyState";
import { SuiteEditor } from "../suites/SuiteEditor";
import { suites as defaultSuites, type SuiteState } from "../suites/suiteState";
import { toolChecks as defaultToolChecks, type ToolCheckState } from "../resources/toolCheckState";
import type { SuiteApplyState } from "../../shared/suiteApply";
import { viewFilter as defaultFilter, type ViewFilterState } from "../table/viewFilterState";
import { manager as defaultManager, type ManagerState } from "./managerState";
import { Matrix } from "./Matrix";
import { Rail } from "./Rail";
import { StarterPanel } from "./StarterPanel";
import { workspaces as defaultWorkspaces, type WorkspaceListState } from "./workspaceListState";

export interface ManagerViewProps {
  manager?: ManagerState;
  workspaces?: WorkspaceListState;
  filter?: ViewFilterState;
  suites?: SuiteState;
  suiteApply?: SuiteApplyState;
  toolChecks?: ToolCheckState;
}

export function ManagerView({
  manager = defaultManager,
  workspaces = defaultWorkspaces,
  filter = defaultFilter,
  suites = defaultSuites,
  suiteApply = defaultSuiteApply,
  toolChecks = defaultToolChecks,
}: ManagerViewProps) {
  useEffect(() => {
    void workspaces.reload();
  }, [workspaces]);
  useEffect(() => {
    void suites.reload();
  }, [suites]);

  const scope = useSelector(manager.store, (s) => s.scope);
  const refreshMatrix = async () => {
    const { scope } = manager.get();
    const { activeId } = workspaces.store.get();
    if (scope === "workspace" && activeId) await manager.loadWorkspace(activeId);
    else await manager.refresh();
    const after = manager.get();
    if (after.status === "error") manager.notices.error(after.error || "Refresh failed.");
    else manager.notices.success("Resources and usage refreshed.");
  };

  return (
    <div className="manager">
      <Rail manager={manager} workspaces={workspaces} filter={filter} suites={suites} />
      <section className="manager-content" aria-label="Capabilities">
        <ScanNotices manager={manager} />
        {scope === "suite" ? (
          <SuiteEditor
            manager={manager}
            suites={suites}
            suiteApply={suiteApply}
            toolChecks={toolChecks}
            filter={filter}
            onRefresh={() => void refreshMatrix()}
          />
        ) : (
          <ScopeContent
            manager={manager}
            workspaces={workspaces}
            filter={filter}
            onRefresh={() => void refreshMatrix()}
          />
        )}
      </section>
      <InstallButton manager={manager} workspaces={workspaces} />
    </div>
  );
}

function ScanNotices({ manager }: { manager: ManagerState }) {
  const errors = useSelector(manager.store, (s) => s.data?.scanErrors ?? []);
  if (errors.length === 0) return null;
  return (
    <Collapsible.Root className="scan-notices">
      <Collapsible.Trigger className="scan-notices-trigger">
        <ChevronRight size={14} aria-hidden className="chevron" />
        {errors.length} scan notice(s)
      </Collapsible.Trigger>
      <Collapsible.Content>
        <ul className="scan-notices-list">
          {errors.map((e, i) => (
            <li key={i}>
              <code>{e.path}</code> — {e.message}
            </li>
          ))}
        </ul>
      </Collapsible.Content>
    </Collapsible.Root>
  );
}

function ScopeContent({
  manager,
  workspaces,
  filter,
  onRefresh,
}: {
  manager: ManagerState;
  workspaces: WorkspaceListState;
  filter: ViewFilterState;
  onRefresh(): void;
}) {
  const s = useSelector(manager.store, (s) => ({
    scope: s.scope,
    data: s.data,
    workspaceId: s.workspaceId,
    loading: s.status === "loading",
    readOnlyItemIds: s.readOnlyItemIds,
  }));
  const activeId = useSelector(workspaces.store, (w) => w.activeId);
  const matrix = <Matrix manager={manager} workspaces={workspaces} filter={filter} onRefresh={onRefresh} />;

  if (s.scope === "global") {
    // Data of a workspace may still be on screen until the global load lands.
    if (!s.data || s.workspaceId !== null) return null;
    const library = s.data.items.filter((i) => !isSettingsManaged(i) && !s.readOnlyItemIds.has(i.id));
    return library.length === 0 ? <StarterPanel manager={manager} settings={s.data.settings} /> : matrix;
  }
  if (!activeId) return <Alert>Select a workspace to see its installed velmont resources.</Alert>;
  if (!s.data || s.workspaceId !== activeId) return <Alert>Loading workspace inventory…</Alert>;
  if (s.data.items.length === 0)
    return (
      <Alert
        action={
          <Button size="sm" disabled={s.loading} onClick={onRefresh}>
            Refresh resources and usage
          </Button>
        }
      >
        No velmont resources apply to this project — nothing installed locally or projected from a shared source yet.
      </Alert>
    );
  return matrix;
}

function InstallButton({ manager, workspaces }: { manager: ManagerState; workspaces: WorkspaceListState }) {
  const s = useSelector(manager.store, (s) => ({ scope: s.scope, skills: s.data?.settings.skills.enabled === true }));
  const activeId = useSelector(workspaces.store, (w) => w.activeId);
  if (!s.skills || s.scope === "suite" || (s.scope === "workspace" && !activeId)) return null;
  const open = () => {
    const call =
      s.scope === "workspace"
        ? invoke("cmd_open_install_window", { workspaceId: activeId })
        : invoke("cmd_open_library_install_window");
    call.catch((e) => manager.notices.error(errorText(e)));
  };
  return (
    <IconButton
      label="Install skill…"
      variant="primary"
      size="md"
      className="install-button"
      icon={<Download size={18} aria-hidden />}
      onClick={open}
    />
  );
}
