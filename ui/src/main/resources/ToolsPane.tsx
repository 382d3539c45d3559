// The Tools pane: each command-line tool of the catalog, whether it is installed here, its
// version and whether it is signed in, with a re-check and a link to install it.

import { Loader2, RefreshCw } from "lucide-react";
import { useEffect } from "react";
import type { Notices } from "../../shared/notices";
import { openUrl } from "../../shared/openLinks";
import { useStore } from "../../shared/store";
import { Button, IconButton } from "../../shared/ui/Button";
import type { CliAuthState, CliToolStatus } from "../../types/model";
import type { ToolCheckState } from "./toolCheckState";

const AUTH_BADGES: Partial<Record<CliAuthState, { text: string; className: string }>> = {
  authed: { text: "Authed", className: "badge badge-success" },
  notAuthed: { text: "Needs auth", className: "badge badge-warning" },
  unknown: { text: "Auth unknown", className: "badge badge-muted" },
};

export function ToolsPane({ toolChecks, notices }: { toolChecks: ToolCheckState; notices: Notices }) {
  const t = useStore(toolChecks.store);

  useEffect(() => void toolChecks.checkAllOnce(), [toolChecks]);

  const refreshAll = async () => {
    if (toolChecks.store.get().catalog.length === 0 && !(await toolChecks.loadCatalog())) return;
    await toolChecks.checkAll();
  };

  return (
    <div className="pane">
      <div className="pane-head">
        <h1 className="pane-title">Tools</h1>
        <Button disabled={t.loading || t.checking.size > 0} onClick={() => void refreshAll()}>
          <RefreshCw size={14} aria-hidden />
          Refresh all
        </Button>
      </div>
      <p className="pane-text">
        Pre-flight check for the command-line tools your agents rely on. Install and sign in to each before building.
      </p>
      <table className="data-table">
        <thead>
          <tr>
            <th>Tool</th>
            <th>Status</th>
            <th>Action</th>
          </tr>
        </thead>
        <tbody>
          {t.catalog.map((tool) => {
            const status = t.statusById.get(tool.id);
            const checking = t.checking.has(tool.id);
            return (
              <tr key={tool.id}>
                <td>
                  <div>{tool.name}</div>
                  <div className="mono muted">{tool.check.program}</div>
                </td>
                <td>
                  <ToolStatus status={status} checking={checking} />
                </td>
                <td className="data-actions">
                  <div>
                    {status && !status.installed && (
                      <Button size="sm" onClick={() => void openUrl(tool.installUrl, notices)}>
                        Install
                      </Button>
                    )}
                    <IconButton
                      label={`Re-check ${tool.name}`}
                      tooltip="Re-check"
                      icon={<RefreshCw size={12} aria-hidden />}
                      disabled={checking}
                      onClick={() => void toolChecks.checkOne(tool.id)}
                    />
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function ToolStatus({ status, checking }: { status: CliToolStatus | undefined; checking: boolean }) {
  if (checking)
    return (
      <span className="tool-status">
        <Loader2 size={12} className="spin" aria-hidden />
        Checking…
      </span>
    );
  if (!status) return <span className="muted">—</span>;
  if (!status.installed)
    return (
      <span className="tool-status">
        <span className="badge badge-destructive">Not installed</span>
        {status.message && <span className="muted">{status.message}</span>}
      </span>
    );
  const auth = AUTH_BADGES[status.auth];
  return (
    <span className="tool-status">
      <span className="badge badge-success">Installed</span>
      {status.version && <span className="mono muted">{status.version}</span>}
      {auth && <span className={auth.className}>{auth.text}</span>}
    </span>
  );
}
