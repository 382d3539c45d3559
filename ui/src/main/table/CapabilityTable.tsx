// The library as one table: filters, rows grouped by kind or by folder, a usage column and
// one column per state column, whose cells the caller draws. The Manager's matrix and the
// suite editor both stand on it.

import { ChevronDown, ChevronRight } from "lucide-react";
import { memo, useEffect, useMemo, useRef, type ReactNode, type RefObject } from "react";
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
  sourceOptions,
  treeRows,
  usageComparator,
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
}

const NO_IDS: ReadonlySet<string> = new Set();
// The row scrolls into view once the folders above it are open and drawn.
const SCROLL_DELAY_MS = 80;
const LOCATE_MARK_MS = 2200;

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
  const rows = useMemo(() => (tree ? treeRows(tree, collapsed, compare) : null), [tree, collapsed, compare]);
  const groups = useMemo(() => (f.view === "flat" ? groupByKind(shown, compare) : null), [f.view, shown, compare]);

  const body = useRef<HTMLTableSectionElement>(null);
  useLocate({ locateId, items, filter, body, onLocateDone });

  const rowProps = (item: CapabilityItem, depth: number, tree: boolean) => ({
    item,
    depth,
    tree,
    located: item.id === locateId,
    stats: usageStats.get(item.id),
    hooks,
  });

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
        <table className="matrix">
          <thead>
            <tr>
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
          <tbody ref={body}>
            {groups?.map((g) => (
              <GroupRows key={g.kind} label={KIND_LABELS[g.kind]} items={g.items} hooks={hooks}>
                {g.items.map((item) => (
                  <ItemRow key={item.id} {...rowProps(item, 0, false)} />
                ))}
              </GroupRows>
            ))}
            {rows?.map((row) =>
              row.type === "folder" ? (
                <FolderRow
                  key={`folder:${row.node.path}`}
                  name={row.node.name}
                  path={row.node.path}
                  depth={row.depth}
                  open={row.open}
                  items={row.node.below}
                  hooks={hooks}
                  filter={filter}
                />
              ) : (
                <ItemRow key={row.item.id} {...rowProps(row.item, row.depth, true)} />
              ),
            )}
          </tbody>
        </table>
      )}
    </div>
  );
}

function useLocate({
  locateId,
  items,
  filter,
  body,
  onLocateDone,
}: {
  locateId: string;
  items: readonly CapabilityItem[];
  filter: ViewFilterState;
  body: RefObject<HTMLTableSectionElement | null>;
  onLocateDone(): void;
}) {
  const done = useRef(onLocateDone);
  done.current = onLocateDone;
  const located = useMemo(() => (locateId ? items.find((i) => i.id === locateId) : undefined), [locateId, items]);
  useEffect(() => {
    if (!located) return;
    const closed = filter.store.get().collapsed;
    const path = foldersOf(located);
    if (path.some((p) => closed.has(p))) filter.setCollapsed(new Set([...closed].filter((p) => !path.includes(p))));
    const scroll = setTimeout(() => {
      const row = [...(body.current?.querySelectorAll<HTMLElement>("[data-item-id]") ?? [])].find(
        (r) => r.dataset.itemId === located.id,
      );
      row?.scrollIntoView?.({ block: "center", behavior: "smooth" });
    }, SCROLL_DELAY_MS);
    const finish = setTimeout(() => done.current(), LOCATE_MARK_MS);
    return () => {
      clearTimeout(scroll);
      clearTimeout(finish);
    };
  }, [located, filter, body]);
}

function GroupRows({
  label,
  items,
  hooks,
  children,
}: {
  label: string;
  items: readonly CapabilityItem[];
  hooks: TableHooks;
  children: ReactNode;
}) {
  return (
    <>
      <tr className="group-row">
        <th scope="rowgroup" className="col-name">
          {label} <span className="count">{items.length}</span>
        </th>
        <td />
        <td />
        {hooks.aggregateCells(items)}
      </tr>
      {children}
    </>
  );
}

const FolderRow = memo(function FolderRow({
  name,
  path,
  depth,
  open,
  items,
  hooks,
  filter,
}: {
  name: string;
  path: string;
  depth: number;
  open: boolean;
  items: readonly CapabilityItem[];
  hooks: TableHooks;
  filter: ViewFilterState;
}) {
  return (
    <tr className="folder-row">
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
  item,
  depth,
  tree,
  located,
  stats,
  hooks,
}: {
  item: CapabilityItem;
  depth: number;
  tree: boolean;
  located: boolean;
  stats: UsageStats | undefined;
  hooks: TableHooks;
}) {
  return (
    <tr className={located ? "item-row located" : "item-row"} data-item-id={item.id}>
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
