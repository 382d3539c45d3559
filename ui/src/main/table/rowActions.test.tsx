import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { installFakeDeck } from "../../test/fakeDeck";
import { item } from "../../test/fixtures";
import type { LockEntry } from "../manager/managerState";
import { RowMenu } from "./rowActions";

const review = item("skill", "review");
const inLibrary: LockEntry = { name: "review", source: "acme/review", sourceId: "shared", destSubpath: "skills/review" };
const inWorkspace: LockEntry = { name: "review", source: "acme/review" };

describe("the row menu", () => {
  // A skill that a library source's lock lists is updated in the library even while a
  // workspace is active; one that only a workspace lists, in that workspace.
  it.each([
    [
      "a library skill in the library",
      inLibrary,
      "ws-1",
      {
        cmd: "cmd_open_library_update_window",
        args: { provider: "quillery", installRef: "acme/review", name: "review", sourceId: "shared", destSubpath: "skills/review" },
      },
    ],
    [
      "a workspace skill in the active workspace",
      inWorkspace,
      "ws-1",
      {
        cmd: "cmd_open_update_window",
        args: { workspaceId: "ws-1", provider: "quillery", installRef: "acme/review", name: "review" },
      },
    ],
    ["no workspace skill while no workspace is active", inWorkspace, "", null],
  ])("updates %s", async (_case, lock, workspaceId, call) => {
    const deck = installFakeDeck();
    render(<RowMenu item={review} context={() => ({ lock, workspaceId, openWith: null, targets: [] })} />);
    await userEvent.click(screen.getByRole("button", { name: "More actions for review" }));
    const update = screen.queryByRole("menuitem", { name: "Update via quillery" });
    if (!call) {
      expect(update).toBeNull();
      return;
    }
    await userEvent.click(update!);
    expect(deck.posted.filter((m) => m.kind === "invoke")).toEqual([{ kind: "invoke", ...call }]);
  });
});
