import { describe, expect, it } from "vitest";
import { managerApplyNotice } from "./applyNotice";

const kept =
  "Kept the edited copy ~/.claude/skills/pdf in ~/.velmont-deck/backups/claude/pdf-20260102T030405Z";

describe("the notice after a Manager Apply", () => {
  it.each([
    ["the counts alone", { created: 1, removed: 0, replaced: 2, errors: 0, notes: [] },
      "Applied — 1 added · 0 removed · 2 replaced", false],
    ["with errors", { created: 0, removed: 1, replaced: 0, errors: 2, notes: [] },
      "Applied with 2 error(s) — 0 added · 1 removed · 0 replaced", true],
    ["naming where an edited copy was kept", { created: 0, removed: 0, replaced: 1, errors: 0, notes: [kept] },
      `Applied — 0 added · 0 removed · 1 replaced. ${kept}.`, false],
    ["with every note, errors or not", { created: 0, removed: 2, replaced: 0, errors: 1, notes: [kept, "Kept the other"] },
      `Applied with 1 error(s) — 0 added · 2 removed · 0 replaced. ${kept}. Kept the other.`, true],
  ])("%s", (_name, totals, text, warning) => {
    expect(managerApplyNotice(totals)).toEqual({ text, warning });
  });
});
