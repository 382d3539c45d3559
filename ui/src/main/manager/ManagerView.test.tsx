import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { TooltipProvider } from "../../shared/ui/Tooltip";
import { item, settingsWith } from "../../test/fixtures";
import { installNative, native, recordNotices, state, type Answers, type Native } from "../../test/library";
import { createViewFilterState } from "../table/viewFilterState";
import { createManagerState } from "./managerState";
import { ManagerView } from "./ManagerView";
import { createWorkspaceListState } from "./workspaceListState";

const review = item("skill", "review");
const lint = item("skill", "lint");
const tracer = item("hook", "velmont-deck-usage-tracer-codex", { sourceId: "velmont-deck", sourceLabel: "Velmont Deck" });

function library(): Native {
  return native({
    settings: settingsWith(["codex", "claude"]),
    scan: { items: [review, lint, tracer], errors: [], lockedSkills: [] },
    inspect: {
      states: [
        state("codex", review.id, "enabled"),
        state("codex", lint.id, "enabled"),
        state("codex", tracer.id, "enabled"),
        state("claude", review.id, "stale"),
        state("claude", lint.id),
      ],
      adapterStatuses: [
        { tool: "codex", available: true, unavailableReason: null },
        { tool: "claude", available: true, unavailableReason: null },
      ],
    },
  });
}

async function show(lib = library(), answers: Answers = {}) {
  const deck = installNative(lib, { cmd_list_workspace_targets: () => ({ workspaceTargets: [], workspaceActiveId: null }), ...answers });
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  const workspaces = createWorkspaceListState({ invoke, notices, manager });
  const filter = createViewFilterState();
  filter.setView("flat");
  await manager.refresh();
  render(
    <TooltipProvider>
      <ManagerView manager={manager} workspaces={workspaces} filter={filter} />
    </TooltipProvider>,
  );
  return { deck, manager, notices, filter };
}

const column = (label: string) => {
  const heads = screen.getAllByRole("columnheader");
  const index = heads.findIndex((h) => h.textContent?.startsWith(label));
  return screen.getAllByRole("row").slice(1).map((r) => r.children[index]!);
};

