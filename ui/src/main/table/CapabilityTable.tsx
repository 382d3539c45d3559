// The library as one table: filters, rows grouped by kind or by folder, a usage column and
// one column per state column, whose cells the caller draws. The Manager's matrix and the
// suite editor both stand on it.

import { ChevronDown, ChevronRight } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { Alert } from "../../shared/ui/Alert";
import { useStore } from "../../shared/store";
import { KIND_COLORS, KIND_LABELS, KIND_SINGULAR } from "../../shared/vocabulary";
import type { CapabilityItem, UsageStats } from "../../types/model";
import { TableToolbar } from "./TableToolbar";
import {
  buildTree,
  filterItems,
  folderPaths,
  foldersOf,
  groupByKind,
  groupRows,
  rowWindow,
  sourceOptions,
  treeRows,
  usageComparator,
  type TableRow,
} from "./tableModel";
import { UsageCell } from "./UsageCell";
import { viewFilter as defaultFilter, type ViewFilterState } from "./viewFilterState";

export interface StateColumn {
  id: string;
  label: string;
  /** The column head's tooltip. */
  title?: string | null;
  unavailable?: boolean;
}

/** The caller's drawing of its own parts of a row; each must stay the same function between renders. */
export interface TableHooks {
  /** One table cell per state column. */
  stateCells(item: CapabilityItem): ReactNode;
  /** One table cell per state column, over a group's items. */
  aggregateCells(items: readonly CapabilityItem[]): ReactNode;
  rowActions?(item: CapabilityItem): ReactNode;
  marks?(item: CapabilityItem): ReactNode;
}

export interface CapabilityTableProps {
  items: readonly CapabilityItem[];
  columns: readonly StateColumn[];
  /** The items the enabled-only filter keeps. */
  enabledIds: ReadonlySet<string>;
  usageStats: ReadonlyMap<string, UsageStats>;
  /** The label of the enabled-only filter; null offers none. */
  enabledOnlyLabel?: string | null;
  locateId: string;
  onLocateDone(): void;
  onRefresh?: () => void;
  refreshing?: boolean;
  hooks: TableHooks;
  filter?: ViewFilterState;
  /** Told after each commit that drew rows, before that frame paints. */
  onRowsDrawn?: () => void;
}

const NO_IDS: ReadonlySet<string> = new Set();
// The row scrolls into view once the folders above it are open and drawn.
const SCROLL_DELAY_MS = 80;
const LOCATE_MARK_MS = 2200;
// Every row has this height (see .matrix in main.css), so the rows out of view are spacers.
const ROW_HEIGHT = 30;
const OVERSCAN_ROWS = 10;

