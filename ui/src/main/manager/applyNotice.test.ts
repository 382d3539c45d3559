import { describe, expect, it } from "vitest";
import { type ApplyTotals, managerApplyNotice } from "./applyNotice";

const kept =
  "Kept the edited copy ~/.claude/skills/pdf in ~/.velmont-deck/backups/claude/pdf-20260102T030405Z";

const totals = (change: Partial<ApplyTotals>): ApplyTotals => ({
  created: 0,
  removed: 0,
  replaced: 0,
  errors: 0,
  notes: [],
  ...change,
});

describe("the notice after a Manager Apply", () => {
  it.each([
    ["the counts alone", totals({ created: 1, replaced: 2 }), "Applied — 1 added · 0 removed · 2 replaced", false],
    ["with errors", totals({ removed: 1, errors: 2 }),
      "Applied with 2 error(s) — 0 added · 1 removed · 0 replaced", true],
    ["naming where an edited copy was kept", totals({ replaced: 1, notes: [kept] }),
      `Applied — 0 added · 0 removed · 1 replaced. ${kept}.`, false],
    ["with every note, errors or not", totals({ removed: 2, errors: 1, notes: [kept, "Kept the other"] }),
      `Applied with 1 error(s) — 0 added · 2 removed · 0 replaced. ${kept}. Kept the other.`, true],
  ])("%s", (_name, given, text, warning) => {
    expect(managerApplyNotice(given)).toEqual({ text, warning });
  });
});
