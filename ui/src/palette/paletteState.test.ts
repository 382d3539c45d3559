import { describe, expect, it } from "vitest";
import { byCommand, installFakeDeck, type PostedMessage } from "../test/fakeDeck";
import { item, settingsWith } from "../test/fixtures";
import { planner } from "../test/library";
import type { CapabilityItem, PlannedOperation, Settings, SuiteDefinition, ToolCapabilityState, ToolId } from "../types/model";
import { createPaletteState } from "./paletteState";

interface Library {
  settings?: Settings;
  items?: CapabilityItem[];
  suites?: Partial<SuiteDefinition>[];
  states?: [ToolId, string, ToolCapabilityState["state"]][];
  owned?: [ToolId, string, string][];
  workspaces?: { id: string; label: string; items: CapabilityItem[] | "fails" }[];
  /** Answers that replace the library's own, by command. */
  answers?: Record<string, (args: unknown) => unknown>;
}

function state(tool: ToolId, itemId: string, s: ToolCapabilityState["state"]): ToolCapabilityState {
  return { tool, itemId, targetPath: `/t/${tool}/${itemId}`, state: s, currentLinkTarget: null };
}

/** A native side that serves one library and records every message. */
function library(lib: Library = {}) {
  const settings = lib.settings ?? settingsWith(["codex", "claude", "cursor"]);
  const answers: Record<string, (args: unknown) => unknown> = {
    cmd_load_settings: () => settings,
    cmd_scan: () => ({ items: lib.items ?? [], errors: [], lockedSkills: [] }),
    cmd_list_suites: () => lib.suites ?? [],
    cmd_list_workspace_targets: () => ({
      workspaceTargets: (lib.workspaces ?? []).map((w) => ({ id: w.id, label: w.label, dir: `/p/${w.id}`, lastUsedAt: "" })),
      workspaceActiveId: null,
    }),
    cmd_scan_workspace: (args) => {
      const w = lib.workspaces?.find((x) => x.id === (args as { workspaceId: string }).workspaceId);
      if (!w || w.items === "fails") throw { code: "workspace_not_found", message: "gone", details: null };
      return { items: w.items, states: [], errors: [], lockedSkills: [] };
    },
    cmd_inspect: () => ({ states: (lib.states ?? []).map(([t, i, s]) => state(t, i, s)), adapterStatuses: [] }),
    cmd_suite_ownership: () =>
      (lib.owned ?? []).map(([tool, itemId, suiteName]) => ({ tool, itemId, suiteId: "s1", suiteName, fromBase: false })),
    cmd_plan: () => [{ kind: "create_link", itemId: "skill:lint" }],
    ...lib.answers,
  };
  return installFakeDeck({ label: "palette", handle: byCommand(answers) });
}

const invokes = (posted: PostedMessage[], cmd?: string) =>
  posted.filter((m) => m.kind === "invoke" && (cmd === undefined || m.cmd === cmd));

async function loaded(lib: Library = {}, launchMode = "deck") {
  const deck = library(lib);
  const palette = createPaletteState();
  await palette.load(launchMode);
  return { deck, palette, snap: () => palette.store.get(), ids: () => palette.store.get().results.map((e) => e.id) };
}

const settled = () => new Promise((r) => setTimeout(r, 0));

