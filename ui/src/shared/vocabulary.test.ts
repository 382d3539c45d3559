import { describe, expect, it } from "vitest";
import type { CapabilityKind, EditorPref, LinkState, Settings, ToolId } from "../types/model";
import {
  cellKey,
  cellTool,
  editorToOpenWith,
  enabledTools,
  fileToOpen,
  formatDateTime,
  stateNote,
  usageSourceLabel,
} from "./vocabulary";

describe("display vocabulary", () => {
  it("lists enabled tools in the fixed order, whatever the order of the settings object", () => {
    const on = (enabled: boolean) => ({ enabled }) as Settings["tools"][ToolId];
    const tools = { grok: on(true), claude: on(true), kiro: on(false), codex: on(true), openstandard: on(true) };
    expect(enabledTools({ tools } as unknown as Settings)).toEqual(["codex", "claude", "openstandard", "grok"]);
  });

  it.each<[LinkState, string | null]>([
    ["broken", "Broken link"],
    ["stale", "Stale copy"],
    ["foreign_file", "A real file blocks this target"],
    ["foreign_link", "Owned by another source"],
    ["enabled", null],
    ["disabled", null],
  ])("state note of %s", (state, note) => {
    expect(stateNote(state)).toBe(note);
  });

  it.each([
    ["velmont-deck", "Palette"],
    ["openclaw", "OpenClaw"],
    ["claude", "Claude"],
    ["vscode-extension", "vscode-extension"],
    ["Claude", "Claude"],
  ])("usage source %s is labelled %s", (tool, label) => {
    expect(usageSourceLabel(tool)).toBe(label);
  });

  it("keys a cell by tool and item, and reads the tool back before the first separator", () => {
    const key = cellKey("cursor", "ws::skill:review/SKILL.md");
    expect(key).toBe("cursor::ws::skill:review/SKILL.md");
    expect(cellTool(key)).toBe("cursor");
  });

  it.each<[CapabilityKind, string, string]>([
    ["skill", "/lib/skills/review", "/lib/skills/review/SKILL.md"],
    ["hook", "/lib/hooks/guard", "/lib/hooks/guard/hook.json"],
    ["hook", "/lib/hooks/guard.json", "/lib/hooks/guard.json"],
    ["agent", "/lib/agents/planner.md", "/lib/agents/planner.md"],
    ["mcp", "/lib/mcp/db", "/lib/mcp/db"],
  ])("the file to open for a %s at %s is %s", (kind, sourcePath, file) => {
    expect(fileToOpen({ kind, sourcePath })).toBe(file);
  });

  it.each<[EditorPref, string | null]>([
    [{ kind: "vscode", customApp: null }, "Visual Studio Code"],
    [{ kind: "cursor", customApp: "ignored" }, "Cursor"],
    [{ kind: "custom", customApp: "  Zed  " }, "Zed"],
    [{ kind: "custom", customApp: "   " }, null],
    [{ kind: "custom", customApp: null }, null],
    [{ kind: "default", customApp: null }, null],
    [{ kind: "sublime", customApp: "Sublime Text" }, null],
  ])("editor %j opens with %j", (editor, app) => {
    expect(editorToOpenWith(editor)).toBe(app);
  });

  it("shows a date-time stamp in the locale and an unparseable one unchanged", () => {
    const stamp = "2024-05-01T12:30:00Z";
    const expected = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" }).format(
      new Date(stamp),
    );
    expect(formatDateTime(stamp)).toBe(expected);
    expect(formatDateTime(stamp)).not.toBe(stamp);
    expect(formatDateTime("yesterday-ish")).toBe("yesterday-ish");
    expect(formatDateTime("")).toBe("");
  });
});
