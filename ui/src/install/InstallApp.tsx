import * as Checkbox from "@radix-ui/react-checkbox";
import * as Select from "@radix-ui/react-select";
import * as ToggleGroup from "@radix-ui/react-toggle-group";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Check, ChevronDown, Loader2, Minus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { closeWindow, listen } from "../ipc/bridge";
import { EVENTS } from "../ipc/events";
import "../shared/buttons.css";
import "../shared/ui/checkbox.css";
import { matchesStarredFilter } from "../shared/starredSkills";
import { useStore } from "../shared/store";
import { TOOL_LABELS, WORKSPACE_TOOLS } from "../shared/vocabulary";
import type { InstallScope, SkillFavorite } from "../types/model";
import { createInstallState, type InstallSnapshot, type InstallState, type SkillStatus } from "./installState";
import "./install.css";

function Spinner() {
  return <Loader2 className="install-spin" size={14} aria-hidden />;
}

const STATUS_SYMBOLS: Record<Exclude<SkillStatus, "idle">, { label: string; Icon: typeof Check }> = {
  running: { label: "Installing", Icon: Loader2 },
  ok: { label: "Installed", Icon: Check },
  failed: { label: "Failed", Icon: X },
  cancelled: { label: "Cancelled", Icon: X },
};

function StatusSymbol({ status }: { status: SkillStatus | undefined }) {
  if (!status || status === "idle") return <span className="install-status" />;
  const { label, Icon } = STATUS_SYMBOLS[status];
  return (
    <span role="img" aria-label={label} className={`install-status install-status-${status}`}>
      <Icon size={14} aria-hidden />
    </span>
  );
}

function Check3({
  checked,
  onChange,
  label,
  disabled,
}: {
  checked: boolean | "indeterminate";
  onChange: (on: boolean) => void;
  label: string;
  disabled: boolean;
}) {
  return (
    <Checkbox.Root
      className="ui-checkbox"
      checked={checked}
      disabled={disabled}
      aria-label={label}
      onCheckedChange={(c) => onChange(c === true)}
    >
      <Checkbox.Indicator>
        {checked === "indeterminate" ? <Minus size={12} aria-hidden /> : <Check size={12} aria-hidden />}
      </Checkbox.Indicator>
    </Checkbox.Root>
  );
}

function subtitle(s: InstallSnapshot): string {
  const { context } = s;
  if (!context) return "No workspace context — reopen from a workspace.";
  const sourceLabel = (id: string | null | undefined) => s.sources.find((x) => x.id === id)?.label ?? "your library";
  if (context.update) {
    return context.update.scope === "library"
      ? `in ${sourceLabel(context.update.sourceId)}`
      : `in ${context.workspaceLabel ?? ""}`;
  }
  return s.target === "workspace" ? `into ${context.workspaceLabel ?? ""}` : `into ${sourceLabel(s.sourceId)}`;
}

function TargetSwitch({ s, state }: { s: InstallSnapshot; state: InstallState }) {
  const noWorkspace = !s.context?.workspaceId;
  const workspaceItem = (
    <ToggleGroup.Item
      value="workspace"
      className="install-switch-item"
      aria-label="Install into this workspace"
      disabled={s.running || noWorkspace}
    >
      Workspace
    </ToggleGroup.Item>
  );
  return (
    <ToggleGroup.Root
      type="single"
      className="install-switch"
      value={s.target}
      onValueChange={(v) => v && state.setTarget(v as InstallScope)}
    >
      {noWorkspace ? (
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            {/* A disabled button gets no pointer events; its wrapper shows the tooltip. */}
            <span tabIndex={0}>{workspaceItem}</span>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content className="install-tooltip" sideOffset={4}>
              No workspace open — reopen from a workspace
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      ) : (
        workspaceItem
      )}
      <ToggleGroup.Item
        value="library"
        className="install-switch-item"
        aria-label="Install into your library"
        disabled={s.running}
      >
        Library
      </ToggleGroup.Item>
    </ToggleGroup.Root>
  );
}

function LibraryFields({ s, state }: { s: InstallSnapshot; state: InstallState }) {
  return (
    <div className="install-fields">
      <label className="install-field">
        <span>Source</span>
        <Select.Root
          value={s.sourceId}
          onValueChange={(v) => state.setSourceId(v)}
          disabled={s.running || s.sources.length === 0}
        >
          <Select.Trigger className="install-select" aria-label="Source">
            <Select.Value placeholder="No sources configured" />
            <Select.Icon>
              <ChevronDown size={14} aria-hidden />
            </Select.Icon>
          </Select.Trigger>
          <Select.Portal>
            <Select.Content className="install-menu" position="popper" sideOffset={4}>
              <Select.Viewport>
                {s.sources.map((src) => (
                  <Select.Item key={src.id} value={src.id} className="install-menu-item">
                    <Select.ItemText>{src.label}</Select.ItemText>
                  </Select.Item>
                ))}
              </Select.Viewport>
            </Select.Content>
          </Select.Portal>
        </Select.Root>
      </label>
      <label className="install-field">
        <span>Destination under skills/</span>
        <input
          className="install-input"
          value={s.destination}
          placeholder="e.g. corbel/cmo (optional)"
          disabled={s.running}
          onChange={(e) => state.setDestination(e.target.value)}
        />
      </label>
    </div>
  );
}

function SkillName({ skill }: { skill: SkillFavorite }) {
  return (
    <span className="install-skill">
      <span className="install-skill-name">{skill.name}</span>
      <span className="install-skill-ref">{skill.installRef}</span>
    </span>
  );
}