describe("the Manager's matrix", () => {
  it("marks a tool whose adapter is unavailable and draws no cell in its column", async () => {
    const lib = library();
    lib.inspect.adapterStatuses[1] = { tool: "claude", available: false, unavailableReason: "Claude is not installed" };
    await show(lib);
    const head = screen.getAllByRole("columnheader").find((h) => h.textContent?.startsWith("Claude"))!;
    expect(head.textContent).toBe("Claudeoff");
    expect(head.getAttribute("title")).toBe("Claude is not installed");
    expect(column("Claude").map((c) => c.textContent)).toEqual(["—", "—", "—", "—", "—"]);
  });

  it("says in the tooltip of an MCP server's cells that it travels only in agent bundles", async () => {
    const lib = library();
    const server = item("mcp", "github");
    lib.scan.items.push(server);
    await show(lib);
    const row = document.querySelector(`tr[data-item-id="${server.id}"]`)!;
    const dashes = [...row.querySelectorAll("td.cell span")];
    expect(dashes.map((d) => [d.textContent, d.getAttribute("title")])).toEqual([
      ["—", "MCP servers are not written into the tools: they travel only in agent bundles"],
      ["—", "MCP servers are not written into the tools: they travel only in agent bundles"],
    ]);
    // Its group's header says so too, and no other cell does.
    const noted = [...document.querySelectorAll("td.cell span[title*='bundles']")].map(
      (d) => d.closest("tr")!.getAttribute("data-item-id") ?? d.closest("tr")!.textContent,
    );
    expect(noted).toEqual(["MCP · bundle only 1——", "MCP · bundle only 1——", server.id, server.id]);
  });

  it("keeps to the items with a cell wanted on under Enabled only, following what is staged", async () => {
    const lib = library();
    lib.inspect.states = lib.inspect.states.map((s) => (s.itemId === lint.id ? { ...s, state: "disabled" } : s));
    const { manager, filter } = await show(lib);
    const listed = () => [...document.querySelectorAll("tr[data-item-id]")].map((r) => r.getAttribute("data-item-id"));
    expect(listed()).toEqual([lint.id, review.id, tracer.id]);
    act(() => filter.setEnabledOnly(true));
    expect(listed()).toEqual([review.id, tracer.id]);
    act(() => manager.toggle("claude", lint.id));
    expect(listed()).toEqual([lint.id, review.id, tracer.id]);
  });

  it("shows a settings-managed hook's state, but clicking it stages nothing", async () => {
    const { manager } = await show();
    const cell = screen.getByLabelText(`${tracer.name} in Codex`);
    expect(cell.getAttribute("aria-pressed")).toBe("true");
    await userEvent.click(cell);
    expect(manager.get().pendingKeys).toEqual([]);
  });

  it("toggles a whole group off when all of it is on", async () => {
    const { manager } = await show();
    await userEvent.click(screen.getByLabelText("2/2 on — click to disable all in Codex"));
    expect(manager.get().pendingKeys).toEqual(["codex::skill:review", "codex::skill:lint"]);
    expect(screen.getByLabelText("0/2 on — click to enable all in Codex")).toBeTruthy();
  });

  it.each([
    ["a stale copy of its own", [], "Refresh from source", "Re-sync current suite binding"],
    [
      "a suite's stale copy",
      [{ tool: "claude", itemId: review.id, suiteId: "s", suiteName: "Core", fromBase: true }],
      "Re-sync current suite binding",
      "Refresh from source",
    ],
  ])("offers the recovery of %s", async (_name, ownership, offered, absent) => {
    const { manager, notices } = await show(library(), { cmd_suite_ownership: () => ownership });
    await userEvent.click(screen.getByLabelText("Stale copy of review in Claude. Open recovery actions."));
    const menu = await screen.findByRole("menu");
    expect(within(menu).queryByText(absent)).toBeNull();
    if (ownership.length) expect(menu.textContent).toContain("It is managed by Core (base).");
    await userEvent.click(within(menu).getByText(offered));
    if (!ownership.length) {
      expect(manager.get().pendingKeys).toEqual(["claude::skill:review"]);
      expect(notices.seen).toEqual([["info", "Refresh staged. Review the pending change, then Apply."]]);
    }
  });

  it.each([
    ["the tool reads the library's own item there", "enabled", "/home/claude/skill:lint", "Claude already reads the library's own item here"],
    ["the item and the tool's place overlap", "foreign_file", "/home/claude", "where it and Claude's place for it"],
  ] as const)("offers no toggle and no take-over where %s", async (_name, linkState, leadsTo, told) => {
    const lib = library();
    lib.inspect.states[4] = { ...state("claude", lint.id, linkState), sourceLeadsTo: leadsTo };
    const { manager } = await show(lib);
    const cell = screen.getByLabelText(new RegExp(`^lint in Claude: .*${told}`));
    expect(cell.getAttribute("aria-pressed")).toBe(String(linkState === "enabled"));
    await userEvent.click(cell);
    const menu = await screen.findByRole("menu");
    expect(menu.textContent).toContain(`${lint.sourcePath} leads to ${leadsTo}`);
    expect(menu.textContent).toContain("Velmont Deck writes and removes nothing there.");
    expect(within(menu).queryAllByRole("menuitem").map((i) => i.textContent)).toEqual(["Open source", "Reveal target"]);
    // Neither the cell nor its group stages it, so no Apply asks to take it over.
    act(() => manager.toggle("claude", lint.id));
    act(() => manager.toggleMany("claude", [review.id, lint.id], true));
    expect(manager.get().pendingKeys).toEqual([]);
  });

  it("marks every cell with a state as present in a workspace", async () => {
    const lib = library();
    lib.workspace = { items: [item("skill", "local")], states: [state("cursor", "skill:local", "enabled")], errors: [], lockedSkills: [] };
    const { manager } = await show(lib, {
      cmd_list_workspace_targets: () => ({
        workspaceTargets: [{ id: "ws-1", label: "app", dir: "/src/app", lastUsedAt: "2024-05-01T00:00:00Z" }],
        workspaceActiveId: "ws-1",
      }),
    });
    await act(async () => {
      manager.setScope("workspace");
      await manager.loadWorkspace("ws-1");
    });
    const present = screen.getAllByLabelText("present");
    expect(present).toHaveLength(4);
    expect(screen.queryAllByRole("button", { pressed: true })).toEqual([]);
    expect(screen.queryByLabelText("Enabled only")).toBeNull();
  });
});

describe("an empty library", () => {
  it("offers the starter layout, writes it and reloads", async () => {
    const lib = native();
    const { deck } = await show(lib, {
      cmd_scaffold_demo: () => {
        lib.scan = { items: [review], errors: [], lockedSkills: [] };
        lib.inspect = { states: [state("codex", review.id)], adapterStatuses: [] };
        return { written: 7, skipped: 1, replaced: 0, errors: [], destinationRoot: "/home/u/.velmont" };
      },
    });
    expect(screen.getByText("No capabilities yet")).toBeTruthy();
    expect(screen.getByText("/home/u/.velmont")).toBeTruthy();
    await userEvent.click(screen.getByText("Scaffold demo resources"));
    expect(deck.args("cmd_scaffold_demo")).toEqual([{ input: { mode: "merge" } }]);
    expect(await screen.findByLabelText("review in Codex")).toBeTruthy();
  });
});
