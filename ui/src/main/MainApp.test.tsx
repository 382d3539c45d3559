import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../ipc/bridge";
import { item, settingsWith, suite } from "../test/fixtures";
import { installNative, native, recordNotices, state, type Answers, type Native } from "../test/library";
import { MainApp } from "./MainApp";
import { createManagerState } from "./manager/managerState";
import { createWorkspaceListState } from "./manager/workspaceListState";
import { readFragment } from "./shell/routes";
import { createUpdateState } from "./shell/updateState";
import { createSuiteState } from "./suites/suiteState";
import { createViewFilterState } from "./table/viewFilterState";

const review = item("skill", "review");

function library(): Native {
  return native({
    settings: settingsWith(["codex"], { sources: [] }),
    scan: { items: [review], errors: [], lockedSkills: [] },
    inspect: { states: [state("codex", review.id)], adapterStatuses: [] },
  });
}

async function mount(lib = library(), answers: Answers = {}) {
  const deck = installNative(lib, {
    cmd_list_workspace_targets: () => ({
      workspaceTargets: [{ id: "ws-1", label: "app", dir: "/src/app", lastUsedAt: "2024-05-01T00:00:00Z" }],
      workspaceActiveId: "ws-1",
    }),
    ...answers,
  });
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  const workspaces = createWorkspaceListState({ invoke, notices, manager });
  const filter = createViewFilterState();
  const suites = createSuiteState({ invoke, notices });
  const updates = createUpdateState({
    check: async () => null,
    install: async () => {},
    restart: async () => {},
    storage: null,
    notices,
    now: () => 0,
  });
  render(<MainApp manager={manager} workspaces={workspaces} filter={filter} suites={suites} updates={updates} />);
  await screen.findByLabelText("review in Codex");
  return { deck, manager, workspaces, filter, notices };
}

const event = (name: string, payload: unknown = null) => act(() => window.__DECK_EVENT__!(name, payload));
const selectedTab = () => screen.getByRole("tab", { selected: true }).textContent;
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  window.location.hash = "";
});
afterEach(() => {
  window.location.hash = "";
});

