import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { createSuiteApplyState } from "../../shared/suiteApply";
import { SuiteApplyQuestion } from "../../shared/SuiteApplyQuestion";
import { TooltipProvider } from "../../shared/ui/Tooltip";
import { item, settingsWith, suite } from "../../test/fixtures";
import { installNative, native, recordNotices, state, type Answers } from "../../test/library";
import type { ApplySuiteResult, CliTool, SuiteDefinition } from "../../types/model";
import { createManagerState } from "../manager/managerState";
import { ManagerView } from "../manager/ManagerView";
import { createWorkspaceListState } from "../manager/workspaceListState";
import { createToolCheckState } from "../resources/toolCheckState";
import { createViewFilterState } from "../table/viewFilterState";
import { createSuiteState } from "./suiteState";

const review = item("skill", "review");
const lint = item("skill", "lint");

const tool = (id: string): CliTool => ({
  id,
  name: `Tool ${id}`,
  category: "dev",
  installUrl: `https://example.test/${id}`,
  check: { program: id, args: ["--version"] },
});

const applied: ApplySuiteResult = {
  applyResult: { created: 2, removed: 1, replaced: 0, refreshed: 0, skipped: 0, errors: [] },
  ruleSync: { outcome: "no_op", errors: [] },
  hookSync: { outcome: "no_op", notes: [], errors: [] },
  skippedStale: 0,
  skippedAbsentSource: 0,
  suite: suite("s-1"),
  manualItemIds: [],
};

async function show(stored: SuiteDefinition[], answers: Answers = {}) {
  const lib = native({
    settings: settingsWith(["codex", "claude"]),
    scan: { items: [review, lint], errors: [], lockedSkills: [] },
    inspect: {
      states: [state("codex", review.id, "enabled"), state("codex", lint.id), state("claude", lint.id, "enabled")],
      adapterStatuses: [],
    },
  });
  const deck = installNative(lib, {
    cmd_list_workspace_targets: () => ({ workspaceTargets: [], workspaceActiveId: null }),
    cmd_list_suites: () => stored,
    cmd_agent_version: () => "abcdef012345",
    cmd_list_tool_catalog: () => Array.from({ length: 21 }, (_, i) => tool(`t${i + 1}`)),
    cmd_suite_apply_preview: () => [],
    cmd_apply_suite: () => applied,
    ...answers,
  });
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  const workspaces = createWorkspaceListState({ invoke, notices, manager });
  const filter = createViewFilterState();
  filter.setView("flat");
  const suites = createSuiteState({ invoke, notices });
  const suiteApply = createSuiteApplyState(notices);
  const toolChecks = createToolCheckState({ invoke, notices });
  await manager.refresh();
  render(
    <TooltipProvider>
      <ManagerView
        manager={manager}
        workspaces={workspaces}
        filter={filter}
        suites={suites}
        suiteApply={suiteApply}
        toolChecks={toolChecks}
      />
      <SuiteApplyQuestion state={suiteApply} nameOf={(id) => (id === lint.id ? lint.name : id)} />
    </TooltipProvider>,
  );
  return { deck, manager, suites, notices };
}

