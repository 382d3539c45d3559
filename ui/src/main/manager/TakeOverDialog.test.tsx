import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { item, settingsWith } from "../../test/fixtures";
import { installNative, native, recordNotices, state } from "../../test/library";
import { createManagerState } from "./managerState";
import { TakeOverDialog } from "./TakeOverDialog";

const deploy = item("skill", "deploy");

describe("the take-over dialog", () => {
  // Only "Delete & take over" may plan with force: a forced plan deletes the user's folder.
  it.each([
    ["Skip these", false],
    ["Delete & take over", true],
  ])("%s plans with force %s", async (button, force) => {
    const deck = installNative(
      native({
        settings: settingsWith(["claude"]),
        scan: { items: [deploy], errors: [], lockedSkills: [] },
        inspect: { states: [state("claude", deploy.id, "foreign_file")], adapterStatuses: [] },
      }),
    );
    const manager = createManagerState({ invoke, notices: recordNotices() });
    await manager.refresh();
    render(<TakeOverDialog manager={manager} />);
    manager.toggle("claude", deploy.id);
    await act(() => manager.requestApply());
    expect(screen.getByRole("dialog", { name: "Real files block 1 target" })).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: button }));
    const plans = deck.args("cmd_plan") as { input: { force: boolean } }[];
    expect(plans.map((p) => p.input.force)).toEqual([force]);
  });
});
