// The Manager's content in suite scope: the draft's name and description, applying the stored
// suite to a tool, its agent block, the references no source provides any more, and the
// library as a table of check boxes for what the suite includes.

import * as RadixCheckbox from "@radix-ui/react-checkbox";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { Check, Minus, Plus, X } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import type { SuiteApplyState } from "../../shared/suiteApply";
import { useSelector, useStore } from "../../shared/store";
import { Alert } from "../../shared/ui/Alert";
import { Button } from "../../shared/ui/Button";
import { Card } from "../../shared/ui/Card";
import { Dialog } from "../../shared/ui/Dialog";
import { Select } from "../../shared/ui/Select";
import { Switch } from "../../shared/ui/Switch";
import { TextArea, TextField } from "../../shared/ui/TextField";
import { Tooltip } from "../../shared/ui/Tooltip";
import { TOOL_LABELS, editorToOpenWith, enabledTools, isSettingsManaged } from "../../shared/vocabulary";
import type { CapabilityItem, SuiteCapabilityRef, ToolId } from "../../types/model";
import type { ManagerState } from "../manager/managerState";
import type { ToolCheckState } from "../resources/toolCheckState";
import { CapabilityTable, type StateColumn, type TableHooks } from "../table/CapabilityTable";
import { LockMark, RowMenu } from "../table/rowActions";
import type { ViewFilterState } from "../table/viewFilterState";
import {
  INSTRUCTIONS_LIMIT_BYTES,
  REQUIRED_CLIS_LIMIT,
  agentError,
  emojiTooLong,
  instructionBytes,
  refMatches,
  type SuiteState,
} from "./suiteState";
import "./suites.css";

export interface SuiteEditorProps {
  manager: ManagerState;
  suites: SuiteState;
  suiteApply: SuiteApplyState;
  toolChecks: ToolCheckState;
  filter: ViewFilterState;
  onRefresh(): void;
}

export function SuiteEditor(props: SuiteEditorProps) {
  const { manager, suites } = props;
  const s = useStore(suites.store);
  const items = useSelector(manager.store, (m) => m.data?.items ?? []);
  const readOnlyIds = useSelector(manager.store, (m) => m.readOnlyItemIds);
  // What a suite may hold: the library's own capabilities.
  const library = useMemo(
    () => items.filter((i) => !readOnlyIds.has(i.id) && !isSettingsManaged(i)),
    [items, readOnlyIds],
  );
  const capabilities = s.draft?.capabilities;
  const missing = useMemo(
    () => (capabilities ?? []).filter((r) => !library.some((i) => refMatches(r, i))),
    [capabilities, library],
  );

  if (!s.draft) return <Alert title="Suites">Select a suite from the rail, or create a new one.</Alert>;
  const stored = !s.isCreating && s.selectedId !== null ? s.suites.find((x) => x.id === s.selectedId) : undefined;

  return (
    <div className="suite-editor">
      <HeadCard {...props} />
      {stored && <ApplyCard {...props} suiteId={stored.id} suiteName={stored.name} isBase={stored.isBase} empty={stored.capabilities.length === 0} />}
      <AgentCard {...props} />
      {missing.length > 0 && <MissingReferences suites={suites} missing={missing} />}
      <IncludedTable {...props} library={library} />
    </div>
  );
}

function HeadCard({ suites }: SuiteEditorProps) {
  const s = useStore(suites.store);
  const [asking, setAsking] = useState(false);
  const draft = s.draft!;
  const stored = s.suites.find((x) => x.id === s.selectedId);
  const invalid = agentError(draft.agent) !== null;
  return (
    <Card label="Suite">
      <div className="suite-head">
        <TextField label="Name" placeholder="Suite name" value={draft.name} onChange={(name) => suites.setDraft({ name })} />
        <TextField
          label="Description"
          placeholder="Optional description"
          value={draft.description}
          onChange={(description) => suites.setDraft({ description })}
        />
        <div className="suite-head-actions">
          <Button
            variant="primary"
            disabled={s.busy || draft.name.trim() === "" || invalid}
            onClick={() => void suites.save()}
          >
            Save
          </Button>
          <Button onClick={() => suites.cancelEdit()}>Cancel</Button>
          {!s.isCreating && (
            <Button variant="destructive" disabled={s.busy} onClick={() => setAsking(true)}>
              Delete
            </Button>
          )}
        </div>
      </div>
      <Dialog
        open={asking}
        onDismiss={() => setAsking(false)}
        title={`Delete suite "${stored?.name ?? s.selectedId ?? ""}"?`}
        description="This cannot be undone. Existing tool projections are left unchanged."
        actions={
          <>
            <Button onClick={() => setAsking(false)}>Cancel</Button>
            <Button
              variant="destructive"
              onClick={() => {
                setAsking(false);
                void suites.remove();
              }}
            >
              Continue
            </Button>
          </>
        }
      />
    </Card>
  );
}