describe("loading", () => {
  it.each([
    ["deck", { kind: "root" }],
    ["allResources", { kind: "search", mode: "all" }],
    ["skills", { kind: "search", mode: "skill" }],
    ["commands", { kind: "search", mode: "command" }],
    ["something else", { kind: "root" }],
  ])("the launch mode %s opens its view", async (mode, view) => {
    const { snap } = await loaded({}, mode);
    expect(snap().view).toEqual(view);
    expect(snap().status).toBe("ready");
  });

  it("opened by the commands hot key starts in the command mode with nothing listed", async () => {
    const { snap } = await loaded({ items: [item("command", "deploy.md")] }, "commands");
    expect(snap().results).toEqual([]);
  });

  it("scans the settings' sources and every remembered workspace, dropping those whose scan fails", async () => {
    const { deck, snap } = await loaded({
      workspaces: [
        { id: "w1", label: "Alpha", items: [item("skill", "a")] },
        { id: "w2", label: "Gone", items: "fails" },
      ],
    });
    expect(invokes(deck.posted, "cmd_scan")[0]!.args).toEqual({ input: { sources: settingsWith([]).sources } });
    expect(snap().workspaces.map((w) => w.target.label)).toEqual(["Alpha"]);
  });

  it("fails with the error text when a part of the load fails", async () => {
    const { snap } = await loaded({
      answers: { cmd_list_suites: () => Promise.reject({ code: "io", message: "suites unreadable", details: null }) },
    });
    expect(snap()).toMatchObject({ status: "error", error: "suites unreadable" });
  });

  it("keeps only the newest load's result", async () => {
    let release: () => void = () => {};
    const slow = new Promise<void>((r) => (release = r));
    let first = true;
    library({
      answers: {
        cmd_scan: async () => {
          if (first) {
            first = false;
            await slow;
            return { items: [item("skill", "old")], errors: [], lockedSkills: [] };
          }
          return { items: [item("skill", "new")], errors: [], lockedSkills: [] };
        },
      },
    });
    const palette = createPaletteState();
    const older = palette.load("deck");
    await palette.load("skills");
    release();
    await older;
    expect(palette.store.get().items.map((i) => i.id)).toEqual(["skill:new"]);
    expect(palette.store.get().view).toEqual({ kind: "search", mode: "skill" });
  });

  it("inspects the items with the settings' tools and stores the states and suite ownership", async () => {
    const skill = item("skill", "review");
    const { deck, snap } = await loaded({
      items: [skill],
      states: [["codex", skill.id, "enabled"]],
      owned: [["claude", skill.id, "Team"]],
    });
    await settled();
    expect(invokes(deck.posted, "cmd_inspect")[0]!.args).toEqual({ items: [skill], tools: settingsWith(["codex", "claude", "cursor"]).tools });
    expect(snap().inspected).toBe(true);
    expect(snap().currentMap[`codex::${skill.id}`]?.state).toBe("enabled");
    expect(snap().ownership[`claude::${skill.id}`]).toEqual({ suiteName: "Team" });
  });
});

describe("the home list", () => {
  it("lists the modes, go-to, navigation and actions in order", async () => {
    const { ids } = await loaded();
    expect(ids()).toEqual([
      "mode:all",
      "mode:skill",
      "mode:agent",
      "mode:rule",
      "mode:hook",
      "mode:command",
      "mode:suite",
      "mode:global",
      "mode:workspace",
      "nav:manager",
      "nav:suites",
      "nav:config",
      "action:apply-suite",
      "action:toggle-watching",
    ]);
  });

  it("filters by section, title and subtitle", async () => {
    const { palette, ids } = await loaded();
    palette.setQuery("APPLY");
    expect(ids()).toContain("action:apply-suite");
    expect(ids().every((id) => ["action:apply-suite", "mode:suite"].includes(id))).toBe(true);
    palette.setQuery("navigate");
    expect(ids()).toEqual(["nav:manager", "nav:suites", "nav:config"]);
  });

  it.each([
    [true, "Enter pastes the body · Alt+Enter edits", "Pause watching", false],
    [false, "Enter copies the body · Alt+Enter edits", "Resume watching", true],
  ])("with paste %s and the watcher following it", async (on, hint, watcherTitle, newFlag) => {
    const { deck, palette, snap } = await loaded({
      settings: settingsWith(["codex"], { pasteIntoFocused: on, watcherEnabled: on }),
    });
    const entry = (id: string) => snap().results.find((e) => e.id === id)!;
    expect(entry("mode:command").subtitle).toBe(hint);
    expect(entry("mode:command").shortcut).toBe("⌃6");
    expect(entry("action:toggle-watching").title).toBe(watcherTitle);

    palette.setSelected(snap().results.findIndex((e) => e.id === "action:toggle-watching"));
    await palette.runSelected();
    expect(deck.posted.slice(-3)).toEqual([
      { kind: "invoke", cmd: "cmd_set_watcher_enabled", args: { enabled: newFlag } },
      { kind: "emit", event: "deck-watcher-changed", payload: newFlag },
      { kind: "window", op: "hide" },
    ]);
  });

  it("navigates the main window and shows it", async () => {
    const { deck, palette, snap } = await loaded();
    palette.setSelected(snap().results.findIndex((e) => e.id === "nav:config"));
    await palette.runSelected();
    expect(deck.posted.slice(-3)).toEqual([
      { kind: "emit", event: "deck-navigate", payload: "config" },
      { kind: "invoke", cmd: "cmd_show_main", args: {} },
      { kind: "window", op: "hide" },
    ]);
  });
});

