// The suites in the Manager's rail: the stored suites, a new empty one, and a new one seeded
// from what a tool has on. Each of them first switches the Manager to suite scope.

import { Layers, Plus } from "lucide-react";
import { useState } from "react";
import { useSelector, useStore } from "../../shared/store";
import { Button, IconButton } from "../../shared/ui/Button";
import { Dialog } from "../../shared/ui/Dialog";
import { Select } from "../../shared/ui/Select";
import { TOOL_LABELS, enabledTools } from "../../shared/vocabulary";
import type { ToolId } from "../../types/model";
import type { ManagerState } from "../manager/managerState";
import type { ViewFilterState } from "../table/viewFilterState";
import type { SuiteState } from "./suiteState";

export interface SuiteRailProps {
  manager: ManagerState;
  suites: SuiteState;
  filter: ViewFilterState;
}

export function SuiteRail({ manager, suites, filter }: SuiteRailProps) {
  const s = useStore(suites.store);
  const scope = useSelector(manager.store, (m) => m.scope);
  const tools = useSelector(manager.store, (m) => (m.data ? enabledTools(m.data.settings) : []));
  const [asking, setAsking] = useState(false);

  /** Runs `then` once the Manager shows suites; the filters of another scope go first. */
  const inSuiteScope = async (then: () => void) => {
    if (manager.get().scope !== "suite") filter.resetScopedFilters();
    if (await manager.enterSuiteScope()) then();
  };
  const createFromCurrent = (tool: ToolId) => {
    setAsking(false);
    void inSuiteScope(() => {
      const m = manager.get();
      suites.startCreateFromCurrent(tool, m.data?.items ?? [], m.currentMap, m.readOnlyItemIds);
    });
  };

  return (
    <>
      <div className="rail-heading-row">
        <h2 className="rail-heading">Suites</h2>
        <IconButton
          label="New suite"
          icon={<Plus size={14} aria-hidden />}
          onClick={() => void inSuiteScope(suites.startCreate)}
        />
      </div>
      <div className="rail-suite-actions">
        <Button size="sm" onClick={() => void inSuiteScope(suites.startCreate)}>
          New
        </Button>
        <Button
          size="sm"
          aria-label="Create suite from current tool"
          disabled={s.busy || tools.length === 0}
          onClick={() => setAsking(true)}
        >
          Current
        </Button>
      </div>
      {s.suites.length === 0 && !s.isCreating && <p className="rail-empty">No suites yet.</p>}
      {s.suites.map((suite) => (
        <button
          key={suite.id}
          type="button"
          className="rail-entry"
          aria-current={scope === "suite" && s.selectedId === suite.id && !s.isCreating ? "true" : undefined}
          onClick={() => void inSuiteScope(() => suites.selectSuite(suite.id))}
        >
          <Layers size={16} aria-hidden />
          <span className="rail-entry-text">
            <span className="rail-entry-title">
              {suite.name}
              {suite.isBase && <span className="badge badge-outline rail-badge">Base</span>}
            </span>
          </span>
          <span className="count">{suite.capabilities.length}</span>
        </button>
      ))}
      <CreateFromCurrentDialog
        open={asking}
        tools={tools}
        onCancel={() => setAsking(false)}
        onCreate={createFromCurrent}
      />
    </>
  );
}

function CreateFromCurrentDialog({
  open,
  tools,
  onCancel,
  onCreate,
}: {
  open: boolean;
  tools: readonly ToolId[];
  onCancel(): void;
  onCreate(tool: ToolId): void;
}) {
  const [chosen, setChosen] = useState<ToolId | null>(null);
  const tool = chosen !== null && tools.includes(chosen) ? chosen : (tools[0] ?? null);
  return (
    <Dialog
      open={open}
      onDismiss={onCancel}
      title="Create suite from current"
      description="Choose the tool whose enabled, Deck-managed resources should seed the new suite."
      actions={
        <>
          <Button onClick={onCancel}>Cancel</Button>
          <Button variant="primary" disabled={tool === null} onClick={() => tool !== null && onCreate(tool)}>
            Create draft
          </Button>
        </>
      }
    >
      {tool !== null && (
        <div className="dialog-field">
          <span className="dialog-field-label">Tool</span>
          <Select
            label="Tool"
            value={tool}
            options={tools.map((t) => ({ value: t, label: TOOL_LABELS[t] }))}
            onChange={(v) => setChosen(v as ToolId)}
          />
        </div>
      )}
    </Dialog>
  );
}