function PickMatrix({ s, state, shown }: { s: InstallSnapshot; state: InstallState; shown: SkillFavorite[] }) {
  const shownIds = shown.map((f) => f.id);
  return (
    <table className="install-matrix">
      <thead>
        <tr>
          <th className="install-matrix-skill">Skill</th>
          {WORKSPACE_TOOLS.map((tool) => {
            const having = shown.filter((f) => s.workspacePicks[f.id]?.includes(tool)).length;
            const checked = shown.length > 0 && having === shown.length ? true : having > 0 ? "indeterminate" : false;
            return (
              <th key={tool}>
                <span className="install-tool-head">
                  {TOOL_LABELS[tool]}
                  <Check3
                    checked={checked}
                    disabled={s.running}
                    label={`Install all skills for ${TOOL_LABELS[tool]}`}
                    onChange={(on) => state.pickToolFor(shownIds, tool, on)}
                  />
                </span>
              </th>
            );
          })}
        </tr>
      </thead>
      <tbody>
        {shown.map((skill) => (
          <tr key={skill.id}>
            <td className="install-matrix-skill">
              <span className="install-skill-cell">
                <StatusSymbol status={s.statuses[skill.id]} />
                <SkillName skill={skill} />
              </span>
            </td>
            {WORKSPACE_TOOLS.map((tool) => (
              <td key={tool}>
                <Check3
                  checked={s.workspacePicks[skill.id]?.includes(tool) ?? false}
                  disabled={s.running}
                  label={`Install ${skill.name} for ${TOOL_LABELS[tool]}`}
                  onChange={(on) => state.pickTool(skill.id, tool, on)}
                />
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function LibraryList({ s, state, shown }: { s: InstallSnapshot; state: InstallState; shown: SkillFavorite[] }) {
  return (
    <ul className="install-library-list">
      {shown.map((skill) => (
        <li key={skill.id}>
          <Check3
            checked={s.libraryPicks.includes(skill.id)}
            disabled={s.running}
            label={`Install ${skill.name} into the library`}
            onChange={(on) => state.pickForLibrary(skill.id, on)}
          />
          <SkillName skill={skill} />
          {s.statuses[skill.id] === "running" && <Spinner />}
        </li>
      ))}
    </ul>
  );
}

function Output({ lines, running }: { lines: string[]; running: boolean }) {
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines]);
  if (lines.length === 0 && !running) return null;
  return (
    <section className="install-output">
      <div className="install-label">Output</div>
      <pre ref={box} className="install-output-text" aria-label="Output">
        {lines.join("\n")}
      </pre>
    </section>
  );
}

/** The install window: starred skills into a workspace's tools or the library, or one skill's update. */
export function InstallApp({ state: given }: { state?: InstallState }) {
  const [state] = useState(() => given ?? createInstallState());
  const s = useStore(state.store);

  useEffect(() => {
    void state.takeContext();
    return listen(EVENTS.installContextChanged, () => void state.takeContext());
  }, [state]);

  const update = s.context?.update ?? null;
  const shown = s.favorites.filter((f) => matchesStarredFilter(f, s.filter));
  const n = state.installCount();

  const body = update ? (
    <div className="install-card">
      <div className="install-skill-name">{update.name}</div>
      <div className="install-skill-ref">{update.installRef}</div>
    </div>
  ) : s.favorites.length === 0 ? (
    <p className="install-note">No starred skills. Star some on the Resources page first.</p>
  ) : (
    <>
      <input
        className="install-input install-filter"
        value={s.filter}
        placeholder="Filter starred skills…"
        aria-label="Filter starred skills…"
        disabled={s.running}
        onChange={(e) => state.setFilter(e.target.value)}
      />
      {shown.length === 0 ? (
        <p className="install-note">No starred skills match “{s.filter.trim()}”.</p>
      ) : s.target === "workspace" ? (
        <PickMatrix s={s} state={state} shown={shown} />
      ) : (
        <LibraryList s={s} state={state} shown={shown} />
      )}
    </>
  );

  return (
    <Tooltip.Provider delayDuration={300}>
      <div className="install-frame">
        <header className="install-head">
          <div>
            <h1 className="install-title">{update ? "Update skill" : "Install skills"}</h1>
            <div className="install-subtitle">{subtitle(s)}</div>
          </div>
          {!update && s.context && <TargetSwitch s={s} state={state} />}
        </header>
        <p className="install-info">
          {update ? "Updates run " : "Installs run "}
          <code>{update ? "npx skills" : "npx skills add"}</code>, so they need Node.js (npx) on your PATH. Verify in{" "}
          <em>Config → quillery → Check CLI</em>.
        </p>
        {!update && s.context && s.target === "library" && <LibraryFields s={s} state={state} />}
        <main className="install-body">
          {body}
          <Output lines={s.output} running={s.running} />
        </main>
        <footer className="install-foot">
          <button type="button" className="button" disabled={s.running} onClick={() => void closeWindow()}>
            Close
          </button>
          {s.running ? (
            <button type="button" className="button button-destructive" onClick={() => void state.cancel()}>
              Cancel
            </button>
          ) : update ? (
            <button
              type="button"
              className="button button-primary"
              disabled={!s.context}
              onClick={() => void state.update()}
            >
              Update
            </button>
          ) : (
            <button
              type="button"
              className="button button-primary"
              disabled={!state.canInstall()}
              onClick={() => void state.install()}
            >
              {n > 1 ? `Install ${n} skills` : "Install"}
            </button>
          )}
        </footer>
      </div>
    </Tooltip.Provider>
  );
}