describe("search modes", () => {
  const items = [
    item("skill", "review-code"),
    item("agent", "reviewer.md"),
    item("command", "review.md"),
    item("rule", "style.md", { sourceLabel: "Team review" }),
    item("mcp", "github"),
  ];

  it.each([
    ["all", ["resource:skill:review-code", "resource:agent:reviewer.md", "resource:rule:style.md"]],
    ["skill", ["resource:skill:review-code"]],
    ["agent", ["resource:agent:reviewer.md"]],
    ["command", ["command:command:review.md"]],
    ["global", ["global:skill:review-code", "global:agent:reviewer.md", "global:command:review.md", "global:rule:style.md"]],
  ] as const)("%s matches name, relative path and source label", async (mode, expected) => {
    const { palette, ids } = await loaded({ items });
    palette.enterMode(mode);
    expect(ids()).toEqual([]);
    palette.setQuery("Review");
    expect(ids()).toEqual(expected);
  });

  it("lists the first 50 of seventy matching skills", async () => {
    const many = Array.from({ length: 70 }, (_, i) => item("skill", `lint-${i}`));
    const { palette, snap } = await loaded({ items: many });
    palette.enterMode("skill");
    palette.setQuery("lint");
    expect(snap().results).toHaveLength(50);
    expect(snap().results[49]!.id).toBe("resource:skill:lint-49");
  });

  it("describes entries for resources, commands and global items", async () => {
    const { palette, snap } = await loaded({ items, settings: settingsWith(["codex"], { pasteIntoFocused: true }) });
    palette.enterMode("command");
    palette.setQuery("review");
    expect(snap().results[0]).toMatchObject({
      title: "review",
      subtitle: "review.md · Enter pastes the body · Alt+Enter edits",
      group: "Command",
      dismissOnRun: true,
    });
    palette.enterMode("agent");
    palette.setQuery("review");
    expect(snap().results[0]).toMatchObject({ subtitle: "reviewer.md", group: "Agent", dismissOnRun: false });
    palette.enterMode("global");
    palette.setQuery("style");
    expect(snap().results[0]).toMatchObject({ subtitle: "Team review · style.md", group: "Global" });
  });

  it("lists suites by name and description, all of them without a query", async () => {
    const suites = [
      { id: "s1", name: "Frontend", description: "React work", capabilities: [{ cap: "skill:a", source: null }] },
      { id: "s2", name: "Backend", description: null, capabilities: [] },
    ];
    const { palette, snap, ids } = await loaded({ suites });
    palette.enterMode("suite");
    expect(snap().results.map((e) => e.subtitle)).toEqual(["1 capabilities · React work", "0 capabilities"]);
    palette.setQuery("react");
    expect(ids()).toEqual(["suite:s1"]);
  });

  it("finds workspace items by workspace label too and locates them in the main window", async () => {
    const { deck, palette, snap, ids } = await loaded({
      workspaces: [
        { id: "w1", label: "Alpha", items: [item("skill", "lint")] },
        { id: "w2", label: "Beta", items: [item("rule", "alpha-style.md")] },
      ],
    });
    palette.enterMode("workspace");
    palette.setQuery("alpha");
    expect(ids()).toEqual(["workspace:w1:skill:lint", "workspace:w2:rule:alpha-style.md"]);
    expect(snap().results[1]!.subtitle).toBe("Beta · alpha-style.md");
    await palette.runSelected();
    expect(deck.posted.slice(-3)).toEqual([
      { kind: "emit", event: "deck-locate", payload: { scope: "workspace", workspaceId: "w1", itemId: "skill:lint" } },
      { kind: "invoke", cmd: "cmd_show_main", args: {} },
      { kind: "window", op: "hide" },
    ]);
  });

  it("backs out from a capability's tools to its mode, and from a mode to the home list", async () => {
    const skill = item("skill", "lint");
    const { palette, snap } = await loaded({ items: [skill] });
    palette.enterMode("skill");
    palette.setQuery("lint");
    await palette.runSelected();
    expect(snap().view).toMatchObject({ kind: "capability-tools", itemId: skill.id, fromMode: "skill" });
    expect(snap().query).toBe("");
    palette.back();
    expect(snap().view).toEqual({ kind: "search", mode: "skill" });
    palette.back();
    expect(snap().view).toEqual({ kind: "root" });
  });
});

