// What the palette lists for its view and query. Pure: the entries' runs call back into the
// palette's operations, so the lists can be checked without a window.

import {
  KIND_SINGULAR,
  TOOL_LABELS,
  cellKey,
  enabledTools,
  fileToOpen,
} from "../shared/vocabulary";
import type {
  CapabilityItem,
  CapabilityKind,
  Settings,
  SuiteDefinition,
  ToolCapabilityState,
  ToolId,
  WorkspaceTarget,
} from "../types/model";
import { GO_TO_MODES, KEYED_MODES, MODES, modeKinds, pasteHint, shortcutText, type SearchMode } from "./paletteModes";

export type PaletteView =
  | { kind: "root" }
  | { kind: "search"; mode: SearchMode }
  | { kind: "suite-tools"; suiteId: string; suiteName: string }
  | { kind: "capability-tools"; itemId: string; itemName: string; itemKind: CapabilityKind; fromMode: SearchMode };

export type EntryState = "locked" | "on" | "off";

export interface PaletteEntry {
  id: string;
  title: string;
  subtitle?: string;
  /** The badge text. */
  group: string;
  /** A header line precedes the first entry of each section. */
  section?: string;
  shortcut?: string;
  state?: EntryState;
  /** False keeps the palette open after the entry ran. */
  dismissOnRun: boolean;
  run: () => void | Promise<void>;
  altRun?: () => void | Promise<void>;
}

export interface PaletteWorkspace {
  target: WorkspaceTarget;
  items: CapabilityItem[];
}

/** The data the lists are made from. */
export interface PaletteData {
  settings: Settings | null;
  items: CapabilityItem[];
  suites: SuiteDefinition[];
  workspaces: PaletteWorkspace[];
  currentMap: Record<string, ToolCapabilityState>;
  ownership: Record<string, { suiteName: string }>;
  inspected: boolean;
}

/** What the entries do when run. */
export interface PaletteActions {
  enterMode(mode: SearchMode): void;
  enterSuite(suiteId: string, suiteName: string): void;
  enterCapabilityTools(item: CapabilityItem, fromMode: SearchMode): void;
  toggleCapability(tool: ToolId, itemId: string): Promise<void>;
  toggleCapabilityAll(itemId: string, on: boolean): Promise<void>;
  navigate(route: string): Promise<void>;
  locate(target: { scope: "global" | "workspace"; itemId: string; workspaceId?: string }): Promise<void>;
  setWatcher(enabled: boolean): Promise<void>;
  runCommand(item: CapabilityItem): Promise<void>;
  openInEditor(path: string): Promise<void>;
  reveal(path: string): Promise<void>;
  applySuite(tool: ToolId, suiteId: string, suiteName: string): Promise<void>;
}

export const SEARCH_LIMIT = 50;

/** Case-insensitive containment of the query in the parts joined by spaces. */
function matches(query: string, ...parts: (string | null | undefined)[]): boolean {
  return parts.map((p) => p ?? "").join(" ").toLowerCase().includes(query.toLowerCase());
}

function homeList(data: PaletteData, query: string, a: PaletteActions): PaletteEntry[] {
  const modeEntry = (mode: SearchMode, group: string): PaletteEntry => ({
    id: `mode:${mode}`,
    title: MODES[mode].title,
    subtitle: mode === "command" ? pasteHint(data.settings) : MODES[mode].subtitle,
    group,
    section: group,
    shortcut: shortcutText(mode),
    dismissOnRun: false,
    run: () => a.enterMode(mode),
  });
  const nav = (route: string, title: string, subtitle: string): PaletteEntry => ({
    id: `nav:${route}`,
    title,
    subtitle,
    group: "Navigate",
    section: "Navigate",
    dismissOnRun: true,
    run: () => a.navigate(route),
  });
  const watching = data.settings?.watcherEnabled === true;
  const entries: PaletteEntry[] = [
    ...KEYED_MODES.map((m) => modeEntry(m, "Search")),
    ...GO_TO_MODES.map((m) => modeEntry(m, "Go to")),
    nav("manager", "Open Manager", "Capability matrix"),
    nav("suites", "Open Suites", "Named capability sets"),
    nav("config", "Open Config", "Settings & shortcut"),
    {
      id: "action:apply-suite",
      title: "Apply suite…",
      subtitle: "Pick a suite, then a tool — full reset",
      group: "Action",
      section: "Actions",
      dismissOnRun: false,
      run: () => a.enterMode("suite"),
    },
    {
      id: "action:toggle-watching",
      title: watching ? "Pause watching" : "Resume watching",
      subtitle: watching
        ? "Stop auto-syncing projections on source changes"
        : "Resume auto-syncing projections on source changes",
      group: "Action",
      section: "Actions",
      dismissOnRun: true,
      run: () => a.setWatcher(!watching),
    },
  ];
  if (query === "") return entries;
  return entries.filter((e) => matches(query, e.section, e.title, e.subtitle));
}