async function open(name: string) {
  await userEvent.click(await screen.findByRole("button", { name: new RegExp(`^${name}`) }));
  await screen.findByLabelText("Name");
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the suite editor", () => {
  it("creates a suite from what Codex has on", async () => {
    const { deck, suites } = await show([], {
      cmd_create_suite: (args) => suite("s-9", { name: (args as { input: { name: string } }).input.name }),
    });
    expect(screen.getByText("No suites yet.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Create suite from current tool" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Choose the tool whose enabled, Deck-managed resources should seed the new suite.")).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "Create draft" }));
    expect(suites.get().draft?.capabilities).toEqual([{ cap: review.id, source: review.source }]);
    expect((screen.getByLabelText("Exclude review") as HTMLButtonElement).getAttribute("data-state")).toBe("checked");
    expect(screen.getByLabelText("Include lint")).toBeTruthy();
    expect(button("Save").disabled).toBe(true);
    await userEvent.type(screen.getByLabelText("Name"), "Kit");
    await userEvent.click(button("Save"));
    expect(deck.args("cmd_create_suite")).toEqual([
      { input: { name: "Kit", description: null, capabilities: [{ cap: review.id, source: review.source }], agent: null } },
    ]);
  });

  it("saves instructions of exactly 32,768 bytes, and not one byte more", async () => {
    await show([suite("s-1", { name: "Core" })]);
    await open("Core");
    const instructions = screen.getByLabelText("Instructions (markdown)");
    fireEvent.change(instructions, { target: { value: "x".repeat(32_768) } });
    expect(button("Save").disabled).toBe(false);
    expect(screen.getByText("32,768 / 32,768 bytes")).toBeTruthy();
    fireEvent.change(instructions, { target: { value: "x".repeat(32_769) } });
    expect(button("Save").disabled).toBe(true);
    expect(screen.getByText("Agent instructions must be at most 32 KiB")).toBeTruthy();
    expect(instructions.getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText("Version abcdef012345")).toBeTruthy();
  });

  it("offers no 21st required tool", async () => {
    const listed = Array.from({ length: 20 }, (_, i) => `t${i + 1}`);
    await show([suite("s-1", { name: "Core", agent: { emoji: null, instructions: null, requiredClis: listed } })]);
    await open("Core");
    expect(screen.getByLabelText("Remove Tool t1")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Add CLI" }));
    const last = await screen.findByRole("menuitemcheckbox", { name: "Tool t21" });
    expect(last.getAttribute("data-disabled")).not.toBeNull();
    expect(screen.getByRole("menuitemcheckbox", { name: "Tool t1" }).getAttribute("aria-checked")).toBe("true");
  });

  it("shows a reference no source provides, and asks before applying the emptied suite", async () => {
    const gone = { cap: "skill:gone", source: { relHome: "elsewhere", folder: "elsewhere" } };
    const { deck, suites } = await show([suite("s-1", { name: "Core", capabilities: [gone] })]);
    await open("Core");
    expect(screen.getByText("1 missing suite reference")).toBeTruthy();
    await userEvent.click(button("Remove missing references"));
    expect(suites.get().draft?.capabilities).toEqual([]);
    await act(async () => {
      // Saved elsewhere as empty: the stored suite now holds nothing.
      suites.store.set({ suites: [suite("s-1", { name: "Core" })] });
    });
    await userEvent.click(button("Apply Suite"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Apply empty suite?")).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "Continue" }));
    expect(deck.args("cmd_suite_apply_preview")).toEqual([]);
    expect(deck.args("cmd_apply_suite")).toEqual([{ input: { toolId: "codex", suiteId: "s-1", preserveManual: false } }]);
  });

  it("applies at once to a tool without manual additions", async () => {
    const { deck, notices } = await show([suite("s-1", { name: "Core", capabilities: [{ cap: review.id, source: null }] })]);
    await open("Core");
    await userEvent.click(button("Apply Suite"));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(deck.args("cmd_apply_suite")).toEqual([{ input: { toolId: "codex", suiteId: "s-1", preserveManual: false } }]);
    expect(notices.seen).toContainEqual(["success", "Applied to codex · 2 added, 1 removed"]);
  });

  it.each([
    ["Keep manually added", [{ input: { toolId: "codex", suiteId: "s-1", preserveManual: true } }]],
    ["Fully clean and override", [{ input: { toolId: "codex", suiteId: "s-1", preserveManual: false } }]],
    ["Cancel", []],
  ])("asks about manual additions and answers %s", async (answer, calls) => {
    const { deck } = await show([suite("s-1", { name: "Core", capabilities: [{ cap: review.id, source: null }] })], {
      cmd_suite_apply_preview: () => [lint.id, "skill:unknown"],
    });
    await open("Core");
    await userEvent.click(button("Apply Suite"));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain(
      "Applying “Core” to codex replaces the current suite. These 2 items were added manually and are not in the new suite:",
    );
    expect(within(dialog).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["lint", "skill:unknown"]);
    await userEvent.click(within(dialog).getByRole("button", { name: answer }));
    expect(deck.args("cmd_apply_suite")).toEqual(calls);
  });

  it("asks before deleting and names the suite", async () => {
    const { deck } = await show([suite("s-1", { name: "Core" })], { cmd_delete_suite: () => null });
    await open("Core");
    await userEvent.click(button("Delete"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText('Delete suite "Core"?')).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "Continue" }));
    expect(deck.args("cmd_delete_suite")).toEqual([{ id: "s-1" }]);
  });

  it("includes a whole group from its aggregate check box", async () => {
    const { suites } = await show([suite("s-1", { name: "Core", capabilities: [{ cap: review.id, source: null }] })]);
    await open("Core");
    const group = screen.getByLabelText("1/2 included");
    expect(group.getAttribute("data-state")).toBe("indeterminate");
    await userEvent.click(group);
    expect(suites.get().draft?.capabilities.map((r) => r.cap)).toEqual([review.id, lint.id]);
    expect(screen.getByLabelText("2/2 included").getAttribute("data-state")).toBe("checked");
  });
});
