// The palette's search modes: what each searches, how it is titled, and the key that enters it.

import type { CapabilityKind, PaletteLaunchMode, Settings } from "../types/model";

export type SearchMode = "all" | "skill" | "agent" | "rule" | "hook" | "command" | "suite" | "global" | "workspace";

export interface ModeInfo {
  /** Control with this digit enters the mode; the modes without one are reached from the home list. */
  key: number | null;
  title: string;
  subtitle: string;
  placeholder: string;
}

export const MODES: Record<SearchMode, ModeInfo> = {
  all: {
    key: 1,
    title: "Search all resources",
    subtitle: "Enter to toggle tools · Alt+Enter to edit",
    placeholder: "Search all resources…",
  },
  skill: {
    key: 2,
    title: "Search skills",
    subtitle: "Enter to toggle tools · Alt+Enter to edit SKILL.md",
    placeholder: "Search skills…",
  },
  agent: {
    key: 3,
    title: "Search agents",
    subtitle: "Enter to toggle tools · Alt+Enter to edit",
    placeholder: "Search agents…",
  },
  rule: {
    key: 4,
    title: "Search rules",
    subtitle: "Enter to toggle tools · Alt+Enter to edit",
    placeholder: "Search rules…",
  },
  hook: {
    key: 5,
    title: "Search hooks",
    subtitle: "Enter to toggle tools · Alt+Enter to edit the manifest",
    placeholder: "Search hooks…",
  },
  command: {
    key: 6,
    title: "Search commands",
    subtitle: "Enter copies the body · Alt+Enter edits",
    placeholder: "Search commands…",
  },
  suite: {
    key: 7,
    title: "Search suites",
    subtitle: "Pick a suite, then a tool to apply it to",
    placeholder: "Search suites…",
  },
  global: {
    key: null,
    title: "Go to global",
    subtitle: "Locate a shared resource in the Manager matrix",
    placeholder: "Find in global…",
  },
  workspace: {
    key: null,
    title: "Go to workspace",
    subtitle: "Locate an item across every remembered project",
    placeholder: "Find in workspace…",
  },
};

/** The modes that Control+1 … Control+7 enter, in key order. */
export const KEYED_MODES: readonly SearchMode[] = ["all", "skill", "agent", "rule", "hook", "command", "suite"];

export const GO_TO_MODES: readonly SearchMode[] = ["global", "workspace"];

export function modeForKey(digit: number): SearchMode | null {
  return KEYED_MODES.find((m) => MODES[m].key === digit) ?? null;
}

export function shortcutText(mode: SearchMode): string | undefined {
  const key = MODES[mode].key;
  return key === null ? undefined : `⌃${key}`;
}

/** The kinds a resource mode lists; "all" is every kind but commands, which have their own mode. */
export function modeKinds(mode: SearchMode): readonly CapabilityKind[] | null {
  switch (mode) {
    case "all":
      return ["skill", "agent", "rule", "hook", "mcp"];
    case "skill":
    case "agent":
    case "rule":
    case "hook":
      return [mode];
    default:
      return null;
  }
}

export function pasteHint(settings: Pick<Settings, "pasteIntoFocused"> | null): string {
  return settings?.pasteIntoFocused
    ? "Enter pastes the body · Alt+Enter edits"
    : "Enter copies the body · Alt+Enter edits";
}

/** The view a launch mode opens: a quick-search hot key lands in its mode, anything else on the home list. */
export function launchModeView(mode: PaletteLaunchMode | string): SearchMode | null {
  switch (mode) {
    case "allResources":
      return "all";
    case "skills":
      return "skill";
    case "commands":
      return "command";
    default:
      return null;
  }
}