function searchList(data: PaletteData, mode: SearchMode, query: string, a: PaletteActions): PaletteEntry[] {
  const editor = (item: CapabilityItem) => () => a.openInEditor(fileToOpen(item));
  const resourceMatch = (item: CapabilityItem) => matches(query, item.name, item.relativePath, item.sourceLabel);
  const kinds = modeKinds(mode);
  if (kinds) {
    if (query === "") return [];
    return data.items
      .filter((item) => kinds.includes(item.kind) && resourceMatch(item))
      .slice(0, SEARCH_LIMIT)
      .map((item) => ({
        id: `resource:${item.id}`,
        title: item.name,
        subtitle: item.relativePath,
        group: KIND_SINGULAR[item.kind],
        dismissOnRun: false,
        run: () => a.enterCapabilityTools(item, mode),
        altRun: editor(item),
      }));
  }
  switch (mode) {
    case "command":
      if (query === "") return [];
      return data.items
        .filter((item) => item.kind === "command" && resourceMatch(item))
        .slice(0, SEARCH_LIMIT)
        .map((item) => ({
          id: `command:${item.id}`,
          title: item.name,
          subtitle: `${item.relativePath} · ${pasteHint(data.settings)}`,
          group: "Command",
          dismissOnRun: true,
          run: () => a.runCommand(item),
          altRun: editor(item),
        }));
    case "suite":
      return data.suites
        .filter((s) => query === "" || matches(query, s.name, s.description))
        .slice(0, SEARCH_LIMIT)
        .map((s) => ({
          id: `suite:${s.id}`,
          title: s.name,
          subtitle: `${s.capabilities.length} capabilities${s.description ? ` · ${s.description}` : ""}`,
          group: "Suite",
          dismissOnRun: false,
          run: () => a.enterSuite(s.id, s.name),
        }));
    case "global":
      if (query === "") return [];
      return data.items
        .filter(resourceMatch)
        .slice(0, SEARCH_LIMIT)
        .map((item) => ({
          id: `global:${item.id}`,
          title: item.name,
          subtitle: `${item.sourceLabel} · ${item.relativePath}`,
          group: "Global",
          dismissOnRun: true,
          run: () => a.locate({ scope: "global", itemId: item.id }),
        }));
    case "workspace": {
      if (query === "") return [];
      const found: PaletteEntry[] = [];
      for (const { target, items } of data.workspaces) {
        for (const item of items) {
          if (!matches(query, target.label, item.name, item.relativePath, item.sourceLabel)) continue;
          found.push({
            id: `workspace:${target.id}:${item.id}`,
            title: item.name,
            subtitle: `${target.label} · ${item.relativePath}`,
            group: "Workspace",
            dismissOnRun: true,
            run: () => a.locate({ scope: "workspace", workspaceId: target.id, itemId: item.id }),
          });
        }
      }
      return found.slice(0, SEARCH_LIMIT);
    }
    default:
      return [];
  }
}

function suiteToolList(
  data: PaletteData,
  view: Extract<PaletteView, { kind: "suite-tools" }>,
  query: string,
  a: PaletteActions,
): PaletteEntry[] {
  if (!data.settings) return [];
  return enabledTools(data.settings)
    .filter((tool) => query === "" || matches(query, TOOL_LABELS[tool], tool))
    .map((tool) => ({
      id: `apply:${view.suiteId}:${tool}`,
      title: `Apply to ${TOOL_LABELS[tool]}`,
      subtitle: `Full reset · prompts when extras exist · ${view.suiteName} → ${TOOL_LABELS[tool]}`,
      group: "Apply",
      dismissOnRun: true,
      run: () => a.applySuite(tool, view.suiteId, view.suiteName),
    }));
}

