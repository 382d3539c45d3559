import { describe, expect, it, vi } from "vitest";
import { invoke } from "../../ipc/bridge";
import { cellKey } from "../../shared/vocabulary";
import { TOOL_IDS } from "../../types/model";
import { item, settingsWith } from "../../test/fixtures";
import { installNative, native, operation, planner, recordNotices, state, type Answers } from "../../test/library";
import type { ApplySuiteResult, LinkState, PlannedOperation, Settings, ToolId } from "../../types/model";
import { groupSlice } from "./cells";
import { createManagerState, wantedOf, type ManagerState } from "./managerState";

const review = item("skill", "review");
const deploy = item("skill", "deploy");
const terse = item("rule", "terse.md");
const tracer = item("hook", "velmont-deck-usage-tracer-codex", { sourceId: "velmont-deck", sourceLabel: "Velmont Deck" });
const handmade = item("skill", "handmade", { id: "installed::codex::skill:handmade", sourceId: "installed:codex" });

// review is on in Codex; deploy's Claude target is a real folder; terse is off everywhere.
function library() {
  return native({
    settings: settingsWith(["codex", "claude"]),
    scan: { items: [review, deploy, terse, tracer], errors: [{ path: "/lib/x", message: "bad" }], lockedSkills: [] },
    inspect: {
      states: [
        state("codex", review.id, "enabled"),
        state("codex", deploy.id),
        state("codex", terse.id),
        state("codex", tracer.id, "enabled"),
        state("claude", review.id),
        state("claude", deploy.id, "foreign_file"),
        state("claude", terse.id),
      ],
      adapterStatuses: [],
    },
    installed: {
      // The first is the projection of review; the second is the user's own skill.
      items: [item("skill", "review", { id: "installed::codex::skill:review", sourceId: "installed:codex" }), handmade],
      states: [
        { ...state("codex", "installed::codex::skill:review", "enabled"), targetPath: "/home/codex/skill:review" },
        state("codex", handmade.id, "enabled"),
      ],
      errors: [{ path: "/home/.codex", message: "unreadable" }],
    },
  });
}

// The same, with review's copies stale (edited by hand, say) and deploy's Codex link broken.
function withLeftovers() {
  const lib = library();
  const leftover: Record<string, LinkState> = {
    [key("codex", review.id)]: "stale",
    [key("codex", deploy.id)]: "broken",
    [key("claude", review.id)]: "stale",
  };
  lib.inspect.states = lib.inspect.states.map((s) => {
    const left = leftover[key(s.tool, s.itemId)];
    return left ? state(s.tool, s.itemId, left) : s;
  });
  return lib;
}

async function loaded(lib = library(), overrides: Answers = {}) {
  const deck = installNative(lib, overrides);
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  await manager.refresh();
  return { manager, deck, notices, lib };
}

const key = cellKey;
const nextFrame = () => new Promise((r) => requestAnimationFrame(r));

