// The Manager's matrix cells: one item in one tool (a toggle, a read-only mark, the stale
// copy's recovery menu, or the menu of a cell where the library's own item stands) and one
// group in one tool (a toggle over the group). Each cell subscribes to its own slice of the
// Manager's state, so staging one change redraws only the cells it touches.

import { Check, Lock, Minus, TriangleAlert } from "lucide-react";
import { errorText, invoke } from "../../ipc/bridge";
import { useSelector } from "../../shared/store";
import { MenuContent, MenuItem, MenuLabel, MenuRoot, MenuSeparator, MenuText, MenuTrigger } from "../../shared/ui/Menu";
import { cellKey, editorToOpenWith, fileToOpen, NOT_PROJECTED_NOTE, stateNote } from "../../shared/vocabulary";
import type { CapabilityItem, ToolId } from "../../types/model";
import {
  changeable,
  manager as defaultManager,
  type CellOwner,
  type ManagerSnapshot,
  type ManagerState,
  wantedOf,
} from "./managerState";

export interface CellColumn {
  id: ToolId;
  label: string;
  unavailable: boolean;
}

const ownerText = (owner: CellOwner) => `${owner.suiteName}${owner.fromBase ? " (base)" : ""}`;

function cellSlice(s: ManagerSnapshot, tool: ToolId, itemId: string) {
  const key = cellKey(tool, itemId);
  const current = s.currentMap.get(key);
  return {
    state: current?.state,
    targetPath: current?.targetPath,
    sourceLeadsTo: current?.sourceLeadsTo,
    wanted: wantedOf(s, key),
    owner: s.ownership.get(key),
    readOnly: s.readOnly || s.readOnlyItemIds.has(itemId),
  };
}

export function StateCell({
  column,
  item,
  manager = defaultManager,
}: {
  column: CellColumn;
  item: CapabilityItem;
  manager?: ManagerState;
}) {
  const cell = useSelector(manager.store, (s) => cellSlice(s, column.id, item.id));
  const name = item.name || item.id;
  if (column.unavailable || cell.state === undefined)
    return (
      <td className="cell">
        <span className="muted" title={column.unavailable ? undefined : NOT_PROJECTED_NOTE[item.kind]}>
          —
        </span>
      </td>
    );
  if (cell.readOnly)
    return (
      <td className="cell">
        <span className="present" role="img" aria-label="present">
          <Check size={14} aria-hidden />
        </span>
      </td>
    );
  if (cell.sourceLeadsTo !== undefined)
    return (
      <td className="cell">
        <LibraryItemMenu
          column={column}
          item={item}
          reads={cell.state === "enabled"}
          leadsTo={cell.sourceLeadsTo}
          targetPath={cell.targetPath ?? ""}
          manager={manager}
        />
      </td>
    );
  if (cell.state === "stale")
    return (
      <td className="cell">
        <StaleMenu column={column} item={item} owner={cell.owner} targetPath={cell.targetPath ?? ""} manager={manager} />
      </td>
    );
  if (cell.owner) {
    const owner = ownerText(cell.owner);
    return (
      <td className="cell">
        <button
          type="button"
          className="toggle toggle-locked"
          title={`Locked by suite: ${owner}`}
          aria-label={`${name} in ${column.label}: locked by suite ${owner}`}
          aria-pressed={cell.wanted}
          aria-disabled
        >
          <Lock size={12} aria-hidden />
        </button>
      </td>
    );
  }
  const current = cell.state === "enabled";
  const note = stateNote(cell.state);
  const classes = ["toggle", cell.wanted && "on", cell.wanted !== current && "pending", note && "noted"];
  return (
    <td className="cell">
      <button
        type="button"
        className={classes.filter(Boolean).join(" ")}
        title={`current: ${cell.state}${note ? ` — ${note}` : ""}`}
        aria-label={`${name} in ${column.label}`}
        aria-pressed={cell.wanted}
        onClick={() => manager.toggle(column.id, item.id)}
      >
        {cell.wanted && <Check size={12} aria-hidden />}
        {note && <span className="note-dot" aria-hidden />}
      </button>
    </td>
  );
}

/** What a cell whose item's source leads to its target tells: nothing is written there, so it has no toggle. */
export function libraryItemText(tool: string, sourcePath: string, leadsTo: string, targetPath: string, reads: boolean) {
  return reads
    ? `${tool} already reads the library's own item here: ${sourcePath} leads to ${leadsTo}. ` +
        "Velmont Deck writes and removes nothing there."
    : `${sourcePath} leads to ${leadsTo}, where it and ${tool}'s place for it (${targetPath}) overlap. ` +
        "Velmont Deck writes and removes nothing there.";
}

// The two ways to a cell's files that its menus offer.
function OpenItems({ item, targetPath, manager }: { item: CapabilityItem; targetPath: string; manager: ManagerState }) {
  const run = (cmd: string, input: Record<string, unknown>) =>
    invoke(cmd, { input }).catch((e) => manager.notices.error(errorText(e)));
  return (
    <>
      <MenuItem
        onSelect={() => {
          const editor = manager.get().data?.settings.editor;
          void run("cmd_open_path", { path: fileToOpen(item), openWith: editor ? editorToOpenWith(editor) : null });
        }}
      >
        Open source
      </MenuItem>
      <MenuItem onSelect={() => void run("cmd_reveal_path", { path: targetPath })}>Reveal target</MenuItem>
    </>
  );
}