function capabilityToolList(
  data: PaletteData,
  view: Extract<PaletteView, { kind: "capability-tools" }>,
  query: string,
  a: PaletteActions,
): PaletteEntry[] {
  const item = data.items.find((i) => i.id === view.itemId);
  const tools = data.settings ? enabledTools(data.settings) : [];
  const actions: PaletteEntry[] =
    query !== "" || !item
      ? []
      : [
          {
            id: `captool-open:${item.id}`,
            title: "Open in editor",
            subtitle: fileToOpen(item),
            group: "Action",
            section: "Actions",
            dismissOnRun: true,
            run: () => a.openInEditor(fileToOpen(item)),
          },
          {
            id: `captool-reveal:${item.id}`,
            title: "Reveal in Finder",
            subtitle: item.sourcePath,
            group: "Action",
            section: "Actions",
            dismissOnRun: true,
            run: () => a.reveal(fileToOpen(item)),
          },
        ];

  if (!data.inspected) {
    const loading: PaletteEntry = {
      id: `captool-loading:${view.itemId}`,
      title: "Loading tool states…",
      group: "Tool",
      section: "Tools",
      dismissOnRun: false,
      run: () => {},
    };
    return [loading, ...actions];
  }

  const withCell = tools.filter((t) => data.currentMap[cellKey(t, view.itemId)] !== undefined);
  const lockedBy = (t: ToolId) => data.ownership[cellKey(t, view.itemId)]?.suiteName;
  // Where the item's source leads to its target, a toggle would write or remove the library's own files.
  const leadsTo = (t: ToolId) => data.currentMap[cellKey(t, view.itemId)]?.sourceLeadsTo;
  const entries: PaletteEntry[] = [];

  const unlocked = withCell.filter((t) => lockedBy(t) === undefined && leadsTo(t) === undefined);
  if (query === "" && unlocked.length > 0) {
    const allOn = unlocked.every((t) => data.currentMap[cellKey(t, view.itemId)]?.state === "enabled");
    entries.push({
      id: `captool-all:${view.itemId}`,
      title: allOn ? "Disable for all tools" : "Enable for all tools",
      subtitle: `${view.itemName} → ${unlocked.map((t) => TOOL_LABELS[t]).join(", ")}`,
      group: "Tool",
      section: "Tools",
      state: allOn ? "on" : "off",
      dismissOnRun: false,
      run: () => a.toggleCapabilityAll(view.itemId, !allOn),
    });
  }

  for (const tool of withCell) {
    if (query !== "" && !matches(query, TOOL_LABELS[tool], tool)) continue;
    const suiteName = lockedBy(tool);
    const leads = leadsTo(tool);
    const enabled = data.currentMap[cellKey(tool, view.itemId)]?.state === "enabled";
    const fixed = suiteName !== undefined || leads !== undefined;
    entries.push({
      id: `captool:${view.itemId}:${tool}`,
      title: TOOL_LABELS[tool],
      subtitle:
        leads !== undefined
          ? `${enabled ? "Reads the library's own item here" : "The library's own item is in the way"}: ${leads}`
          : suiteName !== undefined
            ? `Locked by suite: ${suiteName}`
            : enabled
              ? "Enabled · Enter to disable"
              : "Disabled · Enter to enable",
      group: "Tool",
      section: "Tools",
      state: fixed ? "locked" : enabled ? "on" : "off",
      dismissOnRun: false,
      run: fixed ? () => {} : () => a.toggleCapability(tool, view.itemId),
    });
  }
  return [...entries, ...actions];
}

export function buildResults(data: PaletteData, view: PaletteView, rawQuery: string, a: PaletteActions): PaletteEntry[] {
  const query = rawQuery.trim();
  switch (view.kind) {
    case "root":
      return homeList(data, query, a);
    case "search":
      return searchList(data, view.mode, query, a);
    case "suite-tools":
      return suiteToolList(data, view, query, a);
    case "capability-tools":
      return capabilityToolList(data, view, query, a);
  }
}

/** The back button's label; none on the home list. */
export function backLabel(view: PaletteView): string | null {
  switch (view.kind) {
    case "root":
      return null;
    case "search":
      return MODES[view.mode].title;
    case "suite-tools":
      return view.suiteName;
    case "capability-tools":
      return view.itemName;
  }
}

/** Where back leads. */
export function parentView(view: PaletteView): PaletteView {
  switch (view.kind) {
    case "suite-tools":
      return { kind: "search", mode: "suite" };
    case "capability-tools":
      return { kind: "search", mode: view.fromMode };
    default:
      return { kind: "root" };
  }
}

export function placeholder(view: PaletteView): string {
  switch (view.kind) {
    case "root":
      return "Search commands or pick an action…";
    case "search":
      return MODES[view.mode].placeholder;
    case "suite-tools":
      return `Apply “${view.suiteName}” to a tool…`;
    case "capability-tools":
      return `Toggle “${view.itemName}” for a tool…`;
  }
}