describe("the global load", () => {
  it("adds the tools' own capabilities that are no projection, read-only, after the library", async () => {
    const { manager } = await loaded();
    const s = manager.get();
    expect(s.status).toBe("ready");
    expect(s.data!.items.map((i) => i.id)).toEqual([review.id, deploy.id, terse.id, tracer.id, handmade.id]);
    expect([...s.readOnlyItemIds]).toEqual([handmade.id]);
    expect([...s.settingsManagedItemIds]).toEqual([tracer.id]);
    expect(s.data!.scanErrors.map((e) => e.message)).toEqual(["bad", "unreadable"]);
    expect(s.currentMap.get(key("codex", handmade.id))?.state).toBe("enabled");
    expect(s.tools.map((t) => t.label)).toEqual(["Codex", "Claude"]);
    expect(wantedOf(s, key("codex", review.id))).toBe(true);
    expect(s.pendingKeys).toEqual([]);
  });

  it("keeps suite ownership and usage as empty maps when they fail, with no notice", async () => {
    const fail = () => {
      throw "no such command";
    };
    const { manager, notices } = await loaded(library(), { cmd_suite_ownership: fail, cmd_query_usage_stats: fail });
    expect(manager.get().status).toBe("ready");
    expect(manager.get().ownership.size).toBe(0);
    expect(notices.seen).toEqual([]);
  });

  it.each<[string, Answers, unknown]>([
    [
      "a rejected scan",
      {
        cmd_scan: () => {
          throw { code: "io", message: "cannot read sources", details: null };
        },
      },
      "cannot read sources",
    ],
    // The inventory, asked for alongside the scan, fails too: the scan's error is the load's,
    // and the inventory's is not left unhandled.
    [
      "a rejected scan and inventory",
      {
        cmd_scan: () => {
          throw { code: "io", message: "cannot read sources", details: null };
        },
        cmd_scan_installed_tools: () => {
          throw { code: "io", message: "cannot read tools", details: null };
        },
      },
      "cannot read sources",
    ],
    // The usage asked for alongside reads the same answer: its failure is the load's, not one left unhandled.
    ["an inventory answer that cannot be read", { cmd_scan_installed_tools: () => null }, expect.any(String)],
  ])("keeps the previous data under the error of a failed load: %s", async (_, overrides, error) => {
    const { manager, lib } = await loaded();
    const before = manager.get().data;
    installNative(lib, overrides);
    await manager.refresh();
    expect(manager.get()).toMatchObject({ status: "error", error });
    expect(manager.get().data).toBe(before);
  });

  it("lets only the load started last store its result", async () => {
    const lib = library();
    let releaseGlobal!: () => void;
    const globalScan = new Promise<void>((r) => (releaseGlobal = r));
    let scans = 0;
    installNative(lib, {
      cmd_scan: async () => {
        if (scans++ === 0) await globalScan;
        return lib.scan;
      },
    });
    const manager = createManagerState({ invoke, notices: recordNotices() });
    const slowGlobal = manager.refresh();
    await manager.loadWorkspace("ws-1");
    releaseGlobal();
    await slowGlobal;
    expect(manager.get()).toMatchObject({ workspaceId: "ws-1", readOnly: true });
  });
});

describe("staging", () => {
  it("stages a toggle and drops it again when unstaged", async () => {
    const { manager } = await loaded();
    manager.toggle("claude", terse.id);
    expect(manager.get().pendingKeys).toEqual([key("claude", terse.id)]);
    manager.toggle("claude", terse.id);
    expect(manager.get().pendingKeys).toEqual([]);
  });

  it.each<[string, ToolId, string, Answers?]>([
    ["an installed-only capability", "codex", handmade.id],
    ["a settings-managed hook", "codex", tracer.id],
    ["a cell without a state", "claude", tracer.id],
    [
      "a cell locked by a suite",
      "codex",
      deploy.id,
      { cmd_suite_ownership: () => [{ tool: "codex", itemId: deploy.id, suiteId: "s", suiteName: "Core", fromBase: false }] },
    ],
  ])("never changes %s", async (_name, tool, id, overrides) => {
    const { manager } = await loaded(library(), overrides);
    manager.toggle(tool, id);
    manager.toggleMany(tool, [id], true);
    manager.toggleMany(tool, [id], false);
    expect(manager.get().pendingKeys).toEqual([]);
  });

  it("sets a group's flag on its changeable cells only, and resets to the current states", async () => {
    const { manager } = await loaded();
    manager.toggleMany("codex", [review.id, deploy.id, terse.id, tracer.id, handmade.id], false);
    expect(manager.get().pendingKeys).toEqual([key("codex", review.id)]);
    manager.resetDesired();
    expect(manager.get().pendingKeys).toEqual([]);
  });

  it("leaves a stale copy out of a group toggle, either way", async () => {
    const { manager } = await loaded(withLeftovers());
    const group = [review, deploy, terse];
    expect(groupSlice(manager.get(), "claude", group)).toMatchObject({ toggleable: [deploy.id, terse.id], on: 0 });
    manager.toggleMany("claude", [review.id, deploy.id, terse.id], true);
    expect(manager.get().pendingKeys).toEqual([key("claude", deploy.id), key("claude", terse.id)]);
    manager.toggleMany("claude", [review.id, deploy.id, terse.id], false);
    expect(manager.get().pendingKeys).toEqual([]);
  });

  it("stages the refresh of a stale copy, and of nothing else", async () => {
    const lib = library();
    lib.inspect.states.push(state("claude", review.id, "stale"));
    lib.inspect.states.splice(4, 1);
    const { manager } = await loaded(lib);
    manager.stageStaleRefresh("claude", terse.id);
    expect(manager.get().pendingKeys).toEqual([]);
    manager.stageStaleRefresh("claude", review.id);
    expect(manager.get().pendingKeys).toEqual([key("claude", review.id)]);
  });
});

