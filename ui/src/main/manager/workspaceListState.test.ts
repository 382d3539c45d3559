import { describe, expect, it, vi } from "vitest";
import { invoke } from "../../ipc/bridge";
import { installNative, native, recordNotices, type Answers } from "../../test/library";
import type { WorkspaceTarget } from "../../types/model";
import type { ManagerScope } from "./managerState";
import { createWorkspaceListState } from "./workspaceListState";

const target = (id: string): WorkspaceTarget => ({ id, label: id, dir: `/src/${id}`, lastUsedAt: "2024-05-01T00:00:00Z" });

function setUp(answers: Answers, scope: ManagerScope = "workspace") {
  const deck = installNative(native(), answers);
  const notices = recordNotices();
  const manager = { get: () => ({ scope }) as never, loadWorkspace: vi.fn(async () => {}) };
  const list = createWorkspaceListState({ invoke, notices, manager });
  return { deck, notices, manager, list };
}

describe("the workspace list", () => {
  it.each([
    ["the stored active id", "b", "b"],
    ["the first target without one", null, "a"],
  ])("is active at %s", async (_name, stored, active) => {
    const { list } = setUp({
      cmd_list_workspace_targets: () => ({ workspaceTargets: [target("a"), target("b")], workspaceActiveId: stored }),
    });
    await list.reload();
    expect(list.store.get().activeId).toBe(active);
  });

  it("adds a picked folder, makes it active and loads it", async () => {
    const { list, manager } = setUp({
      cmd_pick_workspace_dir: () => target("new"),
      cmd_list_workspace_targets: () => ({ workspaceTargets: [target("new")], workspaceActiveId: "new" }),
    });
    expect(await list.pick()).toBe(true);
    expect(list.store.get()).toMatchObject({ activeId: "new", busy: false });
    expect(manager.loadWorkspace).toHaveBeenCalledWith("new");
  });

  it.each([
    ["a cancelled picker quietly", { code: "dialog_cancelled", message: "No folder selected", details: null }, []],
    ["a failure with its text", "state file unreadable", [["error", "state file unreadable"]]],
  ])("reports %s", async (_name, rejection, seen) => {
    const { list, notices } = setUp({
      cmd_pick_workspace_dir: () => {
        throw rejection;
      },
    });
    expect(await list.pick()).toBe(false);
    expect(notices.seen).toEqual(seen);
    expect(list.store.get().busy).toBe(false);
  });

  it.each<[ManagerScope, number]>([
    ["workspace", 1],
    ["global", 0],
  ])("after a removal in %s scope loads the new active workspace %i time(s)", async (scope, loads) => {
    const { list, manager, deck } = setUp(
      { cmd_list_workspace_targets: () => ({ workspaceTargets: [target("b")], workspaceActiveId: "b" }) },
      scope,
    );
    await list.remove("a");
    expect(deck.args("cmd_remove_workspace_target")).toEqual([{ id: "a" }]);
    expect(manager.loadWorkspace).toHaveBeenCalledTimes(loads);
  });
});