describe("selection", () => {
  it("wraps around at both ends and clamps a chosen index", async () => {
    const { palette, snap } = await loaded();
    const last = snap().results.length - 1;
    palette.move(-1);
    expect(snap().selectedIndex).toBe(last);
    palette.move(1);
    expect(snap().selectedIndex).toBe(0);
    palette.setSelected(99);
    expect(snap().selectedIndex).toBe(last);
    palette.setQuery("o");
    expect(snap().selectedIndex).toBe(0);
  });
});

describe("a capability's tools", () => {
  const skill = item("skill", "lint");
  const base: Library = {
    items: [skill, item("skill", "other")],
    settings: settingsWith(["codex", "claude", "cursor"]),
    states: [
      ["codex", "skill:lint", "enabled"],
      ["claude", "skill:lint", "disabled"],
      ["cursor", "skill:lint", "enabled"],
      ["codex", "skill:other", "enabled"],
    ],
    owned: [["cursor", "skill:lint", "Team"]],
  };

  async function atTools(lib: Library = base) {
    const at = await loaded(lib);
    at.palette.enterCapabilityTools(skill, "skill");
    await settled();
    return at;
  }

  it("offers all-tools, one entry per tool with a cell, then the actions", async () => {
    const { snap } = await atTools();
    expect(snap().results.map((e) => [e.title, e.subtitle, e.state ?? null])).toEqual([
      ["Enable for all tools", "lint → Codex, Claude", "off"],
      ["Codex", "Enabled · Enter to disable", "on"],
      ["Claude", "Disabled · Enter to enable", "off"],
      ["Cursor", "Locked by suite: Team", "locked"],
      ["Open in editor", "/home/u/.velmont/skills/lint/SKILL.md", null],
      ["Reveal in Finder", "/home/u/.velmont/skills/lint", null],
    ]);
  });

  it("offers no toggle where the tool reads the library's own item, nor counts it for all tools", async () => {
    const states = base.states!.map(([t, i, s]) => state(t, i, s));
    states[1] = { ...state("claude", "skill:lint", "enabled"), sourceLeadsTo: "/t/claude/skill:lint" };
    const { deck, snap } = await atTools({ ...base, answers: { cmd_inspect: () => ({ states, adapterStatuses: [] }) } });
    expect(snap().results.slice(0, 3).map((e) => [e.title, e.subtitle, e.state ?? null])).toEqual([
      ["Disable for all tools", "lint → Codex", "on"],
      ["Codex", "Enabled · Enter to disable", "on"],
      ["Claude", "Reads the library's own item here: /t/claude/skill:lint", "locked"],
    ]);
    const before = deck.posted.length;
    await snap().results[2]!.run();
    expect(deck.posted.length).toBe(before);
  });

  it("says it is loading until the tool states are known", async () => {
    const { palette, snap } = await loaded({ ...base, answers: { cmd_inspect: () => new Promise(() => {}) } });
    palette.enterCapabilityTools(skill, "skill");
    expect(snap().results.map((e) => e.title)).toEqual(["Loading tool states…", "Open in editor", "Reveal in Finder"]);
  });

  it("filters tools by label and id and drops the all-entry and actions", async () => {
    const { palette, snap } = await atTools();
    palette.setQuery("clau");
    expect(snap().results.map((e) => e.title)).toEqual(["Claude"]);
  });

  it("toggles one tool with every other item kept as it is, then reloads the states and tells the main window", async () => {
    const { deck, palette } = await atTools();
    const before = deck.posted.length;
    await palette.toggleCapability("claude", skill.id);
    const want = { "skill:lint": true, "skill:other": false };
    const items = base.items;
    expect(deck.posted.slice(before)).toEqual([
      { kind: "invoke", cmd: "cmd_plan", args: { input: { toolId: "claude", items, desiredEnabledByItemId: want, force: false } } },
      { kind: "invoke", cmd: "cmd_apply", args: { operations: [{ kind: "create_link", itemId: "skill:lint" }] } },
      { kind: "invoke", cmd: "cmd_sync_rules", args: { input: { toolId: "claude", items, desiredEnabledByItemId: want } } },
      { kind: "invoke", cmd: "cmd_sync_hooks", args: { input: { toolId: "claude", items, desiredEnabledByItemId: want } } },
      { kind: "invoke", cmd: "cmd_inspect", args: expect.anything() },
      { kind: "invoke", cmd: "cmd_suite_ownership", args: {} },
      { kind: "emit", event: "sources-changed", payload: null },
    ]);
  });

  it("changes no other item's cell: a stale copy of another skill stands", async () => {
    const stale: Library["states"] = [...base.states!, ["claude", "skill:other", "stale"]];
    const states = stale.map(([t, i, s]) => state(t, i, s));
    const { deck, palette } = await atTools({
      ...base,
      states: stale,
      answers: { cmd_plan: planner({ inspect: { states, adapterStatuses: [] } }) },
    });
    await palette.toggleCapability("claude", skill.id);
    const [plan] = invokes(deck.posted, "cmd_plan");
    expect(plan!.args).toMatchObject({ input: { desiredEnabledByItemId: { "skill:lint": true, "skill:other": true } } });
    const [applied] = invokes(deck.posted, "cmd_apply");
    const operations = (applied!.args as { operations: PlannedOperation[] }).operations;
    expect(operations.map((o) => [o.itemId, o.kind])).toEqual([["skill:lint", "create_link"]]);
  });

  it("does nothing for a locked cell and stays open", async () => {
    const { deck, palette, snap } = await atTools();
    const before = deck.posted.length;
    palette.setSelected(snap().results.findIndex((e) => e.title === "Cursor"));
    await palette.runSelected();
    await palette.toggleCapability("cursor", skill.id);
    expect(deck.posted.length).toBe(before);
  });

  it("enables for all tools in the fixed order, skipping locked cells, then reloads the main window", async () => {
    const { deck, palette } = await atTools({ ...base, settings: settingsWith(["claude", "codex", "cursor"]) });
    await palette.toggleCapabilityAll(skill.id, true);
    expect(invokes(deck.posted, "cmd_plan").map((m) => (m.args as { input: { toolId: string } }).input.toolId)).toEqual([
      "codex",
      "claude",
    ]);
    expect(deck.posted.filter((m) => m.kind === "emit").map((m) => m.event)).toEqual(["sources-changed", "sources-changed"]);
  });

  it("skips apply for an empty plan, and still reloads after a failure", async () => {
    const { deck, palette } = await atTools({
      ...base,
      answers: {
        cmd_plan: () => [],
        cmd_sync_rules: () => Promise.reject({ code: "io", message: "rules unwritable", details: null }),
      },
    });
    const before = deck.posted.length;
    await palette.toggleCapability("codex", skill.id);
    expect(deck.posted.slice(before).map((m) => m.cmd ?? m.event)).toEqual([
      "cmd_plan",
      "cmd_sync_rules",
      "cmd_inspect",
      "cmd_suite_ownership",
      "sources-changed",
    ]);
  });

  it("never toggles a settings-managed item", async () => {
    const tracer = item("hook", "tracer", { sourceId: "velmont-deck" });
    const { deck, palette } = await loaded({ items: [tracer], states: [["codex", tracer.id, "enabled"]] });
    await palette.toggleCapability("codex", tracer.id);
    await palette.toggleCapabilityAll(tracer.id, false);
    expect(invokes(deck.posted, "cmd_plan")).toEqual([]);
  });
});

