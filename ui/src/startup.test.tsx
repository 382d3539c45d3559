import { beforeEach, describe, expect, it, vi } from "vitest";
import { byCommand, installFakeDeck, type PostedMessage } from "./test/fakeDeck";
import { settingsWith } from "./test/fixtures";
import { systemMedia } from "./test/fakeMedia";

// What a window asks for at its start, answered as an empty library would be, so that no
// start leaves a failure notice (and its timer) behind.
const emptyLibrary = byCommand({
  cmd_scan: () => ({ items: [], errors: [], lockedSkills: [] }),
  cmd_scan_installed_tools: () => ({ items: [], states: [], errors: [] }),
  cmd_inspect: () => ({ states: [], adapterStatuses: [] }),
  cmd_query_usage_stats: () => [],
  cmd_suite_ownership: () => [],
  cmd_list_workspace_targets: () => ({ workspaceTargets: [], workspaceActiveId: null }),
  cmd_list_suites: () => [],
  cmd_list_skill_favorites: () => ({ favorites: [] }),
});

// Each start runs in a fresh copy of the modules, as a newly opened window would.
async function startWindow(label: string, handle?: (m: PostedMessage) => unknown) {
  const deck = installFakeDeck({ label, handle: (m) => handle?.(m) ?? emptyLibrary(m) });
  vi.resetModules();
  const { start } = await import("./startup");
  await start();
  return deck;
}

const html = document.documentElement;

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
});

// Each start imports every window's UI afresh, which takes a while on a busy machine.
describe("start-up", { timeout: 30_000 }, () => {
  it.each([
    ["main", ".main-window", true],
    ["settings", ".main-window", true],
    ["", ".main-window", true],
    ["palette", ".palette-frame", false],
    ["install", ".install-frame", false],
  ])("label %j mounts %s (shown by cmd_show_main: %j)", async (label, frame, main) => {
    const deck = await startWindow(label);
    expect(document.querySelector(`#root ${frame}`)).not.toBeNull();
    // The scheme comes first; what the mounted UI then loads for itself is its own business.
    expect(deck.invoked()[0]).toBe("cmd_load_settings");
    expect(deck.invoked().filter((c) => c === "cmd_show_main")).toHaveLength(main ? 1 : 0);
    expect(html.classList.contains("palette-window")).toBe(label === "palette");
  });

  it("applies the stored scheme before mounting and shows the main window only once it has content", async () => {
    const seen: Record<string, unknown> = {};
    await startWindow(
      "main",
      byCommand({
        cmd_load_settings: async () => {
          // Answer late: a start that did not wait would have mounted by now.
          await new Promise((r) => setTimeout(r, 10));
          seen.mountedAtLoad = document.getElementById("root")!.childElementCount > 0;
          return { ...settingsWith(["codex"]), colorScheme: "dark" };
        },
        cmd_show_main: () => {
          seen.headerAtShow = document.querySelector(".main-title")?.textContent;
          seen.darkAtShow = html.classList.contains("dark");
        },
      }),
    );
    expect(seen).toEqual({ mountedAtLoad: false, headerAtShow: "Velmont Deck", darkAtShow: true });
  });

  it("reads the main window's library while the page first renders, and only once", async () => {
    const seen: boolean[] = [];
    const deck = await startWindow(
      "main",
      byCommand({
        cmd_load_settings: () => settingsWith(["codex"]),
        cmd_scan: () => {
          seen.push(document.getElementById("root")!.childElementCount > 0);
          return { items: [], errors: [], lockedSkills: [] };
        },
      }),
    );
    await vi.waitFor(() => expect(deck.invoked()).toContain("cmd_inspect"));
    expect(seen).toEqual([false]);
  });

  it.each([
    ["a scan answered as the page renders: the inspection goes out before the window is shown", 0, ["cmd_inspect", "cmd_show_main"]],
    ["a slow scan: the window is shown without waiting for it", 1000, ["cmd_show_main", "cmd_inspect"]],
  ])("%s", async (_name, laterMs, order) => {
    const mounted = () => document.getElementById("root")!.childElementCount > 0;
    const deck = await startWindow(
      "main",
      byCommand({
        cmd_load_settings: () => settingsWith(["codex"]),
        cmd_scan: async () => {
          // The answer comes the moment the first render is done, or long after.
          while (!mounted()) await new Promise((r) => setTimeout(r));
          await new Promise((r) => setTimeout(r, laterMs));
          return { items: [], errors: [], lockedSkills: [] };
        },
      }),
    );
    // The load runs to its end within the test.
    const { manager } = await import("./main/manager/managerState");
    await vi.waitFor(() => expect(manager.get().status).toBe("ready"), { timeout: 3000 });
    expect(deck.invoked().filter((c) => c === "cmd_inspect" || c === "cmd_show_main")).toEqual(order);
  });

  it("still mounts, in the system scheme, when the settings cannot be loaded", async () => {
    systemMedia.matches = true;
    await startWindow(
      "palette",
      byCommand({
        cmd_load_settings: () => {
          throw { code: "settings_parse", details: null, message: "failed to parse settings" };
        },
      }),
    );
    expect(document.querySelector("#root .palette-frame")).not.toBeNull();
    expect(html.classList.contains("dark")).toBe(true);
  });

  it("stops without a mount element", async () => {
    document.body.innerHTML = "";
    await expect(startWindow("main")).rejects.toThrow("missing #root element");
  });
});
