import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { item, suite } from "../../test/fixtures";
import { installNative, native, recordNotices, state, type Answers } from "../../test/library";
import type { SuiteDefinition } from "../../types/model";
import { agentBlock, agentError, createSuiteState, refMatches, sameRef, type AgentDraft } from "./suiteState";


const agent = (over: Partial<AgentDraft> = {}): AgentDraft => ({ emoji: "", instructions: "", requiredClis: [], ...over });

function setUp(answers: Answers = {}) {
  const deck = installNative(native(), answers);
  const notices = recordNotices();
  return { deck, notices, suites: createSuiteState({ invoke, notices }) };
}

describe("the agent block's limits", () => {
  it.each([
    ["16 code points inside spaces", agent({ emoji: "  " + "🤖".repeat(16) + " " }), null],
    ["17 code points", agent({ emoji: "a".repeat(17) }), "Agent emoji must be at most 16 characters"],
    ["exactly 32,768 bytes of instructions", agent({ instructions: "é".repeat(16_384) }), null],
    ["one byte more", agent({ instructions: "é".repeat(16_384) + "x" }), "Agent instructions must be at most 32 KiB"],
    [
      "both broken, the emoji first",
      agent({ emoji: "x".repeat(20), instructions: "x".repeat(40_000) }),
      "Agent emoji must be at most 16 characters",
    ],
  ])("%s", (_name, block, expected) => {
    expect(agentError(block)).toBe(expected);
  });

  it.each([
    ["nothing in it", agent({ emoji: " ", instructions: "  \n" }), null],
    ["only a required tool", agent({ requiredClis: ["gh"] }), { emoji: null, instructions: null, requiredClis: ["gh"] }],
    [
      "an emoji and instructions as typed",
      agent({ emoji: " 🤖 ", instructions: "  Plan first.\n" }),
      { emoji: "🤖", instructions: "  Plan first.\n", requiredClis: [] },
    ],
  ])("is sent as %s", (_name, block, expected) => {
    expect(agentBlock(block)).toEqual(expected);
  });
});

describe("references", () => {
  const here = item("skill", "review", { source: { relHome: ".velmont", folder: ".velmont" } });
  it.each([
    ["without a source", { cap: "skill:review", source: null }, true],
    ["of the same folder elsewhere", { cap: "skill:review", source: { relHome: "/mnt/team/.velmont", folder: ".velmont" } }, true],
    ["of the same place under another folder name", { cap: "skill:review", source: { relHome: ".velmont", folder: "lib" } }, true],
    ["of another source", { cap: "skill:review", source: { relHome: "team", folder: "team" } }, false],
    ["of another id", { cap: "skill:lint", source: null }, false],
  ])("a reference %s matches: %s", (_name, ref, expected) => {
    expect(refMatches(ref, here)).toBe(expected);
  });

  it("takes a reference with a source and one without as different", () => {
    const bare = { cap: "skill:review", source: null };
    expect(sameRef(bare, { cap: "skill:review", source: null })).toBe(true);
    expect(sameRef(bare, { cap: "skill:review", source: { relHome: ".velmont", folder: ".velmont" } })).toBe(false);
  });
});