describe("running a command", () => {
  const command = item("command", "deploy.md");

  async function runIt(pasteIntoFocused: boolean, paste: () => unknown = () => ({ pasted: true, needsPermission: false })) {
    const at = await loaded({
      items: [command],
      settings: settingsWith(["codex"], { pasteIntoFocused }),
      answers: { cmd_read_capability_body: () => "npm run deploy", cmd_paste_to_frontmost: paste },
    });
    at.palette.enterMode("command");
    at.palette.setQuery("deploy");
    const before = at.deck.posted.length;
    await at.palette.runSelected();
    await settled();
    return at.deck.posted.slice(before);
  }

  it("copies the body, records the use and hides", async () => {
    expect(await runIt(false)).toEqual([
      { kind: "invoke", cmd: "cmd_read_capability_body", args: { input: { path: command.sourcePath } } },
      { kind: "clipboard", text: "npm run deploy" },
      { kind: "invoke", cmd: "cmd_record_command_palette_usage", args: { capabilityId: command.id, pasted: false } },
      { kind: "window", op: "hide" },
    ]);
  });

  it.each([
    ["pastes and records it pasted", { pasted: true, needsPermission: false }, true],
    ["without the permission records it not pasted", { pasted: false, needsPermission: true }, false],
  ])("with paste on, %s", async (_name, outcome, pasted) => {
    const posted = await runIt(true, () => outcome);
    expect(posted.map((m) => m.cmd ?? m.kind)).toEqual([
      "cmd_read_capability_body",
      "clipboard",
      "cmd_paste_to_frontmost",
      "cmd_record_command_palette_usage",
      "window",
    ]);
    expect(posted[3]!.args).toEqual({ capabilityId: command.id, pasted });
  });

  it("hides without recording the use when the paste fails", async () => {
    const posted = await runIt(true, () => Promise.reject("no display"));
    expect(posted.map((m) => m.cmd ?? m.kind)).toEqual(["cmd_read_capability_body", "clipboard", "cmd_paste_to_frontmost", "window"]);
  });
});

