import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { TooltipProvider } from "../../shared/ui/Tooltip";
import { settingsWith } from "../../test/fixtures";
import { installNative, native, recordNotices, type Answers } from "../../test/library";
import type { Settings, UsageTracingStatus } from "../../types/model";
import { createManagerState } from "../manager/managerState";
import { ConfigView } from "./ConfigView";

const status = (over: Partial<UsageTracingStatus> = {}): UsageTracingStatus => ({
  enabled: true,
  collectorRunning: true,
  collectorPort: 47821,
  dbPath: "/home/u/.velmont-deck/usage/trace.db",
  supportedTools: ["codex"],
  storedEventCount: 5,
  resolvedEventCount: 4,
  unresolvedEventCount: 1,
  toolDiagnostics: [],
  portHeldBy: null,
  ...over,
});

async function show(settings: Settings = settingsWith(["codex"]), answers: Answers = {}) {
  const lib = native({ settings });
  const deck = installNative(lib, {
    cmd_usage_tracing_status: () => status({ enabled: lib.settings.usageTracing.enabled }),
    cmd_save_settings: (args) => {
      lib.settings = (args as { settings: Settings }).settings;
      return lib.settings;
    },
    ...answers,
  });
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  await manager.refresh();
  render(
    <TooltipProvider>
      <ConfigView manager={manager} />
    </TooltipProvider>,
  );
  await act(() => new Promise((r) => setTimeout(r, 0)));
  return { deck, lib, notices, manager };
}

const card = (name: string) => screen.getByRole("region", { name });
const saved = (deck: Awaited<ReturnType<typeof show>>["deck"]) =>
  deck.args("cmd_save_settings").map((a) => (a as { settings: Settings }).settings);

