import { describe, expect, it } from "vitest";
import type { ApplySuiteResult, SyncError } from "../types/model";
import { applyNotice } from "./suiteApply";

const syncError: SyncError = { path: "/h/.codex/AGENTS.md", code: "io", message: "denied" };

function result(change: Partial<ApplySuiteResult> = {}): ApplySuiteResult {
  return {
    applyResult: { created: 3, removed: 1, replaced: 0, refreshed: 0, skipped: 0, errors: [] },
    ruleSync: { outcome: "no_op", errors: [] },
    hookSync: { outcome: "no_op", notes: [], errors: [] },
    skippedStale: 0,
    skippedAbsentSource: 0,
    suite: { id: "s-1", name: "Core", description: null, capabilities: [], isBase: false },
    manualItemIds: [],
    ...change,
  } as ApplySuiteResult;
}

describe("the notice after a suite apply", () => {
  it.each([
    ["a clean apply", result(), "Applied to codex · 3 added, 1 removed", false],
    [
      "skipped stale copies and absent sources",
      result({ skippedStale: 2, skippedAbsentSource: 1 }),
      "Applied to codex · 3 added, 1 removed, 2 stale skipped, 1 from sources not on this machine, preserved",
      false,
    ],
    [
      "errors of the rules and hooks syncs counted with the apply's",
      result({ ruleSync: { outcome: "wrote", errors: [syncError] }, hookSync: { outcome: "wrote", notes: [], errors: [syncError, syncError] } }),
      "Applied to codex · 3 added, 1 removed, 3 error(s)",
      true,
    ],
    [
      "where an edited copy was kept",
      result({
        applyResult: {
          created: 0, removed: 1, replaced: 0, refreshed: 0, skipped: 0, errors: [],
          notes: ["Kept the edited copy ~/.claude/skills/lint in ~/.velmont-deck/backups/claude/lint-20261217T120000Z"],
        },
      }),
      "Applied to codex · 0 added, 1 removed. Kept the edited copy ~/.claude/skills/lint in ~/.velmont-deck/backups/claude/lint-20261217T120000Z.",
      false,
    ],
  ])("reads %s", (_name, r, text, warning) => {
    expect(applyNotice("codex", r)).toEqual({ text, warning });
  });
});
