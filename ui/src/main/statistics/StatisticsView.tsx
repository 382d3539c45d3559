// The "statistics" route: the library's inventory, and the usage that local tracing recorded,
// by range, in five tabs.

import * as Tabs from "@radix-ui/react-tabs";
import { ArrowDown, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { listen } from "../../ipc/bridge";
import { EVENTS } from "../../ipc/events";
import { useStore } from "../../shared/store";
import { Alert } from "../../shared/ui/Alert";
import { Button } from "../../shared/ui/Button";
import { Card } from "../../shared/ui/Card";
import { Select } from "../../shared/ui/Select";
import {
  KIND_COLORS,
  KIND_LABELS,
  KIND_SINGULAR,
  PROJECTABLE_KINDS,
  formatDateTime,
  plural,
  usageSourceLabel as usageLabel,
} from "../../shared/vocabulary";
import type { CapabilityKind, UsageDateRange, UsageTopRow } from "../../types/model";
import { BarsByDay, HorizontalBars } from "./charts";
import { statistics as defaultStatistics, type StatisticsState, type TableSort } from "./statisticsState";
import { byToolText, rowKey, sortUsageRows } from "./usageRows";
import "./statistics.css";

type StatisticsTab = "today" | "activity" | "top-usage" | "unused" | "inventory";

const TABS: { value: StatisticsTab; label: string }[] = [
  { value: "today", label: "Today" },
  { value: "activity", label: "Activity" },
  { value: "top-usage", label: "Top usage" },
  { value: "unused", label: "Unused" },
  { value: "inventory", label: "Inventory" },
];
const RANGED_TABS: readonly StatisticsTab[] = ["activity", "top-usage", "unused"];
const RANGES: { value: UsageDateRange; label: string }[] = [
  { value: "last7Days", label: "Last 7 days" },
  { value: "last30Days", label: "Last 30 days" },
  { value: "last90Days", label: "Last 90 days" },
  { value: "allTime", label: "All time" },
];

const isKind = (k: string): k is CapabilityKind => k in KIND_LABELS;

export function StatisticsView({ statistics = defaultStatistics }: { statistics?: StatisticsState }) {
  const s = useStore(statistics.store);
  const [tab, setTab] = useState<StatisticsTab>("today");
  useEffect(() => {
    void statistics.reload();
    // A start's look settled the stored events after its answer: the counts changed.
    return listen(EVENTS.usageEventsReconciled, () => void statistics.reload());
  }, [statistics]);

  const tracing = s.tracingStatus?.enabled === true;
  const overview = tracing ? s.dashboard?.overview : undefined;
  const dashboard = overview ? s.dashboard : null;

  return (
    <section className="statistics" aria-label="Statistics">
      <Card
        title="Usage statistics"
        description="Resource inventory and local usage from traced events."
        actions={
          <>
            {RANGED_TABS.includes(tab) && (
              <Select
                label="Usage date range"
                value={s.range}
                options={RANGES}
                onChange={(v) => void statistics.setRange(v as UsageDateRange)}
              />
            )}
            <Button disabled={s.loading} onClick={() => void statistics.reload()}>
              <RefreshCw size={14} aria-hidden className={s.loading ? "spin" : undefined} />
              Refresh
            </Button>
          </>
        }
      />
      {!tracing && (
        <Alert>
          Local usage tracing is off. Enable it in <a href="#/config">Config</a> to collect and chart skill, command,
          and agent usage.
        </Alert>
      )}
      <Tabs.Root value={tab} onValueChange={(v) => setTab(v as StatisticsTab)}>
        <Tabs.List className="ui-tabs" aria-label="Statistics">
          {TABS.map((t) => (
            <Tabs.Trigger key={t.value} value={t.value} className="ui-tab">
              {t.label}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        <Tabs.Content value="today">
          {dashboard && (
            <Card title="Today's usage" description="Capabilities used so far today, regardless of the selected date range.">
              <UsageTable
                rows={dashboard.todayTopCapabilities}
                usesLabel="Uses today"
                empty="No usage recorded yet today."
                sort={s.tableSort}
                onSort={statistics.setTableSort}
              />
            </Card>
          )}
        </Tabs.Content>
        <Tabs.Content value="activity" className="statistics-grid">
          {dashboard && (
            <>
              <Card title="Activity over time">
                {dashboard.byDay.length === 0 ? (
                  <Empty>No activity in this range.</Empty>
                ) : (
                  <BarsByDay data={dashboard.byDay} />
                )}
              </Card>
              <Card title="By source tool">
                {dashboard.bySourceTool.length === 0 ? (
                  <Empty>No usage by tool yet.</Empty>
                ) : (
                  <HorizontalBars
                    data={dashboard.bySourceTool.map((b) => ({ label: usageLabel(b.sourceTool), value: b.executionCount }))}
                  />
                )}
              </Card>
              <Card title="By kind">
                {dashboard.byKind.length === 0 ? (
                  <Empty>No usage by kind yet.</Empty>
                ) : (
                  <HorizontalBars
                    data={dashboard.byKind.map((b) => ({
                      label: isKind(b.kind) ? KIND_LABELS[b.kind] : b.kind,
                      value: b.executionCount,
                      kind: b.kind,
                    }))}
                  />
                )}
              </Card>
              <Card title="By workspace">
                {dashboard.byWorkspace.length === 0 ? (
                  <Empty>No workspace-tagged events.</Empty>
                ) : (
                  <table className="data-table">
                    <thead>
                      <tr>
                        <th>Workspace</th>
                        <th className="num">Uses</th>
                      </tr>
                    </thead>
                    <tbody>
                      {dashboard.byWorkspace.map((w) => (
                        <tr key={w.workspace}>
                          <td className="mono">{w.workspace}</td>
                          <td className="num">{w.executionCount}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
              </Card>
            </>
          )}
        </Tabs.Content>
        <Tabs.Content value="top-usage" className="statistics-stack">
          {dashboard && overview && (
            <>
              <Card title="Usage overview">
                <div className="tiles">
                  <Tile label="Terminal events" value={overview.terminalEvents} />
                  <Tile label="Used capabilities" value={overview.tracedCapabilities} hint={`${overview.installedCountable} installed`} />
                  <Tile label="Unused installed" value={overview.unusedCountable} />
                  <Tile
                    label="Unresolved events"
                    value={overview.unresolvedEvents}
                    hint={s.tracingStatus?.collectorRunning ? "Collector running" : "Collector stopped"}
                  />
                </div>
              </Card>
              <Card title="Most used">
                <UsageTable
                  rows={dashboard.topCapabilities}
                  usesLabel="Uses"
                  empty="No attributed usage yet."
                  sort={s.tableSort}
                  onSort={statistics.setTableSort}
                />
              </Card>
            </>
          )}
        </Tabs.Content>
        <Tabs.Content value="unused">
          {dashboard && (
            <Card title="Installed but unused" description="Skills, commands, and agents with zero attributed usage in this range.">
              {dashboard.unusedCapabilities.length === 0 ? (
                <Empty>Everything countable has been used.</Empty>
              ) : (
                <table className="data-table">
                  <thead>
                    <tr>
                      <th>Capability</th>
                      <th>Source</th>
                      <th>Path</th>
                    </tr>
                  </thead>
                  <tbody>
                    {dashboard.unusedCapabilities.map((r) => (
                      <tr key={r.capabilityId}>
                        <td>
                          <KindName kind={r.kind} name={r.name} />
                        </td>
                        <td>{r.sourceLabel}</td>
                        <td>{r.relativePath}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Card>
          )}
        </Tabs.Content>
        <Tabs.Content value="inventory">
          {s.inventory && (
            <Card title="Resource inventory">
              <div className="tiles">
                <Tile label="Total resources" value={s.inventory.total} />
                <Tile label="Configured sources" value={s.inventory.sourceCount} hint={plural(s.inventory.sourceCount, "source")} />
                <Tile
                  label="Enabled tools"
                  value={s.inventory.enabledTools}
                  hint={`${s.inventory.enabledTools} of ${s.inventory.totalTools}`}
                />
                <Tile label="Starred skills" value={s.inventory.favoritesCount} hint={<a href="#/skills">View in Resources</a>} />
                {PROJECTABLE_KINDS.map((k) => (
                  <Tile
                    key={k}
                    label={<span style={{ color: KIND_COLORS[k] }}>{KIND_LABELS[k]}</span>}
                    value={s.inventory!.byKind[k]}
                  />
                ))}
              </div>
            </Card>
          )}
        </Tabs.Content>
      </Tabs.Root>
    </section>
  );
}

function Empty({ children }: { children: ReactNode }) {
  return <p className="empty-text">{children}</p>;
}

function Tile({ label, value, hint }: { label: ReactNode; value: number; hint?: ReactNode }) {
  return (
    <div className="tile">
      <div className="tile-label">{label}</div>
      <div className="tile-value">{value}</div>
      {hint && <div className="tile-hint">{hint}</div>}
    </div>
  );
}

function KindName({ kind, name }: { kind: CapabilityKind; name: string }) {
  return (
    <span className="kind-name">
      <span className="kind-badge" style={{ color: KIND_COLORS[kind], borderColor: KIND_COLORS[kind] }}>
        {KIND_SINGULAR[kind]}
      </span>
      {name}
    </span>
  );
}

function UsageTable({
  rows,
  usesLabel,
  empty,
  sort,
  onSort,
}: {
  rows: readonly UsageTopRow[];
  usesLabel: string;
  empty: string;
  sort: TableSort;
  onSort(sort: TableSort): void;
}) {
  const sorted = useMemo(() => sortUsageRows(rows, sort), [rows, sort]);
  if (rows.length === 0) return <Empty>{empty}</Empty>;
  const head = (label: string, key: TableSort, className?: string) => (
    <th className={className} aria-sort={sort === key ? "descending" : undefined}>
      <button type="button" onClick={() => onSort(key)}>
        {label}
        {sort === key && <ArrowDown size={12} aria-hidden />}
      </button>
    </th>
  );
  return (
    <table className="data-table">
      <thead>
        <tr>
          <th>Capability</th>
          <th>Source</th>
          <th>Workspace</th>
          <th>Path</th>
          {head(usesLabel, "usageCount", "num")}
          {head("Last used", "lastUsed")}
          <th>By tool</th>
        </tr>
      </thead>
      <tbody>
        {sorted.map((r) => (
          <tr key={rowKey(r)}>
            <td>
              <KindName kind={r.kind} name={r.name} />
            </td>
            <td>{r.sourceLabel}</td>
            <td className="mono">{r.workspaceRoot ?? "Global"}</td>
            <td>{r.relativePath}</td>
            <td className="num">{r.executionCount}</td>
            <td>{r.lastUsedAt ? formatDateTime(r.lastUsedAt) : "—"}</td>
            <td>{byToolText(r)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