describe("the Config view", () => {
  it("saves the shortcuts into freshly read settings, leaving what changed elsewhere", async () => {
    const { deck, lib } = await show();
    // The palette switched the watcher off after the Manager's load.
    lib.settings = { ...lib.settings, watcherEnabled: false };
    const palette = card("Command palette");
    const field = within(palette).getByLabelText("Search skills");
    await userEvent.clear(field);
    await userEvent.type(field, " Cmd+Shift+S ");
    await userEvent.click(within(palette).getByRole("button", { name: "Save shortcuts" }));
    const [stored] = saved(deck);
    expect(stored).toMatchObject({
      watcherEnabled: false,
      paletteShortcut: "Cmd+Alt+A",
      paletteQuickSearchShortcuts: { allResources: "Cmd+Alt+Ctrl+A", skills: "Cmd+Shift+S", commands: "Cmd+Alt+Ctrl+C" },
    });
  });

  it("disables Save shortcuts with a field emptied, and shows the native refusal", async () => {
    const { deck, notices } = await show(settingsWith(["codex"]), {
      cmd_save_settings: () => {
        throw { code: "invalid_argument", message: "Duplicate shortcut: Cmd+Alt+A", details: null };
      },
    });
    const palette = card("Command palette");
    const save = within(palette).getByRole("button", { name: "Save shortcuts" }) as HTMLButtonElement;
    expect((within(palette).getByRole("button", { name: "Reset default set" }) as HTMLButtonElement).disabled).toBe(true);
    const field = within(palette).getByLabelText("Search commands");
    await userEvent.clear(field);
    expect(save.disabled).toBe(true);
    await userEvent.type(field, "Cmd+Alt+A");
    await userEvent.click(save);
    expect(notices.seen).toEqual([["error", "Duplicate shortcut: Cmd+Alt+A"]]);
    expect(deck.args("cmd_scan")).toHaveLength(1);
  });

  it("saves a custom editor only on Save, and a blank one as null", async () => {
    const { deck } = await show();
    const editor = card("Editor");
    await userEvent.click(within(editor).getByLabelText("Editor"));
    await userEvent.click(await screen.findByRole("option", { name: "Custom…" }));
    expect(saved(deck)).toEqual([]);
    await userEvent.click(within(editor).getByRole("button", { name: "Save" }));
    expect(saved(deck).map((s) => s.editor)).toEqual([{ kind: "custom", customApp: null }]);
    await userEvent.click(within(card("Editor")).getByLabelText("Editor"));
    await userEvent.click(await screen.findByRole("option", { name: "Cursor" }));
    expect(saved(deck).map((s) => s.editor).at(-1)).toEqual({ kind: "cursor", customApp: null });
  });

  it.each([
    [[{ id: "x", label: "Team", path: "/a" }, { id: "y", label: "team!", path: "/b" }], "team-2"],
    [[{ id: "x", label: "日本", path: "/a" }], "source"],
  ])("removes a source under the id derived from its label", async (sources, id) => {
    const { deck } = await show(settingsWith(["codex"], { sources }));
    const removes = within(card("Sources")).getAllByRole("button", { name: "Remove" });
    await userEvent.click(removes.at(-1)!);
    expect(deck.args("cmd_remove_source")).toEqual([{ input: { id } }]);
  });

  it("shows the default source when none is configured", async () => {
    await show(settingsWith(["codex"], { sources: [] }));
    expect(card("Sources").textContent).toContain("Default/home/u/.velmontfallback — add your own root to replace it");
  });

  it.each([
    [[], ["message", "Tracer hooks updated. Enable tracing and at least one capture tool to install hooks."]],
    [["codex", "claude"], ["success", "Tracer hooks synced to Codex, Claude. Restart each tool to pick up changes."]],
  ])("reloads the tracer hooks synced to %j", async (syncedTools, notice) => {
    const settings = settingsWith(["codex"]);
    settings.usageTracing.enabled = true;
    const { notices } = await show(settings, {
      cmd_sync_usage_tracer_hooks: () => ({ status: status(), syncedTools }),
    });
    const tracing = card("Local usage tracing");
    expect(tracing.textContent).toContain("Events: 5 stored · 4 resolved · 1 unresolved");
    await userEvent.click(within(tracing).getByRole("button", { name: "Reload tracer hooks" }));
    expect(notices.seen).toEqual([notice]);
    expect(tracing.textContent).toContain("Hooks synced — restart Codex, Claude, Cursor, Kiro, or Grok to apply.");
  });

  it("switches tracing through its own command and offers a restart when the collector stopped", async () => {
    const { deck } = await show(settingsWith(["codex"]), {
      cmd_set_usage_tracing_enabled: () => status({ collectorRunning: false }),
    });
    const tracing = card("Local usage tracing");
    expect((within(tracing).getByRole("button", { name: "Reload tracer hooks" }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(within(tracing).getByRole("switch", { name: "Enable local skill usage tracing" }));
    expect(deck.args("cmd_set_usage_tracing_enabled")).toEqual([{ enabled: true }]);
    expect(saved(deck)).toEqual([]);
    await userEvent.click(within(tracing).getByRole("link", { name: "Reveal local DB" }));
    expect(deck.args("cmd_reveal_path")).toEqual([{ input: { path: "/home/u/.velmont-deck/usage/trace.db" } }]);
  });

  it.each([
    ["anotherProgram", "Port 47821 is taken by another program."],
    ["anotherVelmontDeck", "Port 47821 is taken by another Velmont Deck, one running for another home or user."],
  ] as const)("says what holds the collector's port (%s) and how to change it", async (portHeldBy, line) => {
    const settings = settingsWith(["codex"]);
    settings.usageTracing.enabled = true;
    await show(settings, { cmd_usage_tracing_status: () => status({ collectorRunning: false, portHeldBy }) });
    const tracing = card("Local usage tracing");
    expect(tracing.textContent).toContain(line);
    expect(tracing.textContent).toContain(
      'set "collectorPort" under "usageTracing" in ~/.velmont-deck/config.json to a free port, then Reload tracer hooks',
    );
    expect(within(tracing).queryByRole("button", { name: "Restart app" })).toBeNull();
  });

  it("shows what holds the port when switching on fails to start the collector", async () => {
    let saved = false;
    const { lib, notices } = await show(settingsWith(["codex"]), {
      cmd_set_usage_tracing_enabled: () => {
        // Saved before the collector failed to start.
        saved = true;
        lib.settings = { ...lib.settings, usageTracing: { ...lib.settings.usageTracing, enabled: true } };
        throw { code: "usage_collector_failed", message: "failed to bind usage collector: Address in use", details: null };
      },
      cmd_usage_tracing_status: () => status({ enabled: saved, collectorRunning: false, portHeldBy: "anotherProgram" }),
    });
    const tracing = card("Local usage tracing");
    await userEvent.click(within(tracing).getByRole("switch", { name: "Enable local skill usage tracing" }));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(notices.seen).toEqual([["error", "failed to bind usage collector: Address in use"]]);
    expect(tracing.textContent).toContain("Port 47821 is taken by another program.");
  });

  it("takes the counts again once a start's look has settled the stored events", async () => {
    const settings = settingsWith(["codex"]);
    settings.usageTracing.enabled = true;
    let counts = { storedEventCount: 7, resolvedEventCount: 1, unresolvedEventCount: 6 };
    await show(settings, { cmd_usage_tracing_status: () => status(counts) });
    const tracing = card("Local usage tracing");
    expect(tracing.textContent).toContain("Events: 7 stored · 1 resolved · 6 unresolved");
    counts = { storedEventCount: 5, resolvedEventCount: 3, unresolvedEventCount: 2 };
    await act(async () => window.__DECK_EVENT__!("usage-events-reconciled", null));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(tracing.textContent).toContain("Events: 5 stored · 3 resolved · 2 unresolved");
  });

  it("reads the tracing status once for a switch: its command answers with the status", async () => {
    const { deck, lib } = await show(settingsWith(["codex"]), {
      cmd_set_usage_tracing_enabled: (args) => {
        const { enabled } = args as { enabled: boolean };
        lib.settings = { ...lib.settings, usageTracing: { ...lib.settings.usageTracing, enabled } };
        return status({ enabled });
      },
    });
    const tracing = card("Local usage tracing");
    const reads = deck.args("cmd_usage_tracing_status").length;
    await userEvent.click(within(tracing).getByRole("switch", { name: "Enable local skill usage tracing" }));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(deck.args("cmd_set_usage_tracing_enabled")).toHaveLength(1);
    expect(deck.args("cmd_usage_tracing_status")).toHaveLength(reads);
  });

  it("turns a tool on with every other field of it kept, and names a failed reveal", async () => {
    const { deck, notices } = await show(settingsWith(["codex"]), {
      cmd_reveal_path: () => {
        throw "path is outside the allowed folders";
      },
    });
    const tools = card("Tools");
    await userEvent.click(within(tools).getByRole("switch", { name: "Kiro" }));
    const [stored] = saved(deck);
    expect(stored!.tools.kiro).toEqual({ ...settingsWith([]).tools.kiro, enabled: true });
    expect(stored!.tools.codex.enabled).toBe(true);

    await userEvent.click(within(tools).getByRole("button", { name: "Codex" }));
    await userEvent.click(within(tools).getByRole("button", { name: "Reveal Codex Skills target" }));
    expect(notices.seen).toEqual([["error", "path is outside the allowed folders", "Skills: ~/.tool/skills"]]);
    expect((within(tools).getByRole("button", { name: "Reveal Codex Commands target" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["Appearance", "combobox", "Color scheme", "Dark", "cmd_set_color_scheme"],
    ["Editor", "combobox", "Editor", "Cursor", "cmd_save_settings"],
    ["Source watcher", "switch", "Watching — pause the watcher", null, "cmd_set_watcher_enabled"],
  ])("keeps the %s control disabled while its own call runs", async (name, role, label, option, cmd) => {
    let finish = () => {};
    const { deck } = await show(settingsWith(["codex"]), {
      [cmd]: () => new Promise<null>((r) => (finish = () => r(null))),
    });
    // The card's one control of that role; a switch names what a click would do next.
    const control = () => within(card(name)).getByRole(role) as HTMLButtonElement;
    await userEvent.click(within(card(name)).getByRole(role, { name: label }));
    if (option) await userEvent.click(await screen.findByRole("option", { name: option }));
    expect(control().disabled).toBe(true);
    // A second choice while the call runs starts no second call.
    await userEvent.click(control());
    expect(screen.queryAllByRole("option")).toEqual([]);
    await act(async () => finish());
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(control().disabled).toBe(false);
    expect(deck.args(cmd)).toHaveLength(1);
  });

  it.each([
    ["nothing left undone", [], "Done — projections reconciled."],
    [
      "a copy left for the Apply",
      [{ path: "/h/.claude/skills/lint", code: "edited_copy_left", message: "The copy /h/.claude/skills/lint holds changes" }],
      "Done — 1 left as it is: The copy /h/.claude/skills/lint holds changes.",
    ],
  ])("says what the resync did with %s", async (_name, failures, text) => {
    await show(settingsWith(["codex"]), { cmd_rescan_resync: () => ({ failures }) });
    await userEvent.click(within(card("Source watcher")).getByRole("button", { name: "Rescan & resync everything" }));
    expect(await within(card("Source watcher")).findByText(text)).toBeTruthy();
  });

  it("replaces the whole telemetry section with its flag", async () => {
    const { deck } = await show();
    await userEvent.click(screen.getByRole("switch", { name: "Enable anonymous usage telemetry" }));
    expect(saved(deck).map((s) => s.telemetry)).toEqual([{ enabled: true }]);
  });
});
