import { describe, expect, it } from "vitest";
import { type ApplyTotals, countFailures, managerApplyNotice, roundLeftText } from "./applyNotice";

const kept =
  "Kept the edited copy ~/.claude/skills/pdf in ~/.velmont-deck/backups/claude/pdf-20260102T030405Z";

const totals = (change: Partial<ApplyTotals>): ApplyTotals => ({
  created: 0,
  removed: 0,
  replaced: 0,
  errors: 0,
  firstError: null,
  notes: [],
  ...change,
});

const brokenJson = "Hook config file is not valid JSON; refusing to overwrite";

describe("the notice after a Manager Apply", () => {
  it.each([
    ["the counts alone", totals({ created: 1, replaced: 2 }), "Applied — 1 added · 0 removed · 2 replaced", false],
    ["with an error, named", totals({ removed: 1, errors: 1, firstError: "/h/.claude/settings.json: not JSON" }),
      "Applied with 1 error(s) — 0 added · 1 removed · 0 replaced. /h/.claude/settings.json: not JSON.", true],
    ["with several errors, the first named", totals({ errors: 3, firstError: "/h/x: denied" }),
      "Applied with 3 error(s) — 0 added · 0 removed · 0 replaced. The first: /h/x: denied.", true],
    ["an error whose message ends a sentence, not doubled", totals({ errors: 1, firstError: "Delete it." }),
      "Applied with 1 error(s) — 0 added · 0 removed · 0 replaced. Delete it.", true],
    ["naming where an edited copy was kept", totals({ replaced: 1, notes: [kept] }),
      `Applied — 0 added · 0 removed · 1 replaced. ${kept}.`, false],
    ["with every note after the error", totals({ removed: 2, errors: 1, firstError: "/h/x: denied", notes: [kept, "Kept the other"] }),
      `Applied with 1 error(s) — 0 added · 2 removed · 0 replaced. /h/x: denied. ${kept}. Kept the other.`, true],
  ])("%s", (_name, given, text, warning) => {
    expect(managerApplyNotice(given)).toEqual({ text, warning });
  });
});

describe("the errors an Apply counts", () => {
  it.each<[string, { path: string; message: string }[][], number, string | null]>([
    ["none", [[], []], 0, null],
    ["a message without its file, named after it", [[{ path: "/h/.claude/settings.json", message: brokenJson }]], 1,
      `/h/.claude/settings.json: ${brokenJson}`],
    ["a message that names its file, as it is", [[{ path: "/h/.grok/hooks/a.json", message: "/h/.grok/hooks/a.json has empty hooks" }]],
      1, "/h/.grok/hooks/a.json has empty hooks"],
    ["the first of every call, in the order counted",
      [[], [{ path: "/h/a", message: "first" }], [{ path: "/h/b", message: "second" }, { path: "/h/c", message: "third" }]],
      3, "/h/a: first"],
  ])("%s", (_name, calls, errors, firstError) => {
    const t = totals({});
    for (const failures of calls) countFailures(t, failures);
    expect(t).toMatchObject({ errors, firstError });
  });
});

describe("what a round left undone", () => {
  it.each<[string, { path: string; message: string }[], string | null]>([
    ["nothing", [], null],
    ["one failure, named after its file", [{ path: "/h/.claude/commands/group/deploy.md", message: "refused" }],
      "1 left as it is: /h/.claude/commands/group/deploy.md: refused."],
    ["several, the first named as its message gives it",
      [{ path: "/h/a", message: "The copy /h/a holds changes." }, { path: "/h/b", message: "second" }],
      "2 left as they are. The first: The copy /h/a holds changes."],
  ])("%s", (_name, failures, text) => {
    expect(roundLeftText(failures)).toBe(text);
  });
});