// The library's own item stands at the target (its source leads there): the menu says so and
// offers no toggle and no take-over, which would write or remove the library's own files.
function LibraryItemMenu({
  column,
  item,
  reads,
  leadsTo,
  targetPath,
  manager,
}: {
  column: CellColumn;
  item: CapabilityItem;
  reads: boolean;
  leadsTo: string;
  targetPath: string;
  manager: ManagerState;
}) {
  const text = libraryItemText(column.label, item.sourcePath, leadsTo, targetPath, reads);
  const label = `${item.name || item.id} in ${column.label}: ${text} Open details.`;
  return (
    <MenuRoot>
      <MenuTrigger asChild>
        <button
          type="button"
          className={reads ? "toggle on noted" : "toggle noted"}
          title={text}
          aria-label={label}
          aria-pressed={reads}
        >
          {reads && <Check size={12} aria-hidden />}
          <span className="note-dot" aria-hidden />
        </button>
      </MenuTrigger>
      <MenuContent label="The library's own item">
        <MenuLabel>The library's own item</MenuLabel>
        <MenuText>{text}</MenuText>
        <MenuSeparator />
        <OpenItems item={item} targetPath={targetPath} manager={manager} />
      </MenuContent>
    </MenuRoot>
  );
}

function StaleMenu({
  column,
  item,
  owner,
  targetPath,
  manager,
}: {
  column: CellColumn;
  item: CapabilityItem;
  owner: CellOwner | undefined;
  targetPath: string;
  manager: ManagerState;
}) {
  const label = `Stale copy of ${item.name} in ${column.label}. Open recovery actions.`;
  return (
    <MenuRoot>
      <MenuTrigger asChild>
        <button type="button" className="toggle stale" title={label} aria-label={label}>
          <TriangleAlert size={12} aria-hidden />
        </button>
      </MenuTrigger>
      <MenuContent label="Stale managed copy">
        <MenuLabel>Stale managed copy</MenuLabel>
        <MenuText>
          The target no longer matches its source.
          {owner
            ? ` It is managed by ${ownerText(owner)}.`
            : " Stage a safe refresh, then review and Apply it normally."}
        </MenuText>
        <MenuSeparator />
        {owner ? (
          <MenuItem onSelect={() => void manager.resyncStaleBinding(column.id)}>Re-sync current suite binding</MenuItem>
        ) : (
          <MenuItem
            onSelect={() => {
              manager.stageStaleRefresh(column.id, item.id);
              manager.notices.info("Refresh staged. Review the pending change, then Apply.");
            }}
          >
            Refresh from source
          </MenuItem>
        )}
        <OpenItems item={item} targetPath={targetPath} manager={manager} />
      </MenuContent>
    </MenuRoot>
  );
}

/** Counts of a group in one tool, as the aggregate cell draws them. */
export function groupSlice(s: ManagerSnapshot, tool: ToolId, items: readonly CapabilityItem[]) {
  let withState = 0;
  const toggleable: string[] = [];
  let on = 0;
  for (const item of items) {
    const key = cellKey(tool, item.id);
    if (!s.currentMap.has(key)) continue;
    withState++;
    // A group toggle over a cell no toggle changes would promise what it cannot do.
    if (!changeable(s, tool, item.id)) continue;
    toggleable.push(item.id);
    if (wantedOf(s, key)) on++;
  }
  return { readOnly: s.readOnly, withState, complete: withState === items.length, toggleable, on };
}

const sameGroup = (a: ReturnType<typeof groupSlice>, b: ReturnType<typeof groupSlice>) =>
  a.readOnly === b.readOnly &&
  a.withState === b.withState &&
  a.on === b.on &&
  a.toggleable.length === b.toggleable.length &&
  a.toggleable.every((id, i) => id === b.toggleable[i]);

// A group's "—" explains itself when the group is all of a kind that is never projected.
function notProjectedNote(items: readonly CapabilityItem[]): string | undefined {
  const kind = items[0]?.kind;
  return kind && items.every((i) => i.kind === kind) ? NOT_PROJECTED_NOTE[kind] : undefined;
}

export function AggregateCell({
  column,
  items,
  manager = defaultManager,
}: {
  column: CellColumn;
  items: readonly CapabilityItem[];
  manager?: ManagerState;
}) {
  const g = useSelector(manager.store, (s) => groupSlice(s, column.id, items), sameGroup);
  if (column.unavailable || g.withState === 0)
    return (
      <td className="cell">
        <span className="muted" title={column.unavailable ? undefined : notProjectedNote(items)}>
          —
        </span>
      </td>
    );
  if (g.readOnly || g.toggleable.length === 0)
    return (
      <td className="cell">
        <span className={g.readOnly && !g.complete ? "group-count" : "group-count complete"}>{g.withState}</span>
      </td>
    );
  const count = g.toggleable.length;
  const allOn = g.on === count;
  const title = `${g.on}/${count} on — click to ${allOn ? "disable" : "enable"} all`;
  return (
    <td className="cell">
      <button
        type="button"
        className={["toggle", "group", allOn && "on", g.on > 0 && !allOn && "partial"].filter(Boolean).join(" ")}
        title={title}
        aria-label={`${title} in ${column.label}`}
        onClick={() => manager.toggleMany(column.id, g.toggleable, !allOn)}
      >
        {allOn ? <Check size={12} aria-hidden /> : g.on > 0 ? <Minus size={12} aria-hidden /> : null}
      </button>
    </td>
  );
}
