// The local usage tracing card: the switch, the collector's status with its per-tool
// diagnostics, what holds its port or the restart offer when the collector stopped, and a
// re-sync of tracer hooks.

import { useEffect, useRef, useState } from "react";
import { errorText, invoke, listen, restartApp } from "../../ipc/bridge";
import { EVENTS } from "../../ipc/events";
import { revealPath } from "../../shared/openLinks";
import { Alert } from "../../shared/ui/Alert";
import { Button } from "../../shared/ui/Button";
import { Card } from "../../shared/ui/Card";
import { Switch } from "../../shared/ui/Switch";
import { TOOL_LABELS, formatDateTime } from "../../shared/vocabulary";
import type { UsageTracerHooksSyncResult, UsageTracingStatus } from "../../types/model";
import type { CardProps } from "./ConfigView";
import { useBusy } from "./settingsSave";

const SYNCED_LINE = "Hooks synced — restart Codex, Claude, Cursor, Kiro, or Grok to apply.";

const PORT_HOLDERS: Record<NonNullable<UsageTracingStatus["portHeldBy"]>, string> = {
  anotherProgram: "another program",
  anotherVelmontDeck: "another Velmont Deck, one running for another home or user",
};

/** A restart takes the same port again: only another port helps, and the hooks must post to it. */
function PortHeld({ port, holder }: { port: number; holder: string }) {
  return (
    <Alert variant="destructive">
      Port {port} is taken by {holder}. To collect here, set "collectorPort" under "usageTracing" in
      ~/.velmont-deck/config.json to a free port, then Reload tracer hooks.
    </Alert>
  );
}

export function TracingCard({ manager, settings }: CardProps) {
  const enabled = settings.usageTracing.enabled;
  const [status, setStatus] = useState<UsageTracingStatus | null>(null);
  const held = useRef<UsageTracingStatus | null>(null);
  const keep = (s: UsageTracingStatus) => {
    held.current = s;
    setStatus(s);
  };
  const [synced, setSynced] = useState(false);
  const switching = useBusy(manager);
  const syncing = useBusy(manager);

  // Loaded at mount and whenever the stored flag changes to one the status held does not show:
  // the switch's own command answers with the status already.
  useEffect(() => {
    if (held.current?.enabled === enabled) return;
    let current = true;
    invoke<UsageTracingStatus>("cmd_usage_tracing_status").then(
      (s) => current && keep(s),
      (e) => current && manager.notices.error(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [enabled, manager]);

  // A start answers before its look has attributed what waited and settled the stored events.
  useEffect(() => {
    let current = true;
    const unlisten = listen(EVENTS.usageEventsReconciled, () => {
      invoke<UsageTracingStatus>("cmd_usage_tracing_status").then(
        (s) => current && keep(s),
        (e) => current && manager.notices.error(errorText(e)),
      );
    });
    return () => {
      current = false;
      unlisten();
    };
  }, [manager]);

  const toggle = (on: boolean) =>
    switching.run(async () => {
      try {
        keep(await invoke<UsageTracingStatus>("cmd_set_usage_tracing_enabled", { enabled: on }));
      } finally {
        // A switch that failed after its save (a port another program holds) stays saved, and the
        // status of the new switch says why.
        await manager.refresh();
      }
    });
  const syncHooks = () =>
    syncing.run(async () => {
      const result = await invoke<UsageTracerHooksSyncResult>("cmd_sync_usage_tracer_hooks");
      keep(result.status);
      if (result.syncedTools.length > 0)
        manager.notices.success(
          `Tracer hooks synced to ${result.syncedTools.map((t) => TOOL_LABELS[t] ?? t).join(", ")}. Restart each tool to pick up changes.`,
        );
      else manager.notices.message("Tracer hooks updated. Enable tracing and at least one capture tool to install hooks.");
      setSynced(true);
    });

  return (
    <Card
      title="Local usage tracing"
      actions={
        <Switch
          label="Enable local skill usage tracing"
          checked={enabled}
          disabled={switching.busy}
          onChange={(on) => void toggle(on)}
        />
      }
      description="Enabled by default. Velmont Deck installs managed tracer hooks for supported enabled tools and stores normalized skill usage events in a local SQLite database. Nothing is synced remotely."
    >
      <div className="config-facts">
        <span>
          Collector:{" "}
          <span className={status?.collectorRunning ? "text-success" : "text-warning"}>
            {status?.collectorRunning ? "running" : "stopped"}
          </span>
        </span>
        <span>Port: {status?.collectorPort ?? settings.usageTracing.collectorPort}</span>
        {status && (
          <span>
            Events: {status.storedEventCount} stored · {status.resolvedEventCount} resolved · {status.unresolvedEventCount}{" "}
            unresolved
          </span>
        )}
        {status?.dbPath && (
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              void revealPath(status.dbPath!, manager.notices);
            }}
          >
            Reveal local DB
          </a>
        )}
      </div>
      {status && status.toolDiagnostics.length > 0 && (
        <div className="config-panels">
          {status.toolDiagnostics.map((d) => (
            <div key={d.tool} className="config-panel">
              <div className="config-list-name">{TOOL_LABELS[d.tool] ?? d.tool}</div>
              <div className={d.hookInstalled ? "text-success" : "text-warning"}>
                {d.hookInstalled ? "hook installed" : "hook missing"}
              </div>
              <div className="muted">
                {d.resolvedEventCount} resolved · {d.unresolvedEventCount} unresolved
              </div>
              <div className="muted">Last captured: {d.lastCapturedAt ? formatDateTime(d.lastCapturedAt) : "never"}</div>
            </div>
          ))}
        </div>
      )}
      {enabled && status && !status.collectorRunning && status.portHeldBy && (
        <PortHeld port={status.collectorPort} holder={PORT_HOLDERS[status.portHeldBy]} />
      )}
      {enabled && status && !status.collectorRunning && !status.portHeldBy && (
        <Alert
          variant="destructive"
          action={
            <Button size="sm" onClick={() => void restartApp()}>
              Restart app
            </Button>
          }
        >
          Local usage tracing is paused. Restart Velmont Deck to resume collection.
        </Alert>
      )}
      <div className="config-row">
        <Button disabled={syncing.busy || !enabled} onClick={() => void syncHooks()}>
          {syncing.busy ? "Syncing hooks…" : "Reload tracer hooks"}
        </Button>
        {synced && enabled && <span className="muted">{SYNCED_LINE}</span>}
      </div>
      {!enabled && <p className="empty-text">Enable tracing to push managed tracer hooks to your velmont tools.</p>}
    </Card>
  );
}
