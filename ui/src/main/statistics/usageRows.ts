// The order and the words of the usage table's rows.

import { usageSourceLabel } from "../../shared/vocabulary";
import type { UsageTopRow } from "../../types/model";
import type { TableSort } from "./statisticsState";

const byName = (a: UsageTopRow, b: UsageTopRow) => a.name.localeCompare(b.name);

export function sortUsageRows(rows: readonly UsageTopRow[], sort: TableSort): UsageTopRow[] {
  const compare =
    sort === "usageCount"
      ? (a: UsageTopRow, b: UsageTopRow) => b.executionCount - a.executionCount
      : (a: UsageTopRow, b: UsageTopRow) => {
          if (a.lastUsedAt === b.lastUsedAt) return 0;
          if (a.lastUsedAt === null) return 1;
          if (b.lastUsedAt === null) return -1;
          return b.lastUsedAt.localeCompare(a.lastUsedAt);
        };
  return [...rows].sort((a, b) => compare(a, b) || byName(a, b));
}

/** "Codex 3 · Palette 1"; "—" when no tool reported a use. */
export function byToolText(row: Pick<UsageTopRow, "toolBuckets">): string {
  if (row.toolBuckets.length === 0) return "—";
  return row.toolBuckets.map((b) => `${usageSourceLabel(b.sourceTool)} ${b.executionCount}`).join(" · ");
}

export function rowKey(row: Pick<UsageTopRow, "capabilityScope" | "workspaceRoot" | "capabilityId">): string {
  return `${row.capabilityScope}|${row.workspaceRoot ?? "global"}|${row.capabilityId}`;
}