describe("apply", () => {
  it("asks before taking over a real file, and cancelling applies nothing and keeps the changes", async () => {
    const { manager, deck } = await loaded();
    manager.toggle("claude", deploy.id);
    manager.toggle("codex", terse.id);
    await manager.requestApply();
    expect(manager.get().conflicts).toEqual([
      { toolLabel: "Claude", name: "deploy", targetPath: `/home/claude/${deploy.id}` },
    ]);
    manager.cancelConflicts();
    expect(manager.get().conflicts).toBeNull();
    expect(deck.args("cmd_plan")).toEqual([]);
    expect(manager.get().pendingKeys).toHaveLength(2);
  });

  it.each([
    ["Skip these", false],
    ["Delete & take over", true],
  ])("%s plans every touched tool with force %s", async (_button, force) => {
    const { manager, deck } = await loaded();
    manager.toggle("claude", deploy.id);
    manager.toggle("codex", terse.id);
    await manager.requestApply();
    await manager.resolveConflicts(force);
    const plans = deck.args("cmd_plan") as { input: { toolId: string; force: boolean } }[];
    expect(plans.map((p) => [p.input.toolId, p.input.force])).toEqual([
      ["codex", force],
      ["claude", force],
    ]);
  });

  it("runs plan, apply, rules and hooks per touched tool, each with its whole wanted state from a fresh inspection", async () => {
    const lib = library();
    const { manager, deck, notices } = await loaded(lib, {
      cmd_plan: (args) => {
        const { toolId } = (args as { input: { toolId: ToolId } }).input;
        return [operation(toolId, terse.id)];
      },
      cmd_apply: () => ({ created: 1, removed: 0, replaced: 0, refreshed: 0, skipped: 0, errors: [] }),
    });
    manager.toggle("codex", terse.id);
    // Meanwhile the palette switched deploy on in Codex: the apply must not undo it.
    lib.inspect = {
      ...lib.inspect,
      states: lib.inspect.states.map((s) => (s.tool === "codex" && s.itemId === deploy.id ? { ...s, state: "enabled" } : s)),
    };
    deck.posted.length = 0;
    await manager.requestApply();

    expect(deck.invoked()).toEqual([
      "cmd_inspect",
      "cmd_plan",
      "cmd_apply",
      "cmd_sync_rules",
      "cmd_sync_hooks",
      // the reload
      "cmd_load_settings",
      "cmd_suite_ownership",
      "cmd_scan_installed_tools",
      "cmd_scan",
      "cmd_inspect",
      "cmd_query_usage_stats",
    ]);
    const [inspected] = deck.args("cmd_inspect") as { items: { id: string }[]; tools: Settings["tools"] }[];
    expect(inspected!.items.map((i) => i.id)).not.toContain(handmade.id);
    // Only the touched tool is looked at again.
    expect(Object.entries(inspected!.tools).flatMap(([id, t]) => (t.enabled ? [id] : []))).toEqual(["codex"]);
    const wanted = { [review.id]: true, [deploy.id]: true, [terse.id]: true, [tracer.id]: true };
    const [plan] = deck.args("cmd_plan") as { input: Record<string, unknown> }[];
    expect(plan!.input).toMatchObject({ toolId: "codex", desiredEnabledByItemId: wanted, force: false });
    expect(deck.args("cmd_sync_rules")).toEqual([
      { input: { toolId: "codex", items: lib.scan.items, desiredEnabledByItemId: wanted } },
    ]);
    expect(deck.args("cmd_apply")).toEqual([{ operations: [operation("codex", terse.id)] }]);
    expect(notices.seen).toEqual([["success", "Applied — 1 added · 0 removed · 0 replaced"]]);
    expect(manager.get()).toMatchObject({ applying: false, progress: null, pendingKeys: [] });
  });

  it("hands a long item list over once for the Apply's calls and lets go of it when the Apply ends", async () => {
    const lib = library();
    lib.scan = { ...lib.scan, items: [...lib.scan.items, ...Array.from({ length: 300 }, (_, i) => item("skill", `many-${i}`))] };
    const { manager, deck } = await loaded(lib);
    const sent: string[] = [];
    const post = window.__DECK__!.post;
    window.__DECK__!.post = (text) => (sent.push(text), post(text));
    manager.toggle("codex", terse.id);
    manager.toggle("claude", terse.id);
    await manager.requestApply();
    // The fresh inspection carries the list, one message hands it over, and the other calls
    // refer to it (until the reload, which writes its own).
    const applying = sent.slice(0, sent.findIndex((t) => t.includes('"cmd_load_settings"')));
    expect(applying.filter((t) => t.length > 16 * 1024).map((t) => t.slice(0, 20))).toEqual([
      '{"kind":"invoke","cm',
      '{"kind":"keep","id":',
    ]);
    expect((deck.args("cmd_sync_hooks") as { input: { items: unknown[] } }[]).map((a) => a.input.items.length)).toEqual([
      lib.scan.items.length,
      lib.scan.items.length,
    ]);
    expect(deck.kept.size).toBe(0);
  });

  it("keeps the item list handed over through an Apply into every tool, each tool's long map let go of once it is done", async () => {
    const lib = library();
    lib.settings = settingsWith(TOOL_IDS);
    // Enough items that each tool's wanted map is long too, and is handed over as well.
    lib.scan = { ...lib.scan, items: [...lib.scan.items, ...Array.from({ length: 1000 }, (_, i) => item("skill", `many-${i}`))] };
    lib.inspect = { ...lib.inspect, states: TOOL_IDS.flatMap((tool) => lib.scan.items.map((i) => state(tool, i.id))) };
    let mostKept = 0;
    let kept = new Map<number, string>();
    const { manager, deck } = await loaded(lib, {
      cmd_sync_hooks: () => {
        mostKept = Math.max(mostKept, kept.size);
        return { outcome: "no_op", notes: [], errors: [] };
      },
    });
    kept = deck.kept;
    const replies: string[] = [];
    const post = window.__DECK__!.post;
    window.__DECK__!.post = async (text) => {
      const reply = await post(text);
      replies.push(reply);
      return reply;
    };
    for (const tool of TOOL_IDS) manager.toggle(tool, terse.id);
    await manager.requestApply();
    expect(replies.filter((r) => r.includes("kept_text_missing"))).toEqual([]);
    expect(deck.args("cmd_sync_hooks")).toHaveLength(TOOL_IDS.length);
    // The item list and the maps of no more than two tools at a time.
    expect(mostKept).toBeLessThanOrEqual(3);
    expect(deck.kept.size).toBe(0);
  });

  it.each<[string, (m: ManagerState) => void, [ToolId, string, PlannedOperation["kind"]][]]>([
    ["a toggle of another cell", (m) => m.toggle("codex", terse.id), [["codex", terse.id, "create_link"]]],
    ["the stale menu's refresh", (m) => m.stageStaleRefresh("codex", review.id), [["codex", review.id, "replace_managed_copy"]]],
    ["the toggle of the broken link", (m) => m.toggle("codex", deploy.id), [["codex", deploy.id, "replace_link"]]],
  ])("after %s, applies that change alone: stale copies and broken links left alone stand", async (_name, stage, applied) => {
    const lib = withLeftovers();
    const { manager, deck } = await loaded(lib, { cmd_plan: planner(lib) });
    stage(manager);
    await manager.requestApply();
    const operations = (deck.args("cmd_apply") as { operations: PlannedOperation[] }[]).flatMap((a) => a.operations);
    expect(operations.map((o) => [o.tool, o.itemId, o.kind])).toEqual(applied);
    // Sent as they stand, so the rules and hooks of the tool keep them too.
    expect(deck.args("cmd_sync_rules")).toMatchObject([
      { input: { desiredEnabledByItemId: { [review.id]: true, [deploy.id]: true } } },
    ]);
  });

  it("skips the apply of an empty plan and warns of operation errors, rewritten copies counted as replaced", async () => {
    const failed = { operation: operation("claude", terse.id), message: "denied", code: "permission_denied" };
    const { manager, deck, notices } = await loaded(library(), {
      cmd_plan: (args) =>
        (args as { input: { toolId: string } }).input.toolId === "claude" ? [operation("claude", terse.id)] : [],
      cmd_apply: () => ({ created: 0, removed: 1, replaced: 2, refreshed: 3, skipped: 0, errors: [failed] }),
    });
    manager.toggle("codex", terse.id);
    manager.toggle("claude", terse.id);
    await manager.requestApply();
    expect(deck.args("cmd_apply")).toHaveLength(1);
    expect(notices.seen).toEqual([
      ["warning", `Applied with 1 error(s) — 0 added · 1 removed · 5 replaced. /home/claude/${terse.id}: denied.`],
    ]);
  });

  // What a tool's rules block and hooks refused is counted with its operations' errors: a
  // refusal that wrote nothing is no success. Each call answers per tool.
  type Failure = { path: string; code: string; message: string };
  const refusedHook = {
    path: "/home/.grok/hooks/lint.json",
    code: "conflict_real_file_at_target",
    message: "Hook config file is not fully managed; refusing to overwrite",
  };
  const brokenSettings = {
    path: "/home/.claude/settings.json",
    code: "hook_target_broken_json",
    message: "Hook config file is not valid JSON; refusing to overwrite",
  };
  const unsafeRule = {
    path: "/home/.codex/AGENTS.md",
    code: "unsafe_operation",
    message: "Rule source is not inside a library source: /elsewhere/terse.md",
  };
  const deniedCopy = { operation: operation("codex", terse.id), message: "denied", code: "permission_denied" };
  type PerTool<T> = Partial<Record<ToolId, T[]>>;
  type Failures = { apply?: PerTool<typeof deniedCopy>; rules?: PerTool<Failure>; hooks?: PerTool<Failure> };
  it.each<[string, Failures, [string, string]]>([
    ["a hook file refused", { hooks: { claude: [refusedHook] } },
      ["warning", `Applied with 1 error(s) — 1 added · 0 removed · 0 replaced. ${refusedHook.path}: ${refusedHook.message}.`]],
    ["a settings file that is not JSON", { hooks: { codex: [brokenSettings] } },
      ["warning", `Applied with 1 error(s) — 1 added · 0 removed · 0 replaced. ${brokenSettings.path}: ${brokenSettings.message}.`]],
    ["a rule refused, after the instruction file it goes into", { rules: { claude: [unsafeRule] } },
      ["warning", `Applied with 1 error(s) — 1 added · 0 removed · 0 replaced. ${unsafeRule.path}: ${unsafeRule.message}.`]],
    ["every call's errors of every tool, the first tool's operation named first",
      {
        apply: { codex: [deniedCopy] },
        rules: { claude: [unsafeRule] },
        hooks: { codex: [brokenSettings], claude: [refusedHook] },
      },
      ["warning", `Applied with 4 error(s) — 1 added · 0 removed · 0 replaced. The first: /home/codex/${terse.id}: denied.`]],
    ["a rules error named before a hook error of the same tool", { rules: { codex: [unsafeRule] }, hooks: { codex: [brokenSettings] } },
      ["warning", `Applied with 2 error(s) — 1 added · 0 removed · 0 replaced. The first: ${unsafeRule.path}: ${unsafeRule.message}.`]],
    ["none at all", {}, ["success", "Applied — 1 added · 0 removed · 0 replaced"]],
  ])("counts %s in the notice", async (_name, failures, notice) => {
    const toolOf = (args: unknown) => (args as { input: { toolId: ToolId } }).input.toolId;
    const { manager, notices } = await loaded(library(), {
      cmd_plan: (args) => (toolOf(args) === "claude" ? [operation("claude", terse.id)] : [operation("codex", terse.id)]),
      cmd_apply: (args) => {
        const [op] = (args as { operations: PlannedOperation[] }).operations;
        const errors = failures.apply?.[op!.tool] ?? [];
        return { created: op!.tool === "claude" ? 1 : 0, removed: 0, replaced: 0, refreshed: 0, skipped: 0, errors };
      },
      cmd_sync_rules: (args) => ({ outcome: "no_op", errors: failures.rules?.[toolOf(args)] ?? [] }),
      cmd_sync_hooks: (args) => ({ outcome: "no_op", notes: [], errors: failures.hooks?.[toolOf(args)] ?? [] }),
    });
    manager.toggle("codex", terse.id);
    manager.toggle("claude", terse.id);
    await manager.requestApply();
    expect(notices.seen).toEqual([notice]);
  });

  it("stops at a rejected hook sync: nothing of a later tool but its plan, no reload, the changes stay staged", async () => {
    const { manager, deck, notices } = await loaded(library(), {
      cmd_sync_hooks: () => {
        throw { code: "settings_parse", message: "settings unreadable", details: null };
      },
    });
    manager.toggle("codex", terse.id);
    manager.toggle("claude", terse.id);
    deck.posted.length = 0;
    await manager.requestApply();
    // The next tool's plan, which only reads, is asked for once this tool's operations are done.
    expect(deck.invoked()).toEqual(["cmd_inspect", "cmd_plan", "cmd_sync_rules", "cmd_sync_hooks", "cmd_plan"]);
    expect(deck.args("cmd_plan").map((a) => (a as { input: { toolId: string } }).input.toolId)).toEqual(["codex", "claude"]);
    expect(notices.seen).toEqual([["error", "settings unreadable"]]);
    expect(manager.get()).toMatchObject({ applying: false, pendingKeys: [key("codex", terse.id), key("claude", terse.id)] });
  });

  it("reports a tool's failed rules sync once its apply is done too, and applies nothing of a later tool", async () => {
    let finishApply = () => {};
    const { manager, deck, notices } = await loaded(library(), {
      cmd_plan: () => [operation("codex", terse.id)],
      cmd_apply: () =>
        new Promise((done) => {
          finishApply = () => done({ created: 1, removed: 0, replaced: 0, refreshed: 0, skipped: 0, errors: [] });
        }),
      cmd_sync_rules: () => {
        throw { code: "io", message: "rules unwritable", details: null };
      },
    });
    manager.toggle("codex", terse.id);
    manager.toggle("claude", terse.id);
    const applying = manager.requestApply();
    await vi.waitFor(() => expect(deck.args("cmd_apply")).toHaveLength(1));
    expect(manager.get().applying).toBe(true);
    expect(notices.seen).toEqual([]);
    finishApply();
    await applying;
    expect(notices.seen).toEqual([["error", "rules unwritable"]]);
    // Only the codex plan was asked for while its operations ran.
    expect(deck.args("cmd_plan")).toHaveLength(2);
    expect(deck.args("cmd_apply")).toHaveLength(1);
    expect(deck.args("cmd_sync_rules")).toHaveLength(1);
    expect(deck.args("cmd_sync_hooks")).toHaveLength(1);
  });

  it("finishes an apply and reloads in a hidden window, which draws no frames", async () => {
    const { manager, deck } = await loaded(library(), { cmd_plan: () => [operation("codex", terse.id)] });
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    try {
      const scansBefore = deck.args("cmd_scan").length;
      manager.toggle("codex", terse.id);
      await manager.requestApply();
      expect(manager.get().applying).toBe(false);
      expect(deck.args("cmd_scan").length).toBeGreaterThan(scansBefore);
    } finally {
      frames.mockRestore();
    }
  });

  it("shows the latest progress once a frame, only while an apply runs", async () => {
    let seen: unknown = null;
    const { manager } = await loaded(library(), {
      cmd_plan: () => [operation("codex", terse.id)],
      cmd_apply: async () => {
        manager.setProgress(1, 3);
        manager.setProgress(2, 3);
        await nextFrame();
        seen = manager.get().progress;
        return { created: 1, removed: 0, replaced: 0, refreshed: 0, skipped: 0, errors: [] };
      },
    });
    manager.setProgress(1, 1);
    await nextFrame();
    expect(manager.get().progress).toBeNull();
    manager.toggle("codex", terse.id);
    await manager.requestApply();
    expect(seen).toEqual({ done: 2, total: 3 });
    manager.setProgress(3, 3);
    await nextFrame();
    expect(manager.get().progress).toBeNull();
  });
});