export function CapabilityTable({
  items,
  columns,
  enabledIds,
  usageStats,
  enabledOnlyLabel = "Enabled only",
  locateId,
  onLocateDone,
  onRefresh,
  refreshing = false,
  hooks,
  filter = defaultFilter,
  onRowsDrawn,
}: CapabilityTableProps) {
  const f = useStore(filter.store);
  const enabledOnly = enabledOnlyLabel !== null && f.enabledOnly;
  // The enabled set changes with every toggle; it matters only while its filter is on.
  const enabledForFilter = enabledOnly ? enabledIds : NO_IDS;
  const shown = useMemo(
    () => filterItems(items, { query: f.query, kind: f.kind, source: f.source, enabledOnly }, enabledForFilter),
    [items, f.query, f.kind, f.source, enabledOnly, enabledForFilter],
  );
  const sources = useMemo(() => sourceOptions(items), [items]);
  const compare = useMemo(() => usageComparator(f.usageSort, usageStats), [f.usageSort, usageStats]);
  const tree = useMemo(() => (f.view === "tree" ? buildTree(shown) : null), [f.view, shown]);
  const folders = useMemo(() => (tree ? folderPaths(tree) : []), [tree]);
  const searching = f.query.trim() !== "";
  // While a search runs every folder is open; the closed set applies again once it is cleared.
  const collapsed = searching ? NO_IDS : f.collapsed;
  const rows = useMemo(
    () => (tree ? treeRows(tree, collapsed, compare) : groupRows(groupByKind(shown, compare))),
    [tree, collapsed, compare, shown],
  );

  const scroller = useRef<HTMLDivElement | null>(null);
  const [view, watchScroller] = useScrollView(scroller);
  const { start, end } = rowWindow(view.top, view.height, rows.length, ROW_HEIGHT, OVERSCAN_ROWS);
  useLayoutEffect(() => {
    if (end > start) onRowsDrawn?.();
  });
  useLocate({ locateId, items, rows, filter, scroller, onLocateDone });

  const draw = (row: TableRow, index: number) => {
    const rowIndex = index + 2; // the head row is the first
    switch (row.type) {
      case "group":
        return (
          <GroupRow
            key={`group:${row.group.kind}`}
            rowIndex={rowIndex}
            label={KIND_LABELS[row.group.kind]}
            items={row.group.items}
            hooks={hooks}
          />
        );
      case "folder":
        return (
          <FolderRow
            key={`folder:${row.node.path}`}
            rowIndex={rowIndex}
            name={row.node.name}
            path={row.node.path}
            depth={row.depth}
            open={row.open}
            items={row.node.below}
            hooks={hooks}
            filter={filter}
          />
        );
      case "item":
        return (
          <ItemRow
            key={row.item.id}
            rowIndex={rowIndex}
            item={row.item}
            depth={row.depth}
            tree={tree !== null}
            located={row.item.id === locateId}
            stats={usageStats.get(row.item.id)}
            hooks={hooks}
          />
        );
    }
  };

  return (
    <div className="capability-table">
      <TableToolbar
        filter={filter}
        snapshot={f}
        sources={sources}
        enabledOnlyLabel={enabledOnlyLabel}
        folders={folders}
        onRefresh={onRefresh}
        refreshing={refreshing}
      />
      {shown.length === 0 ? (
        <Alert>No capabilities match “{f.query.trim()}”.</Alert>
      ) : (
        <div className="table-scroll" ref={watchScroller}>
          <table className="matrix" aria-rowcount={rows.length + 1}>
            <thead>
              <tr aria-rowindex={1}>
                <th className="col-name">Capability</th>
                <th className="col-source">Source</th>
                <th className="col-usage">Usage</th>
                {columns.map((c) => (
                  <th key={c.id} className="col-state" title={c.title ?? undefined}>
                    {c.label}
                    {c.unavailable && <span className="badge badge-muted">off</span>}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              <Spacer rows={start} columns={columns.length} />
              {rows.slice(start, end).map((row, i) => draw(row, start + i))}
              <Spacer rows={rows.length - end} columns={columns.length} />
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

/** Stands in for rows out of view; a row needs a cell to take a height. */
function Spacer({ rows, columns }: { rows: number; columns: number }) {
  if (rows <= 0) return null;
  return (
    <tr className="spacer" aria-hidden>
      <td colSpan={3 + columns} style={{ height: rows * ROW_HEIGHT }} />
    </tr>
  );
}

/**
 * Where the scroller stands: its scroll offset and height. Only the rows in view of it, and
 * some on either side, are drawn: a table of thousands of rows costs seconds of layout in the
 * webview, and every toggle would pay again. A scroller just mounted stands at the top, and
 * the window's height stands in for its own until the resize observer, after the first
 * layout, tells it: so the first render already draws the rows of the first frame, with no
 * layout forced to measure it, and the measure at most trims the overscan below them later.
 */
function useScrollView(scroller: RefObject<HTMLDivElement | null>) {
  const unmeasured = () => ({ top: 0, height: window.innerHeight });
  const [view, setView] = useState(unmeasured);
  const watch = useCallback(
    (el: HTMLDivElement | null) => {
      scroller.current = el;
      if (!el) return;
      let frame = 0;
      const measure = () => {
        frame = 0;
        const top = el.scrollTop;
        const height = el.clientHeight;
        setView((v) => (v.top === top && v.height === height ? v : { top, height }));
      };
      const schedule = () => {
        if (!frame) frame = requestAnimationFrame(measure);
      };
      el.addEventListener("scroll", schedule, { passive: true });
      const resizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
      resizes?.observe(el);
      return () => {
        scroller.current = null;
        el.removeEventListener("scroll", schedule);
        resizes?.disconnect();
        if (frame) cancelAnimationFrame(frame);
        // The next scroller starts at the top again.
        setView(unmeasured());
      };
    },
    [scroller],
  );
  return [view, watch] as const;
}

function useLocate({
  locateId,
  items,
  rows,
  filter,
  scroller,
  onLocateDone,
}: {
  locateId: string;
  items: readonly CapabilityItem[];
  rows: readonly TableRow[];
  filter: ViewFilterState;
  scroller: RefObject<HTMLDivElement | null>;
  onLocateDone(): void;
}) {
  const done = useRef(onLocateDone);
  done.current = onLocateDone;
  const latestRows = useRef(rows);
  latestRows.current = rows;
  const located = useMemo(() => (locateId ? items.find((i) => i.id === locateId) : undefined), [locateId, items]);
  useEffect(() => {
    if (!located) return;
    const closed = filter.store.get().collapsed;
    const path = foldersOf(located);
    if (path.some((p) => closed.has(p))) filter.setCollapsed(new Set([...closed].filter((p) => !path.includes(p))));
    const scroll = setTimeout(() => {
      const el = scroller.current;
      const index = latestRows.current.findIndex((r) => r.type === "item" && r.item.id === located.id);
      if (!el || index < 0) return;
      // Row `index` sits below the head row; centre it in the view.
      const top = (index + 1) * ROW_HEIGHT - (el.clientHeight - ROW_HEIGHT) / 2;
      el.scrollTo?.({ top: Math.max(0, top), behavior: "smooth" });
    }, SCROLL_DELAY_MS);
    const finish = setTimeout(() => done.current(), LOCATE_MARK_MS);
    return () => {
      clearTimeout(scroll);
      clearTimeout(finish);
    };
  }, [located, filter, scroller]);
}

const GroupRow = memo(function GroupRow({
  rowIndex,
  label,
  items,
  hooks,
}: {
  rowIndex: number;
  label: string;
  items: readonly CapabilityItem[];
  hooks: TableHooks;
}) {
  return (
    <tr className="group-row" aria-rowindex={rowIndex}>
      <th scope="rowgroup" className="col-name">
        {label} <span className="count">{items.length}</span>
      </th>
      <td />
      <td />
      {hooks.aggregateCells(items)}
    </tr>
  );
});

const FolderRow = memo(function FolderRow({
  rowIndex,
  name,
  path,
  depth,
  open,
  items,
  hooks,
  filter,
}: {
  rowIndex: number;
  name: string;
  path: string;
  depth: number;
  open: boolean;
  items: readonly CapabilityItem[];
  hooks: TableHooks;
  filter: ViewFilterState;
}) {
  return (
    <tr className="folder-row" aria-rowindex={rowIndex}>
      <th scope="row" className="col-name" style={{ paddingLeft: indent(depth) }}>
        <button
          type="button"
          className="folder-toggle"
          aria-label={`${open ? "Collapse" : "Expand"} ${name}`}
          aria-expanded={open}
          onClick={() => filter.toggleCollapsed(path)}
        >
          {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          <span className="folder-name">{name}</span>
        </button>
        <span className="count">{items.length}</span>
      </th>
      <td />
      <td />
      {hooks.aggregateCells(items)}
    </tr>
  );
});

const indent = (depth: number) => depth * 16 + 12;

const ItemRow = memo(function ItemRow({
  rowIndex,
  item,
  depth,
  tree,
  located,
  stats,
  hooks,
}: {
  rowIndex: number;
  item: CapabilityItem;
  depth: number;
  tree: boolean;
  located: boolean;
  stats: UsageStats | undefined;
  hooks: TableHooks;
}) {
  return (
    <tr className={located ? "item-row located" : "item-row"} data-item-id={item.id} aria-rowindex={rowIndex}>
      <th scope="row" className="col-name" style={{ paddingLeft: indent(depth) }}>
        <div className="item-name">
          {tree && (
            <span className="kind-badge" style={{ color: KIND_COLORS[item.kind], borderColor: KIND_COLORS[item.kind] }}>
              {KIND_SINGULAR[item.kind]}
            </span>
          )}
          <span className={item.valid ? "name" : "name invalid"} title={item.validationErrors.join("\n") || undefined}>
            {item.name}
          </span>
          {!tree && <span className="path">{item.relativePath}</span>}
          {hooks.marks?.(item)}
          <span className="row-actions">{hooks.rowActions?.(item)}</span>
        </div>
      </th>
      <td className="col-source">{item.sourceLabel}</td>
      <td className="col-usage">
        <UsageCell item={item} stats={stats} />
      </td>
      {hooks.stateCells(item)}
    </tr>
  );
});