describe("applying a suite", () => {
  const suites = [{ id: "s1", name: "Frontend", description: null, capabilities: [] }];

  it("lists the enabled tools and applies at once when nothing was added by hand", async () => {
    const { deck, palette, snap } = await loaded({
      suites,
      answers: {
        cmd_suite_apply_preview: () => [],
        cmd_apply_suite: () => ({
          applyResult: { created: 1, removed: 0, replaced: 0, refreshed: 0, skipped: 0, errors: [] },
          ruleSync: { outcome: "no_op", errors: [] },
          hookSync: { outcome: "no_op", notes: [], errors: [] },
          skippedStale: 0,
          skippedAbsentSource: 0,
        }),
      },
    });
    palette.enterSuite("s1", "Frontend");
    expect(snap().results.map((e) => [e.id, e.title, e.subtitle])).toEqual([
      ["apply:s1:codex", "Apply to Codex", "Full reset · prompts when extras exist · Frontend → Codex"],
      ["apply:s1:claude", "Apply to Claude", "Full reset · prompts when extras exist · Frontend → Claude"],
      ["apply:s1:cursor", "Apply to Cursor", "Full reset · prompts when extras exist · Frontend → Cursor"],
    ]);
    palette.setSelected(1);
    await palette.runSelected();
    expect(deck.posted.slice(-3)).toEqual([
      { kind: "invoke", cmd: "cmd_suite_apply_preview", args: { input: { toolId: "claude", suiteId: "s1" } } },
      { kind: "invoke", cmd: "cmd_apply_suite", args: { input: { toolId: "claude", suiteId: "s1", preserveManual: false } } },
      { kind: "window", op: "hide" },
    ]);
  });

  it("stays open while the question about manual additions is asked", async () => {
    const { deck, palette } = await loaded({ suites, answers: { cmd_suite_apply_preview: () => ["skill:mine"] } });
    palette.enterSuite("s1", "Frontend");
    await palette.runSelected();
    expect(palette.suiteApply.store.get().pending).toEqual({
      tool: "codex",
      suiteId: "s1",
      suiteName: "Frontend",
      extras: ["skill:mine"],
    });
    expect(deck.posted.some((m) => m.kind === "window")).toBe(false);
  });
});