function ApplyCard({
  manager,
  suites,
  suiteApply,
  suiteId,
  suiteName,
  isBase,
  empty,
}: SuiteEditorProps & { suiteId: string; suiteName: string; isBase: boolean; empty: boolean }) {
  const tools = useSelector(manager.store, (m) => {
    const data = m.data;
    if (!data) return [] as ToolId[];
    // A tool whose adapter reports it unavailable cannot take a suite.
    return enabledTools(data.settings).filter(
      (t) => data.result.adapterStatuses.find((a) => a.tool === t)?.available !== false,
    );
  });
  const busy = useSelector(suites.store, (x) => x.busy);
  const applying = useSelector(suiteApply.store, (x) => x.busy);
  const [chosen, setChosen] = useState<ToolId | null>(null);
  const [askingEmpty, setAskingEmpty] = useState(false);
  const tool = chosen !== null && tools.includes(chosen) ? chosen : (tools[0] ?? null);

  const apply = () => {
    if (tool === null) return;
    if (empty) setAskingEmpty(true);
    else void suiteApply.request(tool, suiteId, suiteName);
  };
  return (
    <Card label="Apply">
      <div className="suite-apply">
        <span className="suite-apply-label">Apply</span>
        {tool !== null && (
          <Select
            label="Apply to tool"
            value={tool}
            options={tools.map((t) => ({ value: t, label: TOOL_LABELS[t] }))}
            onChange={(v) => setChosen(v as ToolId)}
          />
        )}
        <Button variant="primary" disabled={busy || applying || tool === null} onClick={apply}>
          Apply Suite
        </Button>
        <Tooltip text="A base suite's capabilities merge into every applied suite">
          <span className="suite-base">
            <Switch
              checked={isBase}
              disabled={busy}
              label={isBase ? "Unset base" : "Set as base"}
              onChange={(on) => void suites.setBase(on ? suiteId : null)}
            />
            <span>{isBase ? "Unset base" : "Set as base"}</span>
          </span>
        </Tooltip>
      </div>
      <Dialog
        open={askingEmpty}
        onDismiss={() => setAskingEmpty(false)}
        title="Apply empty suite?"
        description="This suite is empty. Applying disables every capability for the tool. Continue?"
        actions={
          <>
            <Button onClick={() => setAskingEmpty(false)}>Cancel</Button>
            <Button
              variant="primary"
              onClick={() => {
                setAskingEmpty(false);
                if (tool !== null) void suiteApply.runApply(tool, suiteId, false);
              }}
            >
              Continue
            </Button>
          </>
        }
      />
    </Card>
  );
}

const numberFormat = new Intl.NumberFormat();

function AgentCard({ suites, toolChecks }: SuiteEditorProps) {
  const s = useStore(suites.store);
  const catalog = useSelector(toolChecks.store, (t) => t.catalog);
  useEffect(() => {
    const t = toolChecks.store.get();
    if (!t.loaded && !t.loading) void toolChecks.loadCatalog();
  }, [toolChecks]);
  const agent = s.draft!.agent;
  const bytes = instructionBytes(agent.instructions);
  const over = bytes > INSTRUCTIONS_LIMIT_BYTES;
  const message = agentError(agent);
  const nameOf = (id: string) => catalog.find((t) => t.id === id)?.name ?? id;
  const full = agent.requiredClis.length >= REQUIRED_CLIS_LIMIT;

  return (
    <Card
      title="Agent"
      actions={
        !s.isCreating &&
        s.agentVersion && (
          <Tooltip text="Content version of the saved suite, as reported by `vdeck agents list`">
            <span className="badge badge-outline mono" tabIndex={0}>
              Version {s.agentVersion}
            </span>
          </Tooltip>
        )
      }
    >
      <div className="agent-fields">
        <TextField
          label="Emoji"
          placeholder="🤖"
          className="agent-emoji"
          value={agent.emoji}
          invalid={emojiTooLong(agent.emoji)}
          onChange={(emoji) => suites.setAgent({ emoji })}
        />
        <div className="ui-text-field">
          <span className="agent-clis-label">Required CLIs</span>
          <div className="agent-clis">
            {agent.requiredClis.map((id) => (
              <span key={id} className="badge badge-muted agent-cli">
                {nameOf(id)}
                <button
                  type="button"
                  className="agent-cli-remove"
                  aria-label={`Remove ${nameOf(id)}`}
                  onClick={() => suites.toggleRequiredCli(id)}
                >
                  <X size={10} aria-hidden />
                </button>
              </span>
            ))}
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <Button size="sm" disabled={catalog.length === 0}>
                  <Plus size={12} aria-hidden />
                  Add CLI
                </Button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="ui-menu" align="start" sideOffset={4}>
                  {catalog.map((t) => {
                    const listed = agent.requiredClis.includes(t.id);
                    return (
                      <DropdownMenu.CheckboxItem
                        key={t.id}
                        className="ui-menu-item ui-menu-check"
                        checked={listed}
                        disabled={!listed && full}
                        // The menu stays open, so several tools are picked in one go.
                        onSelect={(e) => e.preventDefault()}
                        onCheckedChange={() => suites.toggleRequiredCli(t.id)}
                      >
                        <DropdownMenu.ItemIndicator className="ui-menu-check-mark">
                          <Check size={12} aria-hidden />
                        </DropdownMenu.ItemIndicator>
                        {t.name}
                      </DropdownMenu.CheckboxItem>
                    );
                  })}
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </div>
        </div>
      </div>
      <TextArea
        label="Instructions (markdown)"
        rows={6}
        placeholder="Who this agent is and how it works. Prepended to the suite's rules in every run bundle."
        value={agent.instructions}
        invalid={over}
        onChange={(instructions) => suites.setAgent({ instructions })}
      />
      <div className={over ? "agent-count text-destructive" : "agent-count muted"}>
        {message && <span className="text-destructive">{message}</span>}
        <span>
          {numberFormat.format(bytes)} / {numberFormat.format(INSTRUCTIONS_LIMIT_BYTES)} bytes
        </span>
      </div>
    </Card>
  );
}