describe("the suite state", () => {
  const review = item("skill", "review");
  const lint = item("skill", "lint");
  const tracer = item("hook", "tracer", { sourceId: "velmont-deck" });
  const installed = item("skill", "own");

  it("seeds a new suite with what the tool has on that a suite may hold", () => {
    const { suites } = setUp();
    const states = new Map(
      [state("codex", review.id, "enabled"), state("codex", lint.id), state("codex", tracer.id, "enabled"), state("codex", installed.id, "enabled"), state("claude", lint.id, "enabled")].map(
        (s) => [`${s.tool}::${s.itemId}`, s] as const,
      ),
    );
    suites.startCreateFromCurrent("codex", [review, lint, tracer, installed], states, new Set([installed.id]));
    expect(suites.get()).toMatchObject({ isCreating: true, selectedId: null });
    expect(suites.get().draft?.capabilities).toEqual([{ cap: review.id, source: review.source }]);
  });

  it("adds only what no reference matches and removes every match", () => {
    const { suites } = setUp();
    suites.startCreate();
    suites.setCapabilities([review], true);
    suites.setCapabilities([review, lint], true);
    expect(suites.get().draft?.capabilities.map((r) => r.cap)).toEqual([review.id, lint.id]);
    suites.setCapabilities([review], false);
    expect(suites.get().draft?.capabilities.map((r) => r.cap)).toEqual([lint.id]);
  });

  it("lists at most 20 required tools; a listed one goes again", () => {
    const { suites } = setUp();
    suites.startCreate();
    for (let i = 1; i <= 21; i++) suites.toggleRequiredCli(`tool-${i}`);
    expect(suites.get().draft?.agent.requiredClis).toHaveLength(20);
    expect(suites.get().draft?.agent.requiredClis).not.toContain("tool-21");
    suites.toggleRequiredCli("tool-3");
    expect(suites.get().draft?.agent.requiredClis).not.toContain("tool-3");
  });

  it("creates a suite and then edits the stored one", async () => {
    let stored = [suite("s-1", { name: "Core", description: "old", agent: { emoji: "🤖", instructions: null, requiredClis: [] } })];
    const { suites, deck } = setUp({
      cmd_list_suites: () => stored,
      cmd_create_suite: (args) => {
        const input = (args as { input: Partial<SuiteDefinition> }).input;
        const created = suite("s-2", { name: input.name! });
        stored = [...stored, created];
        return created;
      },
      cmd_update_suite: () => stored[0],
      cmd_agent_version: () => "0123456789ab",
    });
    await suites.reload();
    suites.startCreate();
    suites.setDraft({ name: "  Review kit ", description: "   " });
    await suites.save();
    expect(deck.args("cmd_create_suite")).toEqual([
      { input: { name: "Review kit", description: null, capabilities: [], agent: null } },
    ]);
    expect(suites.get()).toMatchObject({ isCreating: false, selectedId: "s-2", agentVersion: "0123456789ab" });

    suites.selectSuite("s-1");
    expect(suites.get().draft).toEqual({
      name: "Core",
      description: "old",
      capabilities: [],
      agent: { emoji: "🤖", instructions: "", requiredClis: [] },
    });
    // An emptied description and agent block clear the stored ones.
    suites.setDraft({ description: "" });
    suites.setAgent({ emoji: "" });
    await suites.save();
    expect(deck.args("cmd_update_suite")).toEqual([
      { input: { id: "s-1", name: "Core", description: null, capabilities: [], agent: null } },
    ]);
  });

  it.each([
    ["a blank name", (s: ReturnType<typeof setUp>["suites"]) => s.setDraft({ name: " " }), []],
    [
      "an emoji too long",
      (s: ReturnType<typeof setUp>["suites"]) => s.setAgent({ emoji: "x".repeat(17) }),
      [["error", "Agent emoji must be at most 16 characters"]],
    ],
  ])("saves nothing with %s", async (_name, spoil, seen) => {
    const { suites, deck, notices } = setUp();
    suites.startCreate();
    suites.setDraft({ name: "Kit" });
    spoil(suites);
    await suites.save();
    expect(deck.invoked()).not.toContain("cmd_create_suite");
    expect(notices.seen).toEqual(seen);
  });

  it("drops a suite deleted elsewhere with its draft, but keeps a new suite's draft", async () => {
    let stored = [suite("s-1")];
    const { suites } = setUp({ cmd_list_suites: () => stored });
    await suites.reload();
    suites.selectSuite("s-1");
    stored = [];
    await suites.reload();
    expect(suites.get()).toMatchObject({ selectedId: null, draft: null });

    suites.startCreate();
    suites.setDraft({ name: "New" });
    await suites.reload();
    expect(suites.get().draft?.name).toBe("New");
  });

  it("rebuilds a stored suite's draft on cancel and drops a new one", async () => {
    const { suites } = setUp({ cmd_list_suites: () => [suite("s-1", { name: "Core" })] });
    await suites.reload();
    suites.selectSuite("s-1");
    suites.setDraft({ name: "Changed" });
    suites.cancelEdit();
    expect(suites.get().draft?.name).toBe("Core");
    suites.startCreate();
    suites.cancelEdit();
    expect(suites.get()).toMatchObject({ isCreating: false, draft: null });
  });

  it("hides the version when it cannot be read, and keeps it off another suite", async () => {
    let answer!: (v: string) => void;
    const { suites } = setUp({
      cmd_list_suites: () => [suite("s-1"), suite("s-2")],
      cmd_agent_version: (args) => {
        if ((args as { suiteId: string }).suiteId === "s-2") throw { code: "suite_not_found", message: "Suite no longer exists", details: null };
        return new Promise<string>((r) => (answer = r));
      },
    });
    await suites.reload();
    suites.selectSuite("s-1");
    suites.selectSuite("s-2");
    answer("late00000000");
    await new Promise((r) => setTimeout(r, 0));
    expect(suites.get().agentVersion).toBeNull();
  });

  it.each([
    ["s-1", "Marked as base suite"],
    [null, "Base suite cleared"],
  ])("sets the base suite to %j", async (id, text) => {
    const { suites, deck, notices } = setUp({ cmd_list_suites: () => [suite("s-1")] });
    await suites.setBase(id);
    expect(deck.args("cmd_set_base_suite")).toEqual([{ id }]);
    expect(notices.seen).toEqual([["success", text]]);
    expect(suites.get().busy).toBe(false);
  });

  it("deletes the selected suite and shows a failure", async () => {
    const { suites, deck, notices } = setUp({
      cmd_list_suites: () => [suite("s-1")],
      cmd_delete_suite: () => {
        throw { code: "io", message: "cannot write the suites file", details: null };
      },
    });
    await suites.reload();
    suites.selectSuite("s-1");
    await suites.remove();
    expect(deck.args("cmd_delete_suite")).toEqual([{ id: "s-1" }]);
    expect(notices.seen).toEqual([["error", "cannot write the suites file"]]);
    expect(suites.get()).toMatchObject({ selectedId: "s-1", busy: false });
  });
});
