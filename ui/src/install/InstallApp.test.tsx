import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { favorite } from "../test/fixtures";
import { installDeck } from "../test/installDeck";
import type { InstallContext, SkillInstallEvent } from "../types/model";
import { InstallApp } from "./InstallApp";

const ws: InstallContext = { workspaceId: "w1", workspaceLabel: "Alpha" };
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const checkbox = (name: string) => screen.getByRole("checkbox", { name });

// Radix and the first render are slow on a busy machine.
describe("the install window", { timeout: 20000 }, () => {
  it.each<[string, InstallContext | null, string, string]>([
    ["a workspace install", ws, "Install skills", "into Alpha"],
    ["a library install", {}, "Install skills", "into Shared"],
    [
      "a library update",
      { update: { provider: "quillery", installRef: "acme/s@x", name: "x", scope: "library", sourceId: "gone" } },
      "Update skill",
      "in your library",
    ],
    [
      "a workspace update",
      { workspaceId: "w1", workspaceLabel: "Alpha", update: { provider: "quillery", installRef: "r", name: "x", scope: "workspace" } },
      "Update skill",
      "in Alpha",
    ],
    ["no context", null, "Install skills", "No workspace context — reopen from a workspace."],
  ])("heads %s", async (_name, context, title, subtitle) => {
    installDeck({
      context: () => {
        if (context === null) throw { code: "no_install_context", message: "No install context set", details: null };
        return context;
      },
    });
    render(<InstallApp />);
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe(title));
    await waitFor(() => expect(screen.getByText(subtitle)).toBeTruthy());
  });

  it("counts the picked skills on the install button and checks a column's box by the shown skills", async () => {
    installDeck({ context: ws, favorites: [favorite("lint"), favorite("docs")] });
    render(<InstallApp />);
    await screen.findByText("lint");
    expect(button("Install").disabled).toBe(true);

    fireEvent.click(checkbox("Install lint for Codex"));
    expect(checkbox("Install all skills for Codex").getAttribute("data-state")).toBe("indeterminate");
    expect(button("Install").disabled).toBe(false);
    fireEvent.click(checkbox("Install docs for Claude"));
    expect(button("Install 2 skills")).toBeTruthy();

    fireEvent.change(screen.getByPlaceholderText("Filter starred skills…"), { target: { value: " LINT " } });
    expect(screen.queryByText("docs")).toBeNull();
    expect(checkbox("Install all skills for Codex").getAttribute("data-state")).toBe("checked");
    fireEvent.change(screen.getByPlaceholderText("Filter starred skills…"), { target: { value: "nothing " } });
    expect(screen.getByText("No starred skills match “nothing”.")).toBeTruthy();
  });

  it("says when no skill is starred", async () => {
    installDeck({ context: ws });
    render(<InstallApp />);
    await screen.findByText("No starred skills. Star some on the Resources page first.");
  });

  it("switches to the library, which needs a source, and disables the workspace side without a workspace", async () => {
    installDeck({ context: {}, favorites: [favorite("lint")], sources: [] });
    render(<InstallApp />);
    await screen.findByText("lint");
    expect((screen.getByRole("radio", { name: "Install into this workspace" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("combobox", { name: "Source" }).textContent).toContain("No sources configured");
    fireEvent.click(checkbox("Install lint into the library"));
    expect(button("Install").disabled).toBe(true);
  });

  it("streams the output, offers only Cancel while running, and shows each skill's end", async () => {
    let send: (m: SkillInstallEvent) => void = () => {};
    let finish: () => void = () => {};
    const deck = installDeck({
      context: ws,
      favorites: [favorite("lint")],
      run: (_input, s) => {
        send = s;
        return new Promise<void>((r) => (finish = r));
      },
      answers: {
        cmd_cancel_install: () => {
          send({ kind: "done", ok: false, cancelled: true });
          finish();
        },
      },
    });
    render(<InstallApp />);
    await screen.findByText("lint");
    fireEvent.click(checkbox("Install lint for Codex"));
    fireEvent.click(button("Install"));
    await screen.findByRole("img", { name: "Installing" });
    expect(button("Close").disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Install" })).toBeNull();
    expect((checkbox("Install lint for Codex") as HTMLButtonElement).disabled).toBe(true);

    act(() => send({ kind: "line", stream: "stdout", text: "Cloning acme/skills" }));
    act(() => send({ kind: "line", stream: "stderr", text: "Linking into .codex" }));
    expect(screen.getByLabelText("Output").textContent).toBe("Cloning acme/skills\nLinking into .codex");

    fireEvent.click(button("Cancel"));
    await screen.findByRole("img", { name: "Cancelled" });
    expect(deck.invoked()).toContain("cmd_cancel_install");
    expect(button("Install").disabled).toBe(false);
    expect(within(screen.getByLabelText("Output")).getByText(/Linking/)).toBeTruthy();
  });

  it("reloads its context when told it changed", async () => {
    let context: InstallContext = ws;
    installDeck({ context: () => context, favorites: [favorite("lint")] });
    render(<InstallApp />);
    await screen.findByText("into Alpha");
    context = { workspaceId: "w2", workspaceLabel: "Beta" };
    act(() => window.__DECK_EVENT__!("install-context-changed", null));
    await screen.findByText("into Beta");
  });
});