describe("the workspace scope", () => {
  it("shows the enabled library items and the project's own, prefixed, read-only", async () => {
    const lib = library();
    lib.workspace = {
      items: [item("skill", "local")],
      states: [state("cursor", "skill:local", "enabled")],
      errors: [],
      lockedSkills: [{ itemId: "skill:local", name: "local", source: "o/r", sourceType: "github" }],
    };
    const { manager, deck } = await loaded(lib);
    await manager.loadWorkspace("ws-1");
    const s = manager.get();
    expect(s.data!.items.map((i) => i.id)).toEqual([review.id, tracer.id, "ws::skill:local"]);
    expect(s.currentMap.has(key("cursor", "ws::skill:local"))).toBe(true);
    expect(s.lockedSkills.get("ws::skill:local")).toEqual({ name: "local", source: "o/r" });
    expect(s.tools.map((t) => t.id)).toEqual(["codex", "claude", "cursor", "kiro", "copilot", "antigravity", "grok"]);
    expect(s).toMatchObject({ readOnly: true, workspaceId: "ws-1" });
    expect(deck.args("cmd_scan_workspace")).toEqual([{ workspaceId: "ws-1" }]);

    manager.toggle("codex", review.id);
    manager.toggleMany("codex", [review.id], false);
    expect(manager.get().pendingKeys).toEqual([]);
    deck.posted.length = 0;
    await manager.requestApply();
    expect(deck.invoked()).toEqual([]);
  });
});

