import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { byCommand, installFakeDeck } from "../test/fakeDeck";
import { item, settingsWith } from "../test/fixtures";
import { PaletteApp } from "./PaletteApp";

const skill = item("skill", "lint");

function mount(answers: Record<string, (args: unknown) => unknown> = {}) {
  const deck = installFakeDeck({
    label: "palette",
    handle: byCommand({
      cmd_load_settings: () => settingsWith(["codex"], { editor: { kind: "vscode", customApp: null } }),
      cmd_scan: () => ({ items: [skill], errors: [], lockedSkills: [] }),
      cmd_list_suites: () => [],
      cmd_list_workspace_targets: () => ({ workspaceTargets: [], workspaceActiveId: null }),
      cmd_inspect: () => ({ states: [], adapterStatuses: [] }),
      cmd_suite_ownership: () => [],
      ...answers,
    }),
  });
  render(<PaletteApp />);
  const field = screen.getByRole("textbox") as HTMLInputElement;
  return { deck, field };
}

const titles = () => screen.queryAllByRole("option").map((o) => o.querySelector(".palette-entry-title")!.textContent);

async function ready() {
  await waitFor(() => expect(titles()).toContain("Open Manager"));
}

// Radix and the first render are slow on a busy machine.
describe("the palette window", { timeout: 20000 }, () => {
  it("loads at mount with the field focused and sizes the window to the panel", async () => {
    const { deck, field } = mount();
    await ready();
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("Search commands or pick an action…");
    expect(field.getAttribute("spellcheck")).toBe("false");
    expect(deck.posted).toContainEqual({ kind: "window", op: "setSize", width: 680, height: 24 });
  });

  it("hidden, as the app starts it, loads only once shown", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const { deck } = mount();
    await act(async () => {});
    const scans = () => deck.posted.filter((m) => m.kind === "invoke" && m.cmd === "cmd_scan").length;
    expect(scans()).toBe(0);
    visibility.mockReturnValue("visible");
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await ready();
    expect(scans()).toBe(1);
  });

  it("enters a mode with Control and its digit, and backs out with Backspace in the empty field", async () => {
    const { field } = mount();
    await ready();
    fireEvent.keyDown(field, { key: "2", code: "Digit2", ctrlKey: true });
    expect(field.placeholder).toBe("Search skills…");
    expect(screen.getByText("Type to search.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Search skills" })).toBeTruthy();

    fireEvent.keyDown(field, { key: "3", code: "Digit3", ctrlKey: true, shiftKey: true });
    expect(field.placeholder).toBe("Search skills…");

    fireEvent.change(field, { target: { value: "zzz" } });
    expect(screen.getByText("No matches.")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Backspace" });
    expect(field.placeholder).toBe("Search skills…");

    fireEvent.change(field, { target: { value: "" } });
    fireEvent.keyDown(field, { key: "Backspace" });
    expect(field.placeholder).toBe("Search commands or pick an action…");
  });

  it("says when nothing on the home list matches, and when the load failed", async () => {
    const { field } = mount({ cmd_scan: () => Promise.reject("scan failed") });
    await waitFor(() => expect(titles().length).toBeGreaterThan(0));
    fireEvent.change(field, { target: { value: "qqqq" } });
    expect(screen.getByText("Failed to load resources.")).toBeTruthy();
  });

  it("moves with the arrows, selects under the mouse and runs the selection with Enter", async () => {
    const { field } = mount();
    await ready();
    const selected = () => screen.getAllByRole("option").findIndex((o) => o.getAttribute("aria-selected") === "true");
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(selected()).toBe(titles().length - 1);
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(selected()).toBe(0);
    fireEvent.mouseMove(screen.getAllByRole("option")[2]!);
    expect(selected()).toBe(2);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(field.placeholder).toBe("Search agents…");
  });

  it("runs an entry's alternative with Alt+Enter and hides afterwards; Escape hides", async () => {
    const { deck, field } = mount();
    await ready();
    fireEvent.keyDown(field, { key: "1", code: "Digit1", ctrlKey: true });
    fireEvent.change(field, { target: { value: "lint" } });
    fireEvent.keyDown(field, { key: "Enter", altKey: true });
    await waitFor(() =>
      expect(deck.posted).toContainEqual({
        kind: "invoke",
        cmd: "cmd_open_path",
        args: { input: { path: `${skill.sourcePath}/SKILL.md`, openWith: "Visual Studio Code" } },
      }),
    );
    // A resource entry stays open after either run.
    expect(deck.posted.filter((m) => m.kind === "window" && m.op === "hide")).toEqual([]);
    fireEvent.keyDown(field, { key: "Escape" });
    await waitFor(() => expect(deck.posted).toContainEqual({ kind: "window", op: "hide" }));
  });

  it("opens a capability's tools on a click and shows each tool's state by name", async () => {
    const { field } = mount({
      cmd_inspect: () => ({
        states: [{ tool: "codex", itemId: skill.id, targetPath: "/t", state: "enabled", currentLinkTarget: null }],
        adapterStatuses: [],
      }),
    });
    await ready();
    fireEvent.keyDown(field, { key: "2", code: "Digit2", ctrlKey: true });
    fireEvent.change(field, { target: { value: "lint" } });
    fireEvent.click(screen.getAllByRole("option")[0]!);
    await waitFor(() => expect(titles()).toContain("Codex"));
    expect(field.placeholder).toBe("Toggle “lint” for a tool…");
    expect(screen.getAllByRole("img", { name: "Enabled" })).toHaveLength(2);
  });

  it("on gaining focus takes the launch mode, goes back home and loads in that mode", async () => {
    let mode = "deck";
    const { deck, field } = mount({ cmd_take_palette_launch_mode: () => mode });
    await ready();
    fireEvent.change(field, { target: { value: "open" } });
    mode = "commands";
    await act(async () => window.__DECK_WINDOW__!("focus", true));
    await waitFor(() => expect(field.placeholder).toBe("Search commands…"));
    expect(field.value).toBe("");
    expect(deck.invoked()).toContain("cmd_take_palette_launch_mode");
  });

  it("falls back to the home list when the launch mode cannot be taken", async () => {
    const { field } = mount({ cmd_take_palette_launch_mode: () => Promise.reject("gone") });
    await ready();
    fireEvent.keyDown(field, { key: "7", code: "Digit7", ctrlKey: true });
    await act(async () => window.__DECK_WINDOW__!("focus", true));
    await waitFor(() => expect(field.placeholder).toBe("Search commands or pick an action…"));
  });

  it("asks about manual additions inside the palette and keeps it open", async () => {
    const { deck, field } = mount({
      cmd_list_suites: () => [{ id: "s1", name: "Frontend", description: null, capabilities: [] }],
      cmd_suite_apply_preview: () => [skill.id, "rule:gone.md"],
    });
    await ready();
    fireEvent.keyDown(field, { key: "7", code: "Digit7", ctrlKey: true });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "Enter" });
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("Keep manually added capabilities?");
    expect(dialog.textContent).toContain("Applying “Frontend” to codex replaces the current suite. These 2 items were added manually");
    expect([...dialog.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["lint", "rule:gone.md"]);
    expect(deck.posted.filter((m) => m.kind === "window" && m.op === "hide")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Keep manually added" }));
    await waitFor(() =>
      expect(deck.posted).toContainEqual({
        kind: "invoke",
        cmd: "cmd_apply_suite",
        args: { input: { toolId: "codex", suiteId: "s1", preserveManual: true } },
      }),
    );
  });
});
