// What the capability table shows, apart from how it is drawn: the filter, the sort orders,
// the groups by kind and the folder tree. Pure functions of their inputs, so the table
// recomputes each only when its inputs change.

import { CAPABILITY_KINDS, type CapabilityItem, type CapabilityKind, type UsageStats } from "../../types/model";
import type { UsageSort, ViewFilterSnapshot } from "./viewFilterState";

const collator = new Intl.Collator();

export type FilterInput = Pick<ViewFilterSnapshot, "query" | "kind" | "source" | "enabledOnly">;

export function filterItems(
  items: readonly CapabilityItem[],
  filter: FilterInput,
  enabled: ReadonlySet<string>,
): readonly CapabilityItem[] {
  const query = filter.query.trim().toLowerCase();
  if (!query && !filter.source && filter.kind === "all" && !filter.enabledOnly) return items;
  return items.filter(
    (item) =>
      (!filter.enabledOnly || enabled.has(item.id)) &&
      (filter.kind === "all" || item.kind === filter.kind) &&
      (!filter.source || item.sourceId === filter.source) &&
      (!query ||
        item.name.toLowerCase().includes(query) ||
        item.relativePath.toLowerCase().includes(query) ||
        item.sourceLabel.toLowerCase().includes(query)),
  );
}

export type Comparator = (a: CapabilityItem, b: CapabilityItem) => number;

/** By the usage sort, then by name. */
export function usageComparator(sort: UsageSort, stats: ReadonlyMap<string, UsageStats>): Comparator {
  const byUsage: Comparator =
    sort === "lastUsed"
      ? (a, b) => {
          const ta = stats.get(a.id)?.lastUsedAt ?? null;
          const tb = stats.get(b.id)?.lastUsedAt ?? null;
          if (ta === null || tb === null) return ta === tb ? 0 : ta === null ? 1 : -1;
          return collator.compare(tb, ta);
        }
      : (a, b) => (stats.get(b.id)?.executionCount ?? 0) - (stats.get(a.id)?.executionCount ?? 0);
  return (a, b) => byUsage(a, b) || collator.compare(a.name, b.name);
}

export interface KindGroup {
  kind: CapabilityKind;
  items: CapabilityItem[];
}

/** One group per kind in the fixed kind order; empty kinds are left out. */
export function groupByKind(items: readonly CapabilityItem[], compare: Comparator): KindGroup[] {
  return CAPABILITY_KINDS.map((kind) => ({ kind, items: items.filter((i) => i.kind === kind).sort(compare) })).filter(
    (g) => g.items.length > 0,
  );
}

export interface TreeNode {
  name: string;
  /** The segments so far, joined by "/". */
  path: string;
  children: Map<string, TreeNode>;
  /** The items whose relative path ends here: a path may hold more than one. */
  items: CapabilityItem[];
  /** Every item on the nodes below this one. */
  below: CapabilityItem[];
}

export function pathSegments(relativePath: string): string[] {
  return relativePath.split("/").filter((s) => s !== "");
}

export function buildTree(items: readonly CapabilityItem[]): TreeNode {
  const root: TreeNode = { name: "", path: "", children: new Map(), items: [], below: [] };
  for (const item of items) {
    const segments = pathSegments(item.relativePath);
    let node = root;
    segments.forEach((segment, i) => {
      let child = node.children.get(segment);
      if (!child) {
        const path = node.path ? `${node.path}/${segment}` : segment;
        child = { name: segment, path, children: new Map(), items: [], below: [] };
        node.children.set(segment, child);
      }
      // An item counts below the folders that lead to it, not below its own node.
      if (i < segments.length - 1) child.below.push(item);
      node = child;
    });
    node.items.push(item);
  }
  return root;
}

export type TreeRow =
  | { type: "folder"; node: TreeNode; depth: number; open: boolean }
  | { type: "item"; item: CapabilityItem; depth: number };

/** Every row the table draws, in either grouping. */
export type TableRow = TreeRow | { type: "group"; group: KindGroup };

/** The flat view's rows: each kind's header row, then its items. */
export function groupRows(groups: readonly KindGroup[]): TableRow[] {
  return groups.flatMap((group) => [
    { type: "group" as const, group },
    ...group.items.map((item) => ({ type: "item" as const, item, depth: 0 })),
  ]);
}

/** The rows to draw of `count`, for a view `height` pixels high scrolled `top` pixels down. */
export function rowWindow(top: number, height: number, count: number, rowHeight: number, overscan: number) {
  const topRow = Math.floor(top / rowHeight);
  // A view with no layout at all still gets a screenful.
  const visible = height > 0 ? Math.ceil(height / rowHeight) : 40;
  return { start: Math.max(0, topRow - overscan), end: Math.min(count, topRow + visible + overscan) };
}

/**
 * The rows of the tree, depth first. A node with children is a folder row; each item is a
 * row of its own, so two items with one path, or an item that is also a folder, are all drawn.
 * At each level folders come first by name, then the items in sort order.
 */
export function treeRows(root: TreeNode, collapsed: ReadonlySet<string>, compare: Comparator): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (node: TreeNode, depth: number) => {
    const folders = [...node.children.values()]
      .filter((c) => c.children.size > 0)
      .sort((a, b) => collator.compare(a.name, b.name));
    // An item without a path sits on the root itself.
    const own = node === root ? root.items : [];
    const items = [...own, ...[...node.children.values()].flatMap((c) => c.items)].sort(compare);
    for (const folder of folders) {
      const open = !collapsed.has(folder.path);
      rows.push({ type: "folder", node: folder, depth, open });
      if (open) walk(folder, depth + 1);
    }
    for (const item of items) rows.push({ type: "item", item, depth });
  };
  walk(root, 0);
  return rows;
}

/** Every folder path that has children. */
export function folderPaths(root: TreeNode): string[] {
  const paths: string[] = [];
  const walk = (node: TreeNode) => {
    for (const child of node.children.values()) {
      if (child.children.size === 0) continue;
      paths.push(child.path);
      walk(child);
    }
  };
  walk(root);
  return paths;
}

/** The folders that lead to an item's row in the tree, outermost first. */
export function foldersOf(item: CapabilityItem): string[] {
  const segments = pathSegments(item.relativePath);
  return segments.slice(0, -1).map((_, i) => segments.slice(0, i + 1).join("/"));
}

export interface SourceOption {
  id: string;
  label: string;
}

/** One entry per source id, labelled with the first label met. */
export function sourceOptions(items: readonly CapabilityItem[]): SourceOption[] {
  const seen = new Map<string, string>();
  for (const item of items) if (!seen.has(item.sourceId)) seen.set(item.sourceId, item.sourceLabel);
  return [...seen].map(([id, label]) => ({ id, label }));
}