describe("the watcher switch", () => {
  it("reloads the settings it holds once the switch is stored", async () => {
    const { manager, lib } = await loaded();
    lib.settings = { ...lib.settings, watcherEnabled: false };
    await manager.toggleWatching(false);
    expect(manager.get().watching).toBe(false);
    expect(manager.get().data!.settings.watcherEnabled).toBe(false);
  });

  it("shows the old flag again when the switch cannot be stored", async () => {
    const { manager, notices } = await loaded(library(), {
      cmd_set_watcher_enabled: () => {
        throw "watcher could not start";
      },
    });
    await manager.toggleWatching(false);
    expect(manager.get().watching).toBe(true);
    expect(notices.seen).toEqual([["error", "watcher could not start"]]);
  });
});

describe("the suite binding re-sync", () => {
  const result = (errors: number, changes: number, skipped: number): ApplySuiteResult =>
    ({
      applyResult: {
        created: changes,
        removed: 0,
        replaced: 0,
        refreshed: 0,
        skipped: 0,
        errors: Array.from({ length: errors }, () => ({ operation: operation("codex", terse.id), message: "x", code: "internal" })),
      },
      ruleSync: { outcome: "no_op", errors: [] },
      hookSync: { outcome: "no_op", notes: [], errors: [] },
      skippedStale: skipped,
      skippedAbsentSource: 0,
    }) as unknown as ApplySuiteResult;

  it.each<[string, ApplySuiteResult, [string, string]]>([
    ["failed", result(2, 0, 0), ["error", "Suite binding re-sync failed for Codex with 2 errors."]],
    ["partial", result(1, 3, 0), ["warning", "Suite binding partially re-synced for Codex with 1 error."]],
    ["skipped", result(0, 1, 1), ["warning", "Suite binding re-synced for Codex with 1 skipped reference."]],
    ["clean", result(0, 1, 0), ["success", "Suite binding re-synced for Codex."]],
  ])("reports a %s re-sync and stages the remembered changes again", async (_name, answer, notice) => {
    const { manager, notices } = await loaded(library(), { cmd_resync_suite_binding: () => answer });
    manager.toggle("claude", terse.id);
    await manager.resyncStaleBinding("codex");
    expect(notices.seen).toEqual([notice]);
    expect(manager.get().pendingKeys).toEqual([key("claude", terse.id)]);
  });
});

describe("the switch to suite scope", () => {
  it("loads the global library first when a workspace is on screen", async () => {
    const { manager } = await loaded();
    await manager.loadWorkspace("ws-1");
    expect(await manager.enterSuiteScope()).toBe(true);
    expect(manager.get()).toMatchObject({ scope: "suite", readOnly: false, workspaceId: null });
  });

  it("stays where it is when the library cannot be loaded", async () => {
    installNative(library(), {
      cmd_load_settings: () => {
        throw "settings unreadable";
      },
    });
    const manager = createManagerState({ invoke, notices: recordNotices() });
    expect(await manager.enterSuiteScope()).toBe(false);
    expect(manager.get().scope).toBe("global");
  });
});