describe("routes", () => {
  it.each([
    ["", "manager", false],
    ["#/skills", "skills", false],
    ["#statistics", "statistics", false],
    ["#/config", "config", false],
    ["#/suites", "manager", true],
    ["#/elsewhere", "manager", false],
  ])("%j selects %s (suite scope: %s)", (hash, route, suites) => {
    expect(readFragment(hash)).toEqual({ route, suites });
  });

  it("shows the Manager in suite scope for #/suites, with the Manager tab selected", async () => {
    const { manager } = await mount();
    await act(async () => {
      window.location.hash = "#/suites";
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    await vi.waitFor(() => expect(manager.get().scope).toBe("suite"));
    expect(selectedTab()).toBe("Manager");
  });

  it("goes to Config from the menu", async () => {
    await mount();
    await event("menu-open-config");
    expect(window.location.hash).toBe("#/config");
  });
});

describe("the header", () => {
  it("counts the capabilities, and one source when none is configured", async () => {
    await mount();
    expect(screen.getByText("1 capabilities · 1 source")).toBeTruthy();
  });
});

describe("events", () => {
  it("keeps staged toggles through a sources change, and reloads once none is staged", async () => {
    const { manager, deck } = await mount();
    manager.toggle("codex", review.id);
    const loads = () => deck.args("cmd_scan").length;
    const before = loads();
    await event("sources-changed");
    await settle();
    expect(loads()).toBe(before);
    expect(manager.get().pendingKeys).toHaveLength(1);
    expect(screen.getByText("1 pending change")).toBeTruthy();
    manager.resetDesired();
    await event("sources-changed");
    await settle();
    expect(loads()).toBe(before + 1);
  });

  it("tells what a watcher round left undone", async () => {
    await mount();
    await event("sources-changed", {
      failures: [{ path: "/h/.claude/skills/lint", code: "edited_copy_left", message: "The copy /h/.claude/skills/lint holds changes" }],
    });
    expect(await screen.findByText("Source watcher — 1 left as it is: The copy /h/.claude/skills/lint holds changes.")).toBeTruthy();
  });

  it.each(["created", "updated", "deleted", "base-changed", "external"])(
    "reloads the suites on a suite change of kind %s",
    async (kind) => {
      const { deck } = await mount();
      const lists = () => deck.args("cmd_list_suites").length;
      const before = lists();
      await event("suite-store-changed", { kind, suiteId: kind === "external" ? null : "s1" });
      await settle();
      expect(lists()).toBe(before + 1);
    },
  );

  // The command writes the suites file, sends its event, then fails on the bindings file.
  it.each([
    ["a renamed suite's new name", "cmd_update_suite", "Renamed", false],
    ["the base badge", "cmd_set_base_suite", "Core", true],
  ])("shows %s in the rail after the command failed past its write", async (_, cmd, name, isBase) => {
    let stored = [suite("s1", { name: "Core" })];
    const { deck, notices } = await mount(library(), {
      cmd_list_suites: () => stored,
      cmd_agent_version: () => "abcdef012345",
      [cmd]: () => {
        stored = [{ ...stored[0]!, name, isBase }];
        window.__DECK_EVENT__!("suite-store-changed", { kind: isBase ? "base-changed" : "updated", suiteId: "s1" });
        throw { code: "state_malformed", message: "suite-bindings.json is malformed", details: null };
      },
    });
    await userEvent.click(await screen.findByRole("button", { name: /^Core/ }));
    const field = await screen.findByLabelText("Name");
    if (isBase) await userEvent.click(screen.getByRole("switch", { name: "Set as base" }));
    else {
      await userEvent.clear(field);
      await userEvent.type(field, name);
      await userEvent.click(screen.getByRole("button", { name: "Save" }));
    }
    await settle();
    expect(deck.args(cmd)).toHaveLength(1);
    expect(notices.seen).toContainEqual(["error", "suite-bindings.json is malformed"]);
    const entry = screen.getByRole("button", { name: new RegExp(`^${name}`) });
    expect(entry.querySelector(".rail-badge")?.textContent ?? null).toBe(isBase ? "Base" : null);
  });

  it("follows the palette's watcher switch and reloads the settings it holds", async () => {
    const lib = library();
    const { manager, deck } = await mount(lib);
    lib.settings = { ...lib.settings, watcherEnabled: false };
    const reads = deck.args("cmd_load_settings").length;
    await event("deck-watcher-changed", false);
    await settle();
    expect(manager.get().watching).toBe(false);
    expect(deck.args("cmd_load_settings").length).toBe(reads + 1);
    expect(deck.args("cmd_set_watcher_enabled")).toEqual([]);
    expect(manager.get().data!.settings.watcherEnabled).toBe(false);
  });

  it("locates a workspace capability: workspace scope, that workspace active, the prefixed id marked", async () => {
    const { manager, filter, deck } = await mount();
    await event("deck-locate", { scope: "workspace", itemId: "skill:local", workspaceId: "ws-1" });
    await vi.waitFor(() => expect(filter.store.get().locateId).toBe("ws::skill:local"));
    expect(manager.get().scope).toBe("workspace");
    expect(deck.args("cmd_set_active_workspace_target")).toEqual([{ id: "ws-1" }]);
  });

  it("shows the tracing health notice and asks for a desktop notification", async () => {
    const { deck } = await mount();
    await event("usage-tracing-health-failed", { attempts: 3, message: "collector did not answer" });
    expect(await screen.findByText("Local usage tracing is paused")).toBeTruthy();
    expect(screen.getByText("collector did not answer")).toBeTruthy();
    expect(screen.getByText("Restart app")).toBeTruthy();
    await vi.waitFor(() =>
      expect(deck.posted.some((m) => m.kind === "notification" && m.op === "permission")).toBe(true),
    );
  });
});
