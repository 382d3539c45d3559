// The matrix of capabilities against tools in global and workspace scope: the capability
// table with the Manager's cells, row menu and marks.

import { useCallback, useMemo } from "react";
import { firstPaint, startupMark } from "../../ipc/startupTiming";
import { useSelector } from "../../shared/store";
import { cellKey, editorToOpenWith } from "../../shared/vocabulary";
import type { CapabilityItem, ToolCapabilityState } from "../../types/model";
import { CapabilityTable, type StateColumn, type TableHooks } from "../table/CapabilityTable";
import { LockMark, RowMenu, type RowMenuContext } from "../table/rowActions";
import { viewFilter as defaultFilter, type ViewFilterState } from "../table/viewFilterState";
import { AggregateCell, StateCell, type CellColumn } from "./cells";
import { manager as defaultManager, wantedOf, type ManagerSnapshot, type ManagerState } from "./managerState";
import { workspaces as defaultWorkspaces, type WorkspaceListState } from "./workspaceListState";

const NO_IDS: ReadonlySet<string> = new Set();
const noIds = () => NO_IDS;

/** The items that have at least one cell with a state and a wanted flag on. */
function enabledIdsOf(s: ManagerSnapshot): ReadonlySet<string> {
  const ids = new Set<string>();
  for (const [key, state] of s.currentMap) if (wantedOf(s, key)) ids.add(state.itemId);
  return ids;
}

// The first frame that shows matrix rows: the Manager's benchmark reads the time from
// "cmd_show_main" to it, and to the rows' first commit before it.
let firstPaintMarked = false;
function markFirstRows() {
  if (firstPaintMarked) return;
  firstPaintMarked = true;
  startupMark("matrix-committed");
  // The frame callback runs just before that frame paints; the task after it, once it has.
  requestAnimationFrame(() => setTimeout(firstPaint));
}

export interface MatrixProps {
  manager?: ManagerState;
  workspaces?: WorkspaceListState;
  filter?: ViewFilterState;
  onRefresh(): void;
}

export function Matrix({
  manager = defaultManager,
  workspaces = defaultWorkspaces,
  filter = defaultFilter,
  onRefresh,
}: MatrixProps) {
  const view = useSelector(manager.store, (s) => ({
    items: s.data?.items ?? [],
    tools: s.tools,
    adapterStatuses: s.data?.result.adapterStatuses,
    usageStats: s.usageStats,
    lockedSkills: s.lockedSkills,
    scope: s.scope,
    loading: s.status === "loading",
  }));
  const { locateId, enabledOnly } = useSelector(filter.store, (f) => ({ locateId: f.locateId, enabledOnly: f.enabledOnly }));
  // Every toggle changes the set; it is worked out only while its filter is on.
  const enabledIds = useSelector(manager.store, enabledOnly ? enabledIdsOf : noIds, setsEqual);

  const columns: CellColumn[] & StateColumn[] = useMemo(
    () =>
      view.tools.map((t) => {
        const status = view.adapterStatuses?.find((a) => a.tool === t.id);
        return { id: t.id, label: t.label, title: status?.unavailableReason ?? null, unavailable: !!status && !status.available };
      }),
    [view.tools, view.adapterStatuses],
  );

  const menuContext = useCallback(
    (item: CapabilityItem): RowMenuContext => {
      const s = manager.get();
      const targets = columns.flatMap((c) => {
        const state: ToolCapabilityState | undefined = s.currentMap.get(cellKey(c.id, item.id));
        return state?.state === "enabled" && state.targetPath ? [{ label: c.label, path: state.targetPath }] : [];
      });
      const editor = s.data?.settings.editor;
      return {
        lock: s.lockedSkills.get(item.id),
        workspaceId: workspaces.store.get().activeId,
        openWith: editor ? editorToOpenWith(editor) : null,
        targets,
      };
    },
    [manager, workspaces, columns],
  );

  const { lockedSkills } = view;
  const hooks: TableHooks = useMemo(
    () => ({
      stateCells: (item) =>
        columns.map((c) => <StateCell key={c.id} column={c} item={item} manager={manager} />),
      aggregateCells: (items) =>
        columns.map((c) => <AggregateCell key={c.id} column={c} items={items} manager={manager} />),
      rowActions: (item) => <RowMenu item={item} context={() => menuContext(item)} />,
      marks: (item) => (lockedSkills.has(item.id) ? <LockMark /> : null),
    }),
    [columns, manager, menuContext, lockedSkills],
  );

  return (
    <CapabilityTable
      items={view.items}
      columns={columns}
      enabledIds={enabledIds}
      usageStats={view.usageStats}
      enabledOnlyLabel={view.scope === "global" ? "Enabled only" : null}
      locateId={locateId}
      onLocateDone={filter.clearLocate}
      onRefresh={onRefresh}
      refreshing={view.loading}
      hooks={hooks}
      filter={filter}
      onRowsDrawn={markFirstRows}
    />
  );
}

function setsEqual(a: ReadonlySet<string>, b: ReadonlySet<string>) {
  if (a === b) return true;
  if (a.size !== b.size) return false;
  for (const v of a) if (!b.has(v)) return false;
  return true;
}
