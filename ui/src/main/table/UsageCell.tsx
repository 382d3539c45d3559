import { Tooltip } from "../../shared/ui/Tooltip";
import { formatDateTime, usageSourceLabel } from "../../shared/vocabulary";
import type { CapabilityItem, UsageStats } from "../../types/model";

const COUNTED_KINDS = new Set(["skill", "command", "agent"]);

export function UsageCell({ item, stats }: { item: CapabilityItem; stats: UsageStats | undefined }) {
  if (!COUNTED_KINDS.has(item.kind) || !stats || stats.executionCount <= 0) return <span className="muted">—</span>;
  const lines = (
    <div className="usage-tip">
      <div>
        <span>Total</span> <strong>{stats.executionCount}</strong>
      </div>
      {stats.toolBuckets.map((b) => (
        <div key={b.sourceTool}>
          <span>{usageSourceLabel(b.sourceTool)}</span> <strong>{b.executionCount}</strong>
        </div>
      ))}
      {stats.lastUsedAt && <div>Last used {formatDateTime(stats.lastUsedAt)}</div>}
    </div>
  );
  return (
    <Tooltip text={lines}>
      <button type="button" className="usage-count" aria-label={`${item.name} usage count`}>
        {stats.executionCount}
      </button>
    </Tooltip>
  );
}