function MissingReferences({ suites, missing }: { suites: SuiteState; missing: SuiteCapabilityRef[] }) {
  const n = missing.length;
  return (
    <Alert
      variant="warning"
      title={`${n} missing suite reference${n === 1 ? "" : "s"}`}
      action={
        <Button size="sm" onClick={() => suites.removeCapabilities(missing)}>
          Remove missing references
        </Button>
      }
    >
      These resources are no longer available from the current sources and will be skipped on apply.
    </Alert>
  );
}

const INCLUDED: StateColumn[] = [{ id: "included", label: "Included" }];

function IncludedTable({ manager, suites, filter, onRefresh, library }: SuiteEditorProps & { library: CapabilityItem[] }) {
  const capabilities = useSelector(suites.store, (s) => s.draft?.capabilities ?? []);
  const included = useMemo(
    () => new Set(library.filter((i) => capabilities.some((r) => refMatches(r, i))).map((i) => i.id)),
    [library, capabilities],
  );
  const view = useSelector(manager.store, (m) => ({
    usageStats: m.usageStats,
    lockedSkills: m.lockedSkills,
    loading: m.status === "loading",
  }));
  const locateId = useSelector(filter.store, (f) => f.locateId);

  const { lockedSkills } = view;
  const hooks: TableHooks = useMemo(
    () => ({
      stateCells: (item) => (
        <td className="cell">
          <CellCheckbox
            checked={included.has(item.id)}
            label={`${included.has(item.id) ? "Exclude" : "Include"} ${item.name}`}
            onChange={(on) => suites.setCapabilities([item], on)}
          />
        </td>
      ),
      aggregateCells: (items) => {
        const k = items.filter((i) => included.has(i.id)).length;
        return (
          <td className="cell">
            <CellCheckbox
              checked={k === 0 ? false : k === items.length ? true : "indeterminate"}
              label={`${k}/${items.length} included`}
              onChange={() => suites.setCapabilities(items, k !== items.length)}
            />
          </td>
        );
      },
      rowActions: (item) => (
        <RowMenu
          item={item}
          context={() => {
            const editor = manager.get().data?.settings.editor;
            return {
              lock: manager.get().lockedSkills.get(item.id),
              workspaceId: "",
              openWith: editor ? editorToOpenWith(editor) : null,
              targets: [],
            };
          }}
        />
      ),
      marks: (item) => (lockedSkills.has(item.id) ? <LockMark /> : null),
    }),
    [included, suites, manager, lockedSkills],
  );

  return (
    <CapabilityTable
      items={library}
      columns={INCLUDED}
      enabledIds={included}
      usageStats={view.usageStats}
      enabledOnlyLabel="Included only"
      locateId={locateId}
      onLocateDone={filter.clearLocate}
      onRefresh={onRefresh}
      refreshing={view.loading}
      hooks={hooks}
      filter={filter}
    />
  );
}

function CellCheckbox({
  checked,
  label,
  onChange,
}: {
  checked: boolean | "indeterminate";
  label: string;
  onChange(on: boolean): void;
}) {
  return (
    <RadixCheckbox.Root
      className="ui-checkbox"
      checked={checked}
      aria-label={label}
      onCheckedChange={(c) => onChange(c === true)}
    >
      <RadixCheckbox.Indicator>
        {checked === "indeterminate" ? <Minus size={12} aria-hidden /> : <Check size={12} aria-hidden />}
      </RadixCheckbox.Indicator>
    </RadixCheckbox.Root>
  );
}

